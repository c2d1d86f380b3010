// The launcher's panel in its real window under Xvfb: what it draws, and what clicks and typing do.
#include <gtest/gtest.h>

#include <SDL.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/audio_state.h"
#include "audio/flush.h"
#include "engine/screenshot.h"
#include "engine/window.h"
#include "launcher_window.h"
#include "publish_folder.h"
#include "panel_colours.h"
#include "scoped_environment.h"
#include "temp_folder.h"
#include "ui.h"

namespace {

// Colours of the dark theme over the panel's background, as the window shows them.
constexpr std::array<int, 3> enabled_button{35, 69, 110};
constexpr std::array<int, 3> disabled_button{27, 47, 72};
constexpr std::array<int, 3> selected_slot{0, 92, 128};
constexpr std::array<int, 3> text_field{29, 47, 73};
constexpr std::array<int, 3> title{220, 204, 157};

accounts::AccountState account_state(std::optional<std::string> account, std::vector<accounts::CharacterEntry> characters,
                                     bool busy) {
  accounts::AccountState state;
  state.account = std::move(account);
  state.characters = std::move(characters);
  state.status = busy ? "Signing in\u2026" : "Ready";
  state.busy = busy;
  return state;
}

void fail_last_check(launcher::UpdateStatus& status) {
  status.status = "Update server unavailable. Retry when connected.";
  status.build = "2026.12.1";
  status.progress = 0.4f;
  status.failed = true;
}

std::size_t count_near(const engine::Image& image, Rect region, std::array<int, 3> colour, int tolerance) {
  std::size_t n = 0;
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x) {
      auto p = pixel(image, x, y);
      if (std::abs(p[0] - colour[0]) <= tolerance && std::abs(p[1] - colour[1]) <= tolerance &&
          std::abs(p[2] - colour[2]) <= tolerance)
        ++n;
    }
  return n;
}

std::size_t differing_pixels(const engine::Image& a, const engine::Image& b, Rect region) {
  std::size_t n = 0;
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x)
      if (pixel(a, x, y) != pixel(b, x, y)) ++n;
  return n;
}

void save(const engine::Image& image, const std::string& name) {
  engine::write_png(image, std::string(QUILLMERE_BINARY_DIR) + "/" + name);
}

// The fixed download port of the loopback build, listening but never answering, so a check started
// against it keeps running until the listener closes.
class StalledDownloadServer {
 public:
  // Another program's test may hold the port for a while; wait for it rather than fail.
  StalledDownloadServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(48780);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bound_ = bound_ && ::listen(fd_, 16) == 0;
  }
  ~StalledDownloadServer() { close(); }
  bool bound() const { return bound_; }
  // Pending connections are reset, which ends the check with an error.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

launcher::UpdateCopy update_copy(LauncherWindow& window) { return launcher::copy_update_status(*window.update()); }

TEST(PanelWindow, DrawsTheWholePanelAtTheInitialSize) {
  LauncherWindow window(account_state("Wren", {{"Ilse", 11, 0}, {"50% ##Bram", 12, 4}}, false), fail_last_check);
  window.frames(5);
  engine::Image image = window.capture();
  save(image, "panel-window.png");
  ASSERT_EQ(image.width, 960);
  ASSERT_EQ(image.height, 700);

  EXPECT_GT(count_near(image, {0, 0, 400, 80}, title, 6), 300u) << "the title in its colour";
  EXPECT_EQ(count_near(image, {0, 80, 960, 620}, title, 6), 0u) << "nothing else in the title colour";

  std::vector<Rect> selected = find_boxes(image, selected_slot, 200, 50, 2);
  ASSERT_EQ(selected.size(), 1u) << "the first character is selected without a click";
  EXPECT_LT(selected[0].x, 20);

  std::vector<Rect> enabled = find_boxes(image, enabled_button, 60, 20, 2);
  // "Retry update", "Sign out", the second character's slot and "Create character".
  ASSERT_EQ(enabled.size(), 4u);
  EXPECT_GT(enabled[2].width, 400) << "a slot button";
  EXPECT_NEAR(enabled[2].y, selected[0].y, 2) << "beside the first slot";

  // Eight empty slots (the last row scrolled out of sight) and the disabled "Enter world", which stays
  // inside the window.
  std::vector<Rect> disabled = find_boxes(image, disabled_button, 200, 40, 1);
  ASSERT_FALSE(disabled.empty());
  const Rect& launch = disabled.back();
  EXPECT_GE(launch.width, 255);
  EXPECT_LE(launch.width, 265);
  EXPECT_GE(launch.height, 44);
  EXPECT_LE(launch.y + launch.height, 700);
  EXPECT_NEAR(launch.centre_x(), 480, 12) << "centred";
}

