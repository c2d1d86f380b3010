/*
 * Opens the SDL window with its OpenGL context and handles both ends of a frame. Both ends share
 * the PrimaryWindow resource: the pump sleeps until the next frame is due and moves events from
 * `pending_` to `events_`, and presentation later draws, serves screenshots and swaps. Between the
 * two, draw passes may report themselves unchanged, and presentation uses up that count to decide
 * whether to skip drawing. Start-up failures end the process at once instead of returning to the
 * caller.
 */
#include "engine/window.h"

#include <SDL_opengl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "engine/camera.h"
#include "engine/interrupt.h"
#include "engine/log.h"
#include "engine/screenshot.h"

namespace engine {
namespace {

// _Exit runs no destructors and no exit handlers, hence the explicit flush before it.
[[noreturn]] void window_failure(const std::string& message) {
  log_error("cannot open the window: " + message);
  std::fflush(stderr);
  std::_Exit(1);
}

// SDL falls back to these when no display answers; they are fine only when asked for.
bool is_headless_driver(const char* driver) {
  return driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}

// The whole value is compared, ignoring case, so a longer value that merely contains the driver's
// name does not count as a request.
bool driver_was_requested(const char* driver) {
  const char* requested = std::getenv("SDL_VIDEODRIVER");
  return requested && driver && SDL_strcasecmp(requested, driver) == 0;
}

SDL_Window* open_window(const WindowDescription& d) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // Ctrl+C is the interrupt plug-in's
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) window_failure(SDL_GetError());
  const char* driver = SDL_GetCurrentVideoDriver();
  if (is_headless_driver(driver) && !driver_was_requested(driver))
    window_failure("no display is available (set DISPLAY, or SDL_VIDEODRIVER=offscreen for a "
                   "window nobody sees)");

  // GL attributes only affect windows and contexts created afterwards, so they are set before
  // SDL_CreateWindow. No depth or stencil bits are requested, so draw passes cannot count on
  // either buffer.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN;
  if (d.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (!d.decorated) flags |= SDL_WINDOW_BORDERLESS;
  SDL_Window* window = SDL_CreateWindow(d.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, d.width, d.height, flags);
  if (!window) window_failure(SDL_GetError());
  SDL_SetWindowMinimumSize(window, d.min_width, d.min_height);
  // SDL takes both limits in one call, so a missing one becomes 16777216: a max_width of 800 alone
  // gives 800 by 16777216.
  if (d.max_width || d.max_height)
    SDL_SetWindowMaximumSize(window, d.max_width.value_or(1 << 24), d.max_height.value_or(1 << 24));
  return window;
}

// The sets hold the presses already taken into this frame. Releasing a key that went down in an
// earlier frame is therefore no match.
bool is_release_of_press(const SDL_Event& e, const std::set<SDL_Scancode>& keys,
                         const std::set<Uint8>& buttons) {
  if (e.type == SDL_KEYUP) return keys.contains(e.key.keysym.scancode);
  if (e.type == SDL_MOUSEBUTTONUP) return buttons.contains(e.button.button);
  return false;
}

// Needs the window's context to be current and must run before the swap, after which the back
// buffer's contents are undefined. Rows are flipped while copying: at height 3, output row 0 comes
// from GL row 2.
Image read_back_buffer(SDL_Window* window) {
  Image image;
  SDL_GL_GetDrawableSize(window, &image.width, &image.height);
  std::size_t row = static_cast<std::size_t>(image.width) * 4;
  std::vector<std::uint8_t> flipped(row * image.height);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
  image.rgba.resize(flipped.size());
  // GL's rows run bottom to top; the window has no transparency.
  for (int y = 0; y < image.height; ++y)
    std::copy_n(flipped.data() + (image.height - 1 - y) * row, row, image.rgba.data() + y * row);
  // Alpha is every fourth byte, starting at index 3: 3, 7, 11 and so on.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

}  // namespace

PrimaryWindow::PrimaryWindow(SDL_Window* window, SDL_GLContext context, FramePacing pacing)
    : window_(window), context_(context), pacing_(pacing) {}

// The handles start out null through their member initialisers, so the swap leaves `other` with
// nulls and its destructor does nothing.
PrimaryWindow::PrimaryWindow(PrimaryWindow&& other) noexcept { *this = std::move(other); }

// Swapping the handles instead of overwriting them hands any window held here to `other`, whose
// destructor then releases it.
PrimaryWindow& PrimaryWindow::operator=(PrimaryWindow&& other) noexcept {
  std::swap(window_, other.window_);
  std::swap(context_, other.context_);
  pacing_ = other.pacing_;
  events_ = std::move(other.events_);
  pending_ = std::move(other.pending_);
  draw_passes_ = std::move(other.draw_passes_);
  unchanged_passes_ = other.unchanged_passes_;
  presented_frames_ = other.presented_frames_;
  last_frame_start_ = other.last_frame_start_;
  quiet_frames_ = other.quiet_frames_;
  return *this;
}

// The context goes before the window it was created for. The final call balances the
// SDL_InitSubSystem in open_window.
PrimaryWindow::~PrimaryWindow() {
  if (!window_) return;
  if (context_) SDL_GL_DeleteContext(context_);
  SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// For A down, A up, B down this returns 1; the next call starts at A up with empty sets and
// returns 2. The first event can never match an empty set, so a non-empty queue always advances.
std::size_t events_for_one_frame(const std::deque<SDL_Event>& pending) {
  std::set<SDL_Scancode> keys;
  std::set<Uint8> buttons;
  std::size_t n = 0;
  for (const SDL_Event& e : pending) {
    if (is_release_of_press(e, keys, buttons)) break;
    if (e.type == SDL_KEYDOWN) keys.insert(e.key.keysym.scancode);
    if (e.type == SDL_MOUSEBUTTONDOWN) buttons.insert(e.button.button);
    ++n;
  }
  return n;
}

void pump_window_events(World& world) {
  using clock = std::chrono::steady_clock;
  auto& w = world.resource<PrimaryWindow>();
  w.events_.clear();

  // Rates below 1 are raised to 1, which rules out a division by zero and caps the interval at one
  // second. 60 gives about 16.7 ms.
  const auto interval = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(1.0, w.pacing_.max_fps)));
  auto now = clock::now();
  auto next_slot = std::max(now, w.last_frame_start_ + interval);
  // The redraw request is taken first, so it is cleared even when held-back events already count
  // as a change.
  bool changed = world.take_redraw_request() || !w.pending_.empty();
  // With settle_frames at 3, a change resets the counter to 0 and the next three pumps see 0, 1
  // and 2, so they run at full rate; the fourth may idle.
  bool active = changed || w.quiet_frames_ < w.pacing_.settle_frames;
  auto deadline = active ? next_slot : now + std::chrono::milliseconds(w.pacing_.idle_wake_ms);

