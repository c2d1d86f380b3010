#pragma once
// The primary window (SDL2 with an OpenGL 3.3 core context), its event pump, frame pacing and
// presentation.
//
// Pacing: while something changes (input or window events, a redraw request, the few frames after
// them that the GUI needs to settle) frames come at most `max_fps` a second; when nothing changes
// the loop sleeps in the event wait and still draws a frame every `idle_wake_ms`, so progress that
// worker threads report keeps showing. Vsync is not relied on (it does not exist under Xvfb).
//
// No display: SDL would quietly fall back to an invisible offscreen window. The window plug-in
// refuses that: unless SDL_VIDEODRIVER names the offscreen or dummy driver on purpose, a window
// that cannot be shown is a fatal error (message on the error stream, exit code 1).

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/app.h"

namespace engine {

struct WindowDescription {
  std::string title = "Application";
  int width = 1280;
  int height = 720;
  int min_width = 180;
  int min_height = 120;
  std::optional<int> max_width;  // none: unbounded
  std::optional<int> max_height;
  bool resizable = true;
  bool decorated = true;
};

struct FramePacing {
  double max_fps = 60.0;
  int idle_wake_ms = 250;
  int settle_frames = 3;  // frames at the full rate after the last change
};

// The primary window, a resource inserted by WindowPlugin.
class PrimaryWindow {
 public:
  PrimaryWindow(SDL_Window* window, SDL_GLContext context, FramePacing pacing);
  PrimaryWindow(PrimaryWindow&&) noexcept;
  PrimaryWindow& operator=(PrimaryWindow&&) noexcept;
  ~PrimaryWindow();

  SDL_Window* sdl_window() const { return window_; }
  SDL_GLContext gl_context() const { return context_; }
  // This frame's input events, in arrival order (window closing is handled by the engine).
  const std::vector<SDL_Event>& events() const { return events_; }

  // Drawing steps run every frame between clearing the window and presenting it (the GUI's).
  void add_draw_pass(std::function<void(World&)> pass) { draw_passes_.push_back(std::move(pass)); }
  // A draw pass reports, before the Last schedule, that it would draw exactly what the window
  // shows. When every pass does, no event arrived and no screenshot waits, the frame is not
  // drawn again: idle wakes then cost next to nothing.
  void report_unchanged() { ++unchanged_passes_; }
  std::uint64_t presented_frames() const { return presented_frames_; }

 private:
  friend void pump_window_events(World&);
  friend void present_frame(World&);

  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  FramePacing pacing_;
  std::vector<SDL_Event> events_;
  std::deque<SDL_Event> pending_;  // arrived, held for a later frame
  std::vector<std::function<void(World&)>> draw_passes_;
  std::size_t unchanged_passes_ = 0;
  std::uint64_t presented_frames_ = 0;
  std::chrono::steady_clock::time_point last_frame_start_{};
  int quiet_frames_ = 0;
};

struct WindowPlugin : Plugin {
  explicit WindowPlugin(WindowDescription primary_window = {}, FramePacing pacing = {})
      : primary_window(std::move(primary_window)), pacing(pacing) {}
  WindowDescription primary_window;
  FramePacing pacing;
  void build(App& app) override;
};

// First schedule: waits as the pacing says, then takes this frame's events.
void pump_window_events(World& world);
// Last schedule: clears, runs the draw passes, serves screenshot requests and presents
// (unless nothing changed).
void present_frame(World& world);

// The part of an event queue that belongs in one frame: it stops before a key or button release
// whose press is in the same frame, so the GUI sees every press for at least one frame.
std::size_t events_for_one_frame(const std::deque<SDL_Event>& pending);

}  // namespace engine