TEST(PanelWindow, RetryUpdateAfterAFailedCheckStartsANewOne) {
  TempFolder folder;
  ScopedEnvironment local_app_data("LOCALAPPDATA", folder.path.c_str());
  StalledDownloadServer server;
  ASSERT_TRUE(server.bound());
  LauncherWindow window(account_state(std::nullopt, {}, true), fail_last_check);
  window.frames(5);
  engine::Image before = window.capture();
  std::vector<Rect> enabled = find_boxes(before, enabled_button, 60, 20, 2);
  ASSERT_EQ(enabled.size(), 1u) << "while busy only \"Retry update\" can be clicked";

  window.click(enabled[0].centre_x(), enabled[0].centre_y());
  ASSERT_TRUE(window.frames_until([&] { return update_copy(window).checking; }));
  launcher::UpdateCopy running = update_copy(window);
  EXPECT_EQ(running.status, "Checking for updates\u2026");
  EXPECT_FALSE(running.failed);
  window.point_away();
  EXPECT_TRUE(find_boxes(window.capture(), enabled_button, 60, 20, 2).empty()) << "no retry while checking";
  EXPECT_EQ(window.app().world().resource<audio::AudioState>().last_played.size(), 1u) << "the click sounded";

  server.close();
  ASSERT_TRUE(window.frames_until([&] { return !update_copy(window).checking; }, std::chrono::seconds(120)));
  EXPECT_TRUE(update_copy(window).failed);
  window.point_away();
  engine::Image after = window.capture();
  save(after, "panel-window-retry.png");
  EXPECT_EQ(find_boxes(after, enabled_button, 60, 20, 2).size(), 1u) << "retry offered again";
}

TEST(PanelWindow, TypedNameShowsInTheFieldAndOnlyTheButtonCreatesIt) {
  LauncherWindow window(account_state("Wren", {{"Ilse", 11, 0}}, false));
  window.frames(5);
  engine::Image before = window.capture();
  std::vector<Rect> fields = find_boxes(before, text_field, 190, 20, 1);
  fields.erase(std::remove_if(fields.begin(), fields.end(), [](const Rect& r) { return r.width > 230; }), fields.end());
  ASSERT_EQ(fields.size(), 1u) << "one field of 210 points";
  const Rect field = fields[0];

  window.click(field.centre_x(), field.centre_y());
  window.type("  Oda Fenn");
  EXPECT_EQ(window.launcher().character_name, "  Oda Fenn");
  engine::Image typed = window.capture();
  save(typed, "panel-window-typed.png");
  EXPECT_GT(differing_pixels(before, typed, field), 100u) << "the name is drawn in the field";

  window.hold_key("Return");
  window.frames(5);
  EXPECT_EQ(window.worker().count(), 0u) << "Enter does not create the character";

  window.click(field.x + field.width - 4, field.centre_y());  // Enter ended the editing; the caret goes to the end
  window.type(" of the Long Marsh Roads");
  EXPECT_EQ(window.launcher().character_name, "  Oda Fenn of the Long M") << "24 characters at most";

  std::vector<Rect> buttons = find_boxes(typed, enabled_button, 60, 20, 2);
  auto create = std::find_if(buttons.begin(), buttons.end(), [&](const Rect& r) { return r.y > field.y; });
  ASSERT_NE(create, buttons.end());
  window.click(create->centre_x(), create->centre_y());
  ASSERT_TRUE(window.frames_until([&] { return window.worker().count() == 1; }));
  std::lock_guard lock(window.worker().mutex);
  EXPECT_EQ(std::get<accounts::CreateCharacter>(window.worker().received[0]).name, "Oda Fenn of the Long M");
  EXPECT_EQ(window.launcher().character_name, "");
}

