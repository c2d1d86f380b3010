/*
 * Checks the launcher's smoke run without opening a window. The flag lookup is tried on argument
 * lists and on the test program's own arguments. The per-frame function is driven by a bare world
 * whose clock the tests set by hand, so seconds pass instantly. Its effects are read back from
 * that world as screenshot entities and an exit request.
 */
#include "smoke.h"

#include <gtest/gtest.h>

#include "command_line.h"
#include "engine/screenshot.h"
#include "engine/time.h"
#include "engine/world.h"

namespace launcher {
namespace {

TEST(Smoke, FlagMustBeOneWholeArgumentInTheSameCase) {
  struct Case {
    std::vector<std::string> arguments;
    bool found;
  } cases[] = {
      {{"quillmere-launcher", "--smoke-launcher"}, true},
      {{"quillmere-launcher", "x", "--smoke-launcher", "y"}, true},
      {{"--smoke-launcher"}, true},  // the program's own path counts too
      {{"quillmere-launcher"}, false},
      {{"quillmere-launcher", "--Smoke-Launcher"}, false},
      {{"quillmere-launcher", "--smoke-launcher=1"}, false},
      {{"quillmere-launcher", "--smoke-launcher "}, false},
      {{"quillmere-launcher", "-smoke-launcher"}, false},
      {{"quillmere-launcher", "--smoke-launcher\xFF"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_argument(c.arguments, smoke_flag), c.found) << c.arguments.back();
}

TEST(Smoke, ProcessArgumentsStartWithTheProgram) {
  const std::vector<std::string>& arguments = process_arguments();
  // Stops the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments.front().find("ui_tests"), std::string::npos);
  EXPECT_FALSE(has_argument(arguments, smoke_flag));
}

TEST(Smoke, ScreenshotOnceAfterThreeSecondsExitAfterSix) {
  engine::World world;
  world.insert_resource(engine::Time{});
  // Lives outside the loop because smoke_frame takes it on each call; this is how one frame's
  // capture is known to the next.
  bool captured = false;
  struct Step {
    double elapsed;
    std::size_t screenshots;  // requested in total so far
    bool exit;
  } steps[] = {{0.0, 0, false}, {2.99, 0, false}, {3.0, 0, false}, {3.01, 1, false},
               {4.5, 1, false}, {6.0, 1, false}, {6.02, 1, true}};
  std::size_t requested = 0;
  for (const Step& step : steps) {
    world.resource<engine::Time>().elapsed = step.elapsed;
    smoke_frame(world, captured);
    // Spawns are queued as commands, so they must be applied before the count can see them.
    world.apply_commands();
    requested += world.count<engine::Screenshot>();
    // Removed once counted; otherwise the screenshot from 3.01 would be counted again at 4.5 and
    // the total would read 2.
    world.each<engine::Screenshot>([&](engine::Entity e, engine::Screenshot&) { world.commands().despawn(e); });
    world.apply_commands();
    EXPECT_EQ(requested, step.screenshots) << "at " << step.elapsed;
    EXPECT_EQ(world.app_exit().has_value(), step.exit) << "at " << step.elapsed;
  }
  EXPECT_EQ(world.app_exit(), engine::AppExit::Success);
}

// At 7.0 both limits have already passed on the first call, so a single frame must request the
// screenshot and the exit together.
TEST(Smoke, LongFirstFrameCapturesAndExitsAtOnce) {
  engine::World world;
  world.insert_resource(engine::Time{});
  world.resource<engine::Time>().elapsed = 7.0;
  bool captured = false;
  smoke_frame(world, captured);
  world.apply_commands();
  EXPECT_EQ(world.count<engine::Screenshot>(), 1u);
  EXPECT_TRUE(world.app_exit().has_value());
}

}  // namespace
}  // namespace launcher
