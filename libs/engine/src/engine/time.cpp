/*
 * Measures frame durations: TimePlugin inserts both clocks and schedules advance_clocks, which
 * reads each clock once per run.
 */
#include "engine/time.h"

namespace engine {

ClockSource steady_clock_source() {
  auto start = std::chrono::steady_clock::now();
  return [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

void advance_clocks(World& world) {
  if (auto* time = world.get_resource<Time>()) {
    // One reading serves both delta and last_reading, so no time is lost between frames: readings
    // 2.0 and 2.5 give a delta of 0.5.
    double now = time->clock();
    // The first frame starts the frame clock: it has no duration yet.
    time->delta = time->last_reading < 0 ? 0 : now - time->last_reading;
    time->elapsed += time->delta;
    time->last_reading = now;
  }
  if (auto* real = world.get_resource<RealTime>()) real->elapsed = real->clock();
}

void TimePlugin::build(App& app) {
  app.insert_resource(Time{});
  app.insert_resource(RealTime{});
  app.add_system(Schedule::First, advance_clocks, "engine::advance_clocks");
}

}  // namespace engine
