/*
 * When the flag is given, saves one screenshot after three seconds and asks the application to
 * exit after six.
 */
#include "smoke.h"

#include "command_line.h"
#include "engine/screenshot.h"
#include "engine/time.h"
#include "engine/world.h"

namespace launcher {

void smoke(engine::World& world, bool& captured) {
  if (!has_argument(process_arguments(), smoke_flag)) return;
  smoke_frame(world, captured);
}

void smoke_frame(engine::World& world, bool& captured) {
  float elapsed = world.resource<engine::Time>().elapsed_secs();
  if (elapsed > 3.0f && !captured) {
    // Set before spawning, so later frames past three seconds take no second screenshot.
    captured = true;
    world.commands().spawn(engine::Screenshot{engine::save_to_disk(smoke_screenshot_path)});
  }
  if (elapsed > 6.0f) world.send_app_exit(engine::AppExit::Success);
}

}  // namespace launcher
