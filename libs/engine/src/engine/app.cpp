/*
 * Runs the schedules in order: Startup before the first frame, then whole frames until world_
 * reports an exit message.
 */
#include "engine/app.h"

namespace engine {

void App::update() {
  if (!started_) {
    started_ = true;
    world_.run_schedule(Schedule::Startup);
  }
  for (Schedule s : {Schedule::First, Schedule::Update, Schedule::PostUpdate, Schedule::Last})
    world_.run_schedule(s);
}

AppExit App::run() {
  for (;;) {
    update();
    if (auto exit = world_.app_exit()) return *exit;
  }
}

}  // namespace engine
