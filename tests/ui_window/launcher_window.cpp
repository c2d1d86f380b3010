/*
 * Runs the launcher's real window for tests and reads the result from its pixels. The constructor
 * assembles the app around a worker thread that records commands instead of carrying them out.
 * Input goes out through blocking shell commands, and the app handles it only in the frames run
 * afterwards, so each input helper ends by running some. Captured images are then searched for
 * solid-coloured boxes, whose centres give the tests places to click.
 */
#include "launcher_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <cstdlib>
#include <queue>
#include <thread>

#include "audio/interface_sound_plugin.h"
#include "engine/default_plugins.h"
#include "engine/gui.h"
#include "engine/world.h"
#include "gl_driver.h"
#include "primary_window.h"
#include "setup.h"
#include "ui.h"

namespace {

// A non-zero exit status is recorded as a non-fatal failure, so the test carries on and may fail
// again later for the same cause.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
}

}  // namespace

LauncherWindow::LauncherWindow(accounts::AccountState account,
                               const std::function<void(launcher::UpdateStatus&)>& prepare) {
  update_ = std::make_shared<launcher::UpdateStatus>();
  // No lock is needed yet: the status is not handed to the app until further down.
  if (prepare) prepare(*update_);

  // The thread's function captures this shared copy rather than `this`, so the record stays alive
  // for as long as the function does.
  std::shared_ptr<ScriptedWorker> worker = worker_;
  accounts::AccountHandle handle = accounts::start_account_worker(
      [worker](const std::shared_ptr<accounts::SharedAccountState>& state,
               const std::shared_ptr<const std::atomic<bool>>& shutdown, accounts::CommandReceiver& commands) {
        while (!shutdown->load()) {
          if (std::optional<accounts::AccountCommand> command = commands.try_receive()) {
            {
              // Released before the state's mutex is taken, so the two are never held together.
              // Recording comes first: whoever sees busy cleared by this command will also find it
              // in `received`.
              std::lock_guard lock(worker->mutex);
              worker->received.push_back(std::move(*command));
            }
            std::lock_guard lock(state->mutex);
            state->value.busy = false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
  {
    // The worker thread may already be running, so the starting state is written under its lock.
    std::lock_guard lock(handle.state->mutex);
    handle.state->value = std::move(account);
  }

  app_.add_plugins(engine::DefaultPlugins(launcher::primary_window()));
  app_.add_plugins(engine::GuiPlugin{});
  app_.insert_resource(launcher::Launcher(std::move(handle), update_));
  app_.add_plugins(audio::InterfaceSoundPlugin{});
  app_.add_system(engine::Schedule::Startup, launcher::setup, "launcher::setup");
  app_.add_system(engine::Schedule::Gui, launcher::ui, "launcher::ui");
  keep_gl_driver_loaded();
}

void LauncherWindow::frames(int count) {
  for (int i = 0; i < count; ++i) app_.update();
}

// The condition is tested after each frame, so one that already holds still costs a frame. The
// deadline is checked only between frames.
bool LauncherWindow::frames_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    app_.update();
    if (done()) return true;
  }
  return false;
}

engine::Image LauncherWindow::capture() {
  // Shared with the callback because the screenshot may arrive after a time-out has ended this
  // call; a reference to a local would then dangle. On time-out the caller gets a default image.
  auto image = std::make_shared<std::optional<engine::Image>>();
  app_.world().commands().spawn(engine::Screenshot{[image](const engine::Image& i) { *image = i; }});
  frames_until([&] { return image->has_value(); });
  return image->value_or(engine::Image{});
}

void LauncherWindow::resize(int width, int height) {
  SDL_SetWindowSize(app_.world().resource<engine::PrimaryWindow>().sdl_window(), width, height);
  frames(6);  // the size reaches the GUI with the window's events, and the layout settles a frame later
}

// The GUI reads the pointer from SDL's global position, which under Xvfb is brought up to date by button
// events but not by xdotool's moves: a bare move is not seen, a click is seen where it happens.
void LauncherWindow::move_pointer(int x, int y) {
  int left = 0, top = 0;
  SDL_GetWindowPosition(app_.world().resource<engine::PrimaryWindow>().sdl_window(), &left, &top);
  run("xdotool mousemove " + std::to_string(left + x) + " " + std::to_string(top + y));
  frames(4);
}

void LauncherWindow::click(int x, int y) {
  move_pointer(x, y);
  run("xdotool mousedown 1 && sleep 0.05 && xdotool mouseup 1");
  frames(4);
}

void LauncherWindow::scroll_down(int x, int y, int notches) {
  move_pointer(x, y);
  for (int i = 0; i < notches; ++i) {
    // X button 5 is one wheel step down.
    run("xdotool click 5");
    frames(2);
  }
  frames(4);
}

void LauncherWindow::type(const std::string& text) {
  // The text stands in single quotes for the shell, so it must not contain one itself.
  run("xdotool type --delay 30 '" + text + "'");
  // Each key's release waits for a frame of its own.
  frames(static_cast<int>(text.size()) * 2 + 6);
}

void LauncherWindow::point_away() {
  click(940, 20);  // an empty corner
}

void LauncherWindow::hold_key(const std::string& key) {
  run("xdotool keydown " + key + " && sleep 0.05 && xdotool keyup " + key);
  frames(4);
}

void LauncherWindow::chord(const std::string& modifier, const std::string& key) {
  run("xdotool keydown " + modifier);
  frames(2);
  hold_key(key);
  run("xdotool keyup " + modifier);
  frames(2);
}

// Rows are stored one after another, four bytes a pixel, and alpha is dropped. In an image 960
// wide, (10, 2) starts at byte (2 * 960 + 10) * 4 = 7720. The point must lie inside the image.
std::array<int, 3> pixel(const engine::Image& image, int x, int y) {
  const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

// Flood-fills each matching region through its four direct neighbours and returns the region's
// bounds. A label inside a button therefore does not split it as long as the colour connects
// around the letters, while areas touching only at a corner count as two.
std::vector<Rect> find_boxes(const engine::Image& image, std::array<int, 3> colour, int min_width, int min_height,
                             int tolerance) {
  auto matches = [&](int x, int y) {
    auto p = pixel(image, x, y);
    for (int c = 0; c < 3; ++c)
      if (std::abs(p[c] - colour[c]) > tolerance) return false;
    return true;
  };
  std::vector<char> seen(static_cast<std::size_t>(image.width) * image.height, 0);
  std::vector<Rect> boxes;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::size_t at = static_cast<std::size_t>(y) * image.width + x;
      if (seen[at] || !matches(x, y)) continue;
      int x0 = x, y0 = y, x1 = x, y1 = y;
      std::queue<std::pair<int, int>> todo;
      todo.push({x, y});
      seen[at] = 1;
      while (!todo.empty()) {
        auto [cx, cy] = todo.front();
        todo.pop();
        x0 = std::min(x0, cx), x1 = std::max(x1, cx), y0 = std::min(y0, cy), y1 = std::max(y1, cy);
        const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
        for (int k = 0; k < 4; ++k) {
          int nx = cx + dx[k], ny = cy + dy[k];
          // Must come before the index is computed: nx = -1 would otherwise land on the last pixel
          // of the row above.
          if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height) continue;
          std::size_t n = static_cast<std::size_t>(ny) * image.width + nx;
          if (seen[n] || !matches(nx, ny)) continue;
          // Marked when queued, not when taken out, so no pixel enters the queue twice.
          seen[n] = 1;
          todo.push({nx, ny});
        }
      }
      // Both ends are inclusive, hence the + 1: columns 10 to 19 are 10 wide.
      Rect box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
      if (box.width >= min_width && box.height >= min_height) boxes.push_back(box);
    }
  }
  // The scan meets regions by their topmost pixels, and one that widens further down can reach
  // left of a neighbour found earlier, so equal rows still need sorting by x.
  std::sort(boxes.begin(), boxes.end(), [](const Rect& a, const Rect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
  return boxes;
}

// A flat area gives 1 and an empty region 0. The region must lie within the image.
std::size_t colours_in(const engine::Image& image, Rect region) {
  std::set<std::array<int, 3>> colours;
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x) colours.insert(pixel(image, x, y));
  return colours.size();
}