// The new-character field of a panel drawn for a signed-in player with one character.
Rect name_field(LauncherWindow& window) {
  std::vector<Rect> fields = find_boxes(window.capture(), text_field, 190, 20, 1);
  fields.erase(std::remove_if(fields.begin(), fields.end(), [](const Rect& r) { return r.width > 230; }), fields.end());
  EXPECT_EQ(fields.size(), 1u);
  return fields.empty() ? Rect{} : fields[0];
}

// Text as the window system hands it to the program for a key press.
void text_input(LauncherWindow& window, const char* text) {
  SDL_Event event{};
  event.text.type = SDL_TEXTINPUT;
  event.text.windowID = SDL_GetWindowID(window.app().world().resource<engine::PrimaryWindow>().sdl_window());
  std::strncpy(event.text.text, text, sizeof event.text.text - 1);
  SDL_PushEvent(&event);
  window.frames(4);
}

void paste(LauncherWindow& window, const char* text) {
  SDL_SetClipboardText(text);
  window.chord("ctrl", "v");
}

TEST(PanelWindow, NameFieldTakesOnlyWhatItCanHoldAndNothingBeyondTwentyFour) {
  LauncherWindow window(account_state("Wren", {{"Ilse", 11, 0}}, false));
  window.frames(5);
  const Rect field = name_field(window);
  window.click(field.centre_x(), field.centre_y());

  // Typed and pasted: a character above U+FFFF never reaches the field; combining marks do.
  text_input(window, "\U0001F409");  // as a keyboard layout or an input method delivers it
  window.type("Drake");
  EXPECT_EQ(window.launcher().character_name, "Drake");
  window.chord("ctrl", "a");
  paste(window, "\u0141ukasz \U0001F409\u0416\u0443\u043A Zoe\u0308");
  EXPECT_EQ(window.launcher().character_name, "\u0141ukasz \u0416\u0443\u043A Zoe\u0308")
      << "the paste replaced the selection, without the dragon";
  engine::Image scripts = window.capture();
  save(scripts, "panel-window-scripts.png");

  // A paste beyond 24 keeps what fits; a full field refuses more at its start, middle and end.
  window.chord("ctrl", "a");
  paste(window, "\u00C5sa Lindqvist of the Northern Reach");
  const std::string full = "\u00C5sa Lindqvist of the Nor";
  ASSERT_EQ(window.launcher().character_name, full);
  window.hold_key("Home");
  window.type("X");
  window.hold_key("Right");
  window.hold_key("Right");
  window.hold_key("Right");
  window.type("Y");
  paste(window, "Zed");
  window.hold_key("End");
  window.type("W");
  EXPECT_EQ(window.launcher().character_name, full) << "nothing is added to a full name, and nothing lost";

  // Room for two: of a paste into the middle only its first two characters go in, and the tail stays.
  window.hold_key("BackSpace");
  window.hold_key("BackSpace");
  window.hold_key("Home");
  for (int i = 0; i < 4; ++i) window.hold_key("Right");
  paste(window, "\u0416\u0443\u043A");
  EXPECT_EQ(window.launcher().character_name, "\u00C5sa \u0416\u0443Lindqvist of the N");
  window.type("Q");
  EXPECT_EQ(window.launcher().character_name, "\u00C5sa \u0416\u0443Lindqvist of the N");

  std::vector<Rect> buttons = find_boxes(scripts, enabled_button, 60, 20, 2);
  auto create = std::find_if(buttons.begin(), buttons.end(), [&](const Rect& r) { return r.y > field.y; });
  ASSERT_NE(create, buttons.end());
  window.click(create->centre_x(), create->centre_y());
  ASSERT_TRUE(window.frames_until([&] { return window.worker().count() == 1; }));
  std::lock_guard lock(window.worker().mutex);
  EXPECT_EQ(std::get<accounts::CreateCharacter>(window.worker().received[0]).name,
            "\u00C5sa \u0416\u0443Lindqvist of the N") << "what the field showed";
}

