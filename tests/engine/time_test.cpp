/*
 * Replaces the time sources of an app with fixed readings, runs it for four frames and compares
 * what a system saw in each; a second test reads the default source directly.
 */
#include "engine/time.h"

#include <gtest/gtest.h>

namespace {

using engine::World;

TEST(Clocks, FrameClockAdvancesByEachFrameAndRealTimeReadsItsSource) {
  // Readings of the injected sources, one per frame.
  static const double frame_readings[] = {10.0, 10.5, 12.0, 12.25};
  // The real-time clock passes its reading through unchanged, so its first value is 0.1 and not 0.
  static const double real_readings[] = {0.1, 0.7, 3.0, 3.5};
  struct Seen {
    std::vector<double> elapsed, delta, real;
  };
  engine::App app;
  app.add_plugins(engine::TimePlugin{});
  // The counter lives in the closure and moves on with each call. The readings last for four
  // calls, so a clock read twice in a frame would shift the results.
  app.world().resource<engine::Time>().clock = [i = 0]() mutable { return frame_readings[i++]; };
  app.world().resource<engine::RealTime>().clock = [i = 0]() mutable { return real_readings[i++]; };
  app.insert_resource(Seen{});
  app.add_system(engine::Schedule::Update, [](World& w) {
    auto& seen = w.resource<Seen>();
    seen.elapsed.push_back(w.resource<engine::Time>().elapsed_secs_f64());
    seen.delta.push_back(w.resource<engine::Time>().delta_secs());
    seen.real.push_back(w.resource<engine::RealTime>().elapsed_secs_f64());
    // The loop must end here, as a fifth frame would index past the readings.
    if (seen.elapsed.size() == 4) w.send_app_exit(engine::AppExit::Success);
  });
  app.run();

  auto& seen = app.world().resource<Seen>();
  // The frame clock starts with the first frame, whatever its source read then.
  EXPECT_EQ(seen.elapsed, (std::vector<double>{0.0, 0.5, 2.0, 2.25}));
  // The first frame has no predecessor and gets 0; the third gets 12.0 - 10.5 = 1.5.
  EXPECT_EQ(seen.delta, (std::vector<double>{0.0, 0.5, 1.5, 0.25}));
  EXPECT_EQ(seen.real, (std::vector<double>{0.1, 0.7, 3.0, 3.5}));
}

TEST(Clocks, DefaultSourcesStartNearZeroAndNeverGoBack) {
  auto source = engine::steady_clock_source();
  double a = source();
  double b = source();
  EXPECT_GE(a, 0.0);
  EXPECT_LT(a, 1.0);
  EXPECT_GE(b, a);
}

}  // namespace