  // Sleep in the event wait until the deadline; an event while idle moves it to the next slot.
  while (now < deadline && !interrupt_received()) {
    // Rounded up, because a remainder of 0.3 ms cut to 0 would turn the wait into a busy loop.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, static_cast<int>(std::max<decltype(wait_ms)>(1, wait_ms)))) {
      w.pending_.push_back(e);
      // Only the first event moves the deadline; later ones are collected until it passes.
      if (!changed) {
        changed = true;
        deadline = std::max(clock::now(), w.last_frame_start_ + interval);
      }
    }
    now = clock::now();
  }
  // Collects whatever else is queued without waiting, also when the frame was already late and the
  // loop above never ran.
  SDL_Event e;
  while (SDL_PollEvent(&e)) w.pending_.push_back(e);
  if (!w.pending_.empty()) changed = true;

  std::size_t take = events_for_one_frame(w.pending_);
  for (std::size_t i = 0; i < take; ++i) {
    // This refers into the deque, so the pop has to come last.
    const SDL_Event& event = w.pending_.front();
    bool closing = event.type == SDL_QUIT ||
                   (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
                    event.window.windowID == SDL_GetWindowID(w.window_));
    if (closing)
      world.send_app_exit(AppExit::Success);
    else
      w.events_.push_back(event);
    w.pending_.pop_front();
  }
  w.quiet_frames_ = changed ? 0 : w.quiet_frames_ + 1;
  // Measured after the wait, so a late frame shifts the following slots instead of causing a burst
  // to catch up.
  w.last_frame_start_ = clock::now();
}

void present_frame(World& world) {
  auto& w = world.resource<PrimaryWindow>();
  // The count must equal the number of passes, so each pass has to report exactly once per frame.
  // With no passes registered, the frame is always drawn.
  bool unchanged = !w.draw_passes_.empty() && w.unchanged_passes_ == w.draw_passes_.size() &&
                   w.events_.empty() && world.count<Screenshot>() == 0;
  // Reset before the early return, otherwise reports from a skipped frame would add to the next
  // frame's count.
  w.unchanged_passes_ = 0;
  if (unchanged) return;
  SDL_GL_MakeCurrent(w.window_, w.context_);
  int width = 0, height = 0;
  SDL_GL_GetDrawableSize(w.window_, &width, &height);
  glViewport(0, 0, width, height);
  // Black without a camera. With several, the last one visited wins, which is the one spawned
  // latest.
  Color clear{0, 0, 0, 1};
  world.each<Camera2d>([&](Entity, Camera2d& camera) { clear = camera.clear_color; });
  glClearColor(clear.r, clear.g, clear.b, clear.a);
  glClear(GL_COLOR_BUFFER_BIT);
  for (auto& pass : w.draw_passes_) pass(world);

  // Despawning inside `each` would erase from the map being iterated, so the entities are
  // collected first.
  std::vector<Entity> served;
  world.each<Screenshot>([&](Entity entity, Screenshot& request) {
    if (request.on_captured) request.on_captured(read_back_buffer(w.window_));
    served.push_back(entity);
  });
  for (Entity entity : served) world.despawn(entity);

  SDL_GL_SwapWindow(w.window_);
  ++w.presented_frames_;
}

void WindowPlugin::build(App& app) {
  SDL_Window* window = open_window(primary_window);
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (!context) window_failure(std::string("no OpenGL 3.3 context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(window, context);
  SDL_GL_SetSwapInterval(0);  // paced by the frame loop, not by vsync
  // The temporary is moved into the world and left with null handles, so its destruction does not
  // close the window.
  app.insert_resource(PrimaryWindow(window, context, pacing));
  app.add_system(Schedule::First, pump_window_events, "engine::pump_window_events");
  app.add_system(Schedule::Last, present_frame, "engine::present_frame");
}

}  // namespace engine