int peak_of(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

TEST(PanelWindow, ClickingSignInPlaysTheClick) {
  TempFolder folder;
  std::filesystem::path out = folder / "played.raw";
  ScopedEnvironment driver("SDL_AUDIODRIVER", "disk");
  ScopedEnvironment file("SDL_DISKAUDIOFILE", out.c_str());
  ScopedEnvironment delay("SDL_DISKAUDIODELAY", "1");
  ScopedEnvironment local_app_data("LOCALAPPDATA", folder.path.c_str());
  {
    LauncherWindow window(account_state(std::nullopt, {}, false));
    window.frames(5);
    std::vector<Rect> buttons = find_boxes(window.capture(), enabled_button, 60, 20, 2);
    ASSERT_EQ(buttons.size(), 2u) << "\"Sign in\" and \"Create account\"";
    window.click(buttons[0].centre_x(), buttons[0].centre_y());
    ASSERT_TRUE(window.frames_until([&] { return window.worker().count() == 1; }));
    {
      std::lock_guard lock(window.worker().mutex);
      EXPECT_FALSE(std::get<accounts::SignIn>(window.worker().received[0]).registration);
    }
    auto& sounds = window.app().world().resource<audio::AudioState>();
    ASSERT_TRUE(window.frames_until([&] { return sounds.last_played.size() == 1; }));
    // The device writes the click out, then silence.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    window.frames_until([&] { return std::chrono::steady_clock::now() > settle; });
  }
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> played(bytes.size() / 2);
  std::memcpy(played.data(), bytes.data(), played.size() * 2);
  // The built-in click peaks near a quarter of full scale; at volume 40 and 0.4 it plays at 0.16 of that.
  EXPECT_NEAR(peak_of(played), 7987 * 0.16, 40);
}

std::vector<accounts::CharacterEntry> ten_characters() {
  std::vector<accounts::CharacterEntry> characters;
  for (std::uint8_t i = 0; i < 10; ++i) characters.push_back({"Hero " + std::to_string(i), 20u + i, i});
  return characters;
}

void ready_to_play(launcher::UpdateStatus& status) {
  status.status = "Up to date";
  status.build = "2026.12.1";
  status.progress = 1.0f;
  status.executable = "/nowhere/Quillmere.exe";
}

// The launch button: the one box of its size.
std::optional<Rect> launch_button(const engine::Image& image, std::array<int, 3> colour) {
  for (const Rect& box : find_boxes(image, colour, 200, 40, 1))
    if (box.width >= 255 && box.width <= 265 && box.height >= 44 && box.height <= 52) return box;
  return std::nullopt;
}

TEST(PanelWindow, EnterWorldIsReachableAtEveryAllowedSize) {
  TempFolder folder;
  ScopedEnvironment local_app_data("LOCALAPPDATA", folder.path.c_str());
  struct Size {
    int width, height;
  } sizes[] = {{680, 520}, {960, 560}, {960, 700}, {500, 300}};
  for (Size size : sizes) {
    std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(name);
    // Ready to play: the whole panel is in view, and one click on "Enter world" launches.
    LauncherWindow ready(account_state("Wren", ten_characters(), false), ready_to_play);
    ready.resize(size.width, size.height);
    ready.point_away();
    engine::Image image = ready.capture();
    save(image, "panel-window-" + name + ".png");
    EXPECT_GE(image.width, 680) << "the window keeps to its minimum";
    EXPECT_GE(image.height, 520);
    std::optional<Rect> enabled = launch_button(image, enabled_button);
    ASSERT_TRUE(enabled) << "\"Enter world\" wholly in the window";
    EXPECT_LE(enabled->y + enabled->height, image.height - 8) << "above the panel's margin";
    ready.click(enabled->centre_x(), enabled->centre_y());
    EXPECT_FALSE(update_copy(ready).executable) << "the click started the launch's update check";

    // The tallest panel, after a failed check with "Retry update": scrolling the panel brings the
    // button into view where the window is too low for it.
    LauncherWindow failed(account_state("Wren", ten_characters(), false), fail_last_check);
    failed.resize(size.width, size.height);
    failed.scroll_down(image.width - 40, 40, 5);
    failed.point_away();
    engine::Image scrolled = failed.capture();
    save(scrolled, "panel-window-failed-" + name + ".png");
    std::optional<Rect> disabled = launch_button(scrolled, disabled_button);
    ASSERT_TRUE(disabled) << "\"Enter world\" reached by scrolling";
    EXPECT_LE(disabled->y + disabled->height, image.height);
  }
}

TEST(PanelWindow, AFailedCheckShowsOnTheBarInItsOwnColour) {
  auto bar_pixels = [](const std::function<void(launcher::UpdateStatus&)>& prepare, launcher::Rgb colour) {
    LauncherWindow window(account_state("Wren", {}, false), prepare);
    window.frames(5);
    engine::Image image = window.capture();
    return count_near(image, {0, 110, 960, 50}, {colour.red, colour.green, colour.blue}, 2);
  };
  const launcher::Rgb gold = launcher::bar_in_order.fill, red = launcher::bar_failed.fill;
  // "Up to date" fills the bar; the failed check keeps its 40 % and its text.
  EXPECT_GT(bar_pixels(ready_to_play, gold), 20000u);
  EXPECT_EQ(bar_pixels(ready_to_play, red), 0u);
  EXPECT_GT(bar_pixels(fail_last_check, red), 8000u);
  EXPECT_EQ(bar_pixels(fail_last_check, gold), 0u);
}

// The demo's sample build, published and served by Debian's nginx at the loopback download base.
class DownloadServer {
 public:
  explicit DownloadServer(const TempFolder& folder) : prefix_(folder / "nginx") {
    auto published = publish::publish_folder(std::string(QUILLMERE_SOURCE_DIR) + "/tools/publish/sample-build",
                                             folder / "www" / "downloads", "road-1", 0);
    if (!published) throw std::runtime_error(published.error());
    std::string command = std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/serve-nginx start '" +
                          (folder / "www").string() + "' 48780 '" + prefix_.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    char line[64] = {};
    if (out && std::fgets(line, sizeof line, out.get())) pid_ = std::string(line, std::strcspn(line, "\n"));
  }
  ~DownloadServer() { stop(); }
  bool running() const { return !pid_.empty(); }
  void stop() {
    if (pid_.empty()) return;
    std::string command = std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/serve-nginx stop " + pid_;
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    pid_.clear();
  }

 private:
  std::filesystem::path prefix_;
  std::string pid_;
};

// Clicks "Enter world" and runs frames one at a time, so the frame that took the click is seen.
bool click_enter_world(LauncherWindow& window, const Rect& button, std::uint64_t character) {
  window.move_pointer(button.centre_x(), button.centre_y());
  EXPECT_EQ(std::system("xdotool mousedown 1 && sleep 0.05 && xdotool mouseup 1"), 0);
  return window.frames_until([&] {
    launcher::UpdateCopy update = update_copy(window);
    return window.launcher().pending_launch == character && update.checking && !update.executable;
  });
}

TEST(PanelWindow, EnterWorldSendsPlayOnceItsCheckHasPassed) {
  TempFolder folder;
  ScopedEnvironment local_app_data("LOCALAPPDATA", (folder / "data").c_str());
  DownloadServer server(folder);
  ASSERT_TRUE(server.running());
  LauncherWindow window(account_state("Wren", {{"Ilse", 11, 0}, {"Bram", 12, 4}}, false), [](auto& status) {
    status.status = "Up to date";
    status.build = "road-0";
    status.progress = 1.0f;
    status.executable = "/an/older/Quillmere.exe";
  });
  window.frames(5);
  window.point_away();
  engine::Image image = window.capture();
  std::vector<Rect> slots = find_boxes(image, enabled_button, 400, 50, 2);
  ASSERT_EQ(slots.size(), 1u) << "Bram's slot";
  window.click(slots[0].centre_x(), slots[0].centre_y());
  ASSERT_EQ(window.launcher().selected_character, 12u);
  window.point_away();
  std::optional<Rect> button = launch_button(window.capture(), enabled_button);
  ASSERT_TRUE(button);

  // The click records the launch and starts a check; once the check has passed, Play goes out with the
  // executable it verified and the selected character, and the launch is no longer pending.
  ASSERT_TRUE(click_enter_world(window, *button, 12)) << "pending, with a check running";
  EXPECT_EQ(window.worker().count(), 0u) << "nothing is sent while the check runs";
  ASSERT_TRUE(window.frames_until([&] { return window.worker().count() == 1; }, std::chrono::seconds(60)));
  launcher::UpdateCopy passed = update_copy(window);
  ASSERT_TRUE(passed.executable);
  EXPECT_EQ(passed.build, "road-1");
  EXPECT_TRUE(std::filesystem::exists(*passed.executable));
  {
    std::lock_guard lock(window.worker().mutex);
    const auto& play = std::get<accounts::Play>(window.worker().received[0]);
    EXPECT_EQ(play.game_path, *passed.executable);
    EXPECT_EQ(play.character_id, 12u);
  }
  EXPECT_FALSE(window.launcher().pending_launch);

  // Play runs, then ends: the first frame that sees it over starts a fresh check.
  auto set_playing = [&](bool playing) {
    std::lock_guard lock(window.launcher().accounts.state->mutex);
    window.launcher().accounts.state->value.playing = playing;
  };
  set_playing(true);
  window.frames(3);
  {
    std::lock_guard lock(window.update()->mutex);
    window.update()->executable.reset();  // only a new check can bring it back
  }
  set_playing(false);
  ASSERT_TRUE(window.frames_until([&] { return update_copy(window).executable.has_value(); }, std::chrono::seconds(60)))
      << "the check after play found the build again";

  // A launch whose check fails is given up: nothing is sent, and nothing stays pending.
  server.stop();
  StalledDownloadServer stalled;
  ASSERT_TRUE(stalled.bound());
  window.point_away();
  button = launch_button(window.capture(), enabled_button);
  ASSERT_TRUE(button);
  ASSERT_TRUE(click_enter_world(window, *button, 12));
  window.frames(5);
  EXPECT_EQ(window.launcher().pending_launch, 12u) << "kept while the check runs";
  stalled.close();
  ASSERT_TRUE(window.frames_until([&] { return !update_copy(window).checking; }, std::chrono::seconds(120)));
  window.frames(3);
  EXPECT_TRUE(update_copy(window).failed);
  EXPECT_FALSE(window.launcher().pending_launch);
  EXPECT_EQ(window.worker().count(), 1u) << "no Play without an executable";
  window.point_away();
  EXPECT_TRUE(launch_button(window.capture(), disabled_button)) << "\"Enter world\" waits for a check that passes";
}

}  // namespace
