#pragma once
// The two clocks, both resources inserted by TimePlugin and advanced at the start of every frame.
//   Time:     the frame clock; each frame advances it by that frame's duration.
//   RealTime: wall-clock seconds since the App started, read from `clock` once per frame.
// Tests may set `clock` (or the fields) to drive either one.

#include <chrono>
#include <functional>

#include "engine/app.h"

namespace engine {

// Seconds since some fixed start; the default reads the steady clock.
using ClockSource = std::function<double()>;
ClockSource steady_clock_source();

struct Time {
  double elapsed = 0;  // seconds
  double delta = 0;    // seconds of the last frame
  float elapsed_secs() const { return static_cast<float>(elapsed); }
  double elapsed_secs_f64() const { return elapsed; }
  float delta_secs() const { return static_cast<float>(delta); }

  ClockSource clock = steady_clock_source();
  double last_reading = -1;  // before the first frame
};

struct RealTime {
  double elapsed = 0;
  double elapsed_secs_f64() const { return elapsed; }

  ClockSource clock = steady_clock_source();
};

// Advances both clocks once per frame, in the First schedule.
void advance_clocks(World& world);

struct TimePlugin : Plugin {
  void build(App& app) override;
};

}  // namespace engine
