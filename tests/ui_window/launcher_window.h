#pragma once
// The launcher's window as the program builds it, with a scripted account worker and an update status
// the test sets, driven frame by frame so a test can act between frames and look at the result.

#include <chrono>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_handle.h"
#include "engine/app.h"
#include "engine/screenshot.h"
#include "launcher.h"

// A worker that only records the commands it takes and clears busy after each.
struct ScriptedWorker {
  std::mutex mutex;
  std::vector<accounts::AccountCommand> received;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class LauncherWindow {
 public:
  // `account` is the worker's state from the first frame on; `prepare` sets the update status before it.
  explicit LauncherWindow(accounts::AccountState account,
                          const std::function<void(launcher::UpdateStatus&)>& prepare = {});

  engine::App& app() { return app_; }
  launcher::Launcher& launcher() { return app_.world().resource<launcher::Launcher>(); }
  ScriptedWorker& worker() { return *worker_; }
  std::shared_ptr<launcher::UpdateStatus> update() { return update_; }

  void frames(int count);
  // Runs frames until `done` holds or the time-out passes; returns whether it held.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30));
  engine::Image capture();
  // Asks for a new window size, as a player's drag would; the window keeps to its limits.
  void resize(int width, int height);

  // Input through the X server (xdotool), as a player's would arrive.
  void move_pointer(int x, int y);  // in window coordinates
  void click(int x, int y);
  // Turns the mouse wheel towards the player `notches` times with the pointer at (x, y).
  void scroll_down(int x, int y, int notches);
  void type(const std::string& text);
  // Moves the pointer off every control, so none is drawn hovered.
  void point_away();
  // Held across frames: a press and release within one frame can be lost.
  void hold_key(const std::string& key);
  // `key` pressed and released while `modifier` is held, each step in a frame of its own: the GUI reads
  // the modifier's state when it handles the key, not when the key arrived.
  void chord(const std::string& modifier, const std::string& key);

 private:
  engine::App app_;
  std::shared_ptr<ScriptedWorker> worker_ = std::make_shared<ScriptedWorker>();
  std::shared_ptr<launcher::UpdateStatus> update_;
};

// Boxes of one solid colour (within `tolerance` per channel), at least min_width × min_height, top to
// bottom then left to right.
std::vector<Rect> find_boxes(const engine::Image& image, std::array<int, 3> colour, int min_width, int min_height,
                             int tolerance = 4);
std::array<int, 3> pixel(const engine::Image& image, int x, int y);
// Distinct colours in a region, a rough measure of whether anything is drawn there.
std::size_t colours_in(const engine::Image& image, Rect region);
