// These tests open real windows; CTest runs each under its own Xvfb server.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui_internal.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "engine/app.h"
#include "engine/camera.h"
#include "engine/default_plugins.h"
#include "engine/gui.h"
#include "engine/screenshot.h"
#include "engine/time.h"
#include "gl_driver.h"

namespace {

using engine::Schedule;
using engine::World;

// The minimum size is smaller than the opening size in both directions and all four numbers
// differ, so a mix-up between them would show in the checks.
engine::WindowDescription launcher_like_window() {
  engine::WindowDescription window;
  window.title = "Quillmere Launcher";
  window.width = 960;
  window.height = 700;
  window.min_width = 680;
  window.min_height = 520;
  return window;
}

// Collects what the command prints to standard output, in pieces of up to 511 characters. If the
// pipe cannot be opened the result is empty, and the deleter is not run on the null pointer.
std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::array<char, 512> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

// Frames left before count_down ends the app.
struct Frames {
  int left;
};
// Counts down before comparing: starting from 3, the third call reaches 0 and asks for the exit. A
// start of 0 or less ends the app at the first call.
void count_down(World& world) {
  if (--world.resource<Frames>().left <= 0) world.send_app_exit(engine::AppExit::Success);
}

TEST(Window, OpensWithTheDescribedTitleSizeAndLimits) {
  engine::App app;
  app.add_plugins(engine::DefaultPlugins(launcher_like_window()));
  keep_gl_driver_loaded();
  // Adding the plugins must already have created the window, as it is inspected here before the
  // loop runs.
  SDL_Window* window = app.world().resource<engine::PrimaryWindow>().sdl_window();

  EXPECT_STREQ(SDL_GetWindowTitle(window), "Quillmere Launcher");
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 700);
  SDL_GetWindowMinimumSize(window, &w, &h);
  EXPECT_EQ(w, 680);
  EXPECT_EQ(h, 520);
  EXPECT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_RESIZABLE);
  EXPECT_FALSE(SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS);
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");

  app.insert_resource(Frames{3});
  app.add_system(Schedule::Last, count_down);
  app.run();
  // The X server itself sees the window under its title.
  std::string tree = run_command("xwininfo -root -tree");
  EXPECT_NE(tree.find("\"Quillmere Launcher\": ("), std::string::npos)
      << tree;
  // The app object is still alive after run returns, so its window must still be in the server's
  // tree, at the size that was asked for.
  EXPECT_NE(tree.find("960x700"), std::string::npos) << tree;
}

TEST(Window, NoDisplayIsAFatalErrorRatherThanAnInvisibleWindow) {
  // In this style the child process starts the test binary afresh and runs only this test, instead
  // of forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The plugin itself has to end the process with code 1. If it carried on without a display, the
  // block would reach its own exit with 0 and the test would fail.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        engine::App app;
        app.add_plugins(engine::WindowPlugin{});
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "cannot open the window");
}

TEST(Window, ClosingTheWindowEndsTheFrameLoop) {
  engine::App app;
  app.add_plugins(engine::DefaultPlugins(launcher_like_window()));
  keep_gl_driver_loaded();
  // The frame argument is the system's own counter, kept between calls. Nothing else in this test
  // asks for an exit, so run returns only if the close event is understood.
  app.add_system(Schedule::Update, [](World& world, int& frame) {
    if (++frame != 2) return;
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    // The event has to name the app's own window, as a real close request would. SDL copies the
    // event when it is pushed, so a local variable is enough.
    close.window.windowID =
        SDL_GetWindowID(world.resource<engine::PrimaryWindow>().sdl_window());
    SDL_PushEvent(&close);
  });
  EXPECT_EQ(app.run(), engine::AppExit::Success);
}

TEST(WindowDeathTest, CtrlCEndsTheFrameLoopOfAnIdleWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 7 can come only from the line after run, so it proves that the loop returned in an
  // orderly way. The default action of SIGINT would kill the process by signal, which does not
  // count as an exit with a code.
  EXPECT_EXIT(
      {
        engine::App app;
        app.add_plugins(engine::DefaultPlugins(launcher_like_window()));
        // From another thread, while the loop sleeps in its event wait.
        app.add_system(Schedule::Startup, [](World&) {
          std::thread([] { kill(getpid(), SIGINT); }).detach();
        });
        app.run();
        std::_Exit(7);
      },
      testing::ExitedWithCode(7), "");
}

// Stays empty until the screenshot callback has run, which lets the test tell a missing picture
// from a blank one.
struct Capture {
  std::optional<engine::Image> image;
};

// Covers the whole display with one panel and puts text, a button and a half-filled bar on it, so
// the picture has many different colours. The escaped bytes in the text are the UTF-8 form of an
// ellipsis.
void draw_some_gui(World&) {
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::TextUnformatted("Checking for updates\xE2\x80\xA6");
  ImGui::Button("Enter world", {300, 80});
  ImGui::ProgressBar(0.5f);
  ImGui::End();
}

TEST(Gui, PassDrawsIntoThePresentedFrame) {
  engine::App app;
  app.add_plugins(engine::DefaultPlugins(launcher_like_window()),
                  engine::GuiPlugin{});
  keep_gl_driver_loaded();
  keep_gl_driver_loaded();
  app.insert_resource(Capture{});
  app.add_system(Schedule::Startup, [](World& w) { w.commands().spawn(engine::Camera2d{}); });
  app.add_system(Schedule::Gui, draw_some_gui);
  app.add_system(Schedule::Update, [](World& world, int& frame) {
    ++frame;
    if (frame == 3) {
      // The callback keeps this address and writes through it later, so the resource must not be
      // moved or replaced before the picture arrives.
      Capture* capture = &world.resource<Capture>();
      world.commands().spawn(
          engine::Screenshot{[capture](const engine::Image& image) { capture->image = image; }});
    }
    // The picture is asked for in frame 3 and the exit in frame 4; it must have been delivered by
    // the time run returns.
    if (frame == 4) world.send_app_exit(engine::AppExit::Success);
  });
  app.run();

  auto& image = app.world().resource<Capture>().image;
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 960);
  EXPECT_EQ(image->height, 700);
  std::set<std::uint32_t> colours;
  // Packs red, green and blue into one number, red lowest, and leaves alpha out so that
  // transparency alone does not count as a new colour.
  for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4)
    colours.insert(image->rgba[i] | image->rgba[i + 1] << 8 | image->rgba[i + 2] << 16);
  // A cleared window has one colour; text, a button and a bar give many (anti-aliased edges).
  EXPECT_GT(colours.size(), 20u);
}

TEST(Gui, EmbeddedFontHasTheEllipsisAndDashesAndNoIniFile) {
  engine::App app;
  app.add_plugins(engine::DefaultPlugins(launcher_like_window()),
                  engine::GuiPlugin{});
  keep_gl_driver_loaded();
  keep_gl_driver_loaded();
  auto& gui = app.world().resource<engine::GuiContext>();
  // ImGui's free functions act on the current context, so the app's own must be selected before
  // GetIO is asked about it.
  ImGui::SetCurrentContext(gui.context());
  // A null name keeps ImGui from reading or writing a settings file.
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
  // These sizes must exist exactly. The lookup without fallback returns null for a missing glyph,
  // where the ordinary one would hand back a substitute and hide the gap.
  for (float size : {13.0f, 16.0f, 24.0f}) {
    ImFont* font = gui.font(size);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, size);
    for (ImWchar c : {ImWchar{0x2026}, ImWchar{0x2014}, ImWchar{0x2013}, ImWchar{0x00E9}})
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
  }
  // There is no font of size 15; the lookup answers with 14, although 16 is just as near.
  EXPECT_EQ(gui.font(15.0f)->FontSize, 14.0f);
  EXPECT_EQ(gui.active_theme(), engine::Theme::Dark);
}

// The code points of UTF-8 text as the GUI decodes them for drawing.
std::vector<unsigned> decoded(const char* text) {
  std::vector<unsigned> points;
  // The decoder returns how many bytes it used, and that moves the pointer on: the two bytes D0 96
  // give the single point 0x416. The null end pointer means the text ends at its zero byte.
  for (const char* s = text; *s;) {
    unsigned c = 0;
    s += ImTextCharFromUtf8(&c, s, nullptr);
    points.push_back(c);
  }
  return points;
}

TEST(Gui, NamesDrawInTheirOwnLettersAndWhatTheFontLacksAsAVisibleReplacement) {
  engine::App app;
  app.add_plugins(engine::DefaultPlugins(launcher_like_window()), engine::GuiPlugin{});
  keep_gl_driver_loaded();
  auto& gui = app.world().resource<engine::GuiContext>();
  ImGui::SetCurrentContext(gui.context());
  const char* names[] = {
      "\u0141ukasz \u0416\u0443\u043A",                    // Łukasz Жук: Latin Extended-A, Cyrillic
      "\u01C4emal \u0218tefan \u0259li",                    // Ǆemal Ștefan əli: Latin Extended-B, IPA
      "Nguy\u1EC5n \u0110\u1EE9c",                          // Nguyễn Đức: Latin Extended Additional
      "\u0396\u03C9\u03AE \u1F08\u03B8\u03B7\u03BD\u1FB6",   // Ζωή Ἀθηνᾶ: Greek, Greek Extended
      "\u0535\u0580\u0561\u0576 \u10DC\u10D8\u10DC\u10DD",   // Երան ნინო: Armenian, Georgian
      "Zoe\u0308 Jose\u0301",                                // combining diaeresis and acute
      "\u2026 \u2014 \u00B7 \u2019",                         // the panel's punctuation
  };
  for (float size : engine::gui_font_sizes) {
    ImFont* font = gui.font(size);
    ASSERT_EQ(font->FontSize, size);
    // Sizes up to the largest text size must have all the letters above. Larger ones need only
    // points below 0x100 and the punctuation from 0x2000 to 0x206F, so U+0141 is checked at a text
    // size and skipped at a display size.
    bool text = size <= engine::gui_largest_text_size;
    for (const char* name : names)
      for (unsigned c : decoded(name))
        if (text || c < 0x100 || (c >= 0x2000 && c < 0x2070))
          EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
              << "U+" << std::hex << c << " at " << std::dec << size;
    // A Han character, a character above U+FFFF (decoded as U+FFFD) and a right-to-left letter, and at
    // the display sizes a Cyrillic one.
    for (unsigned c : decoded(text ? "\u4E01\U0001F409\u05D0" : "\u4E01\U0001F409\u0416")) {
      // This lookup does fall back, which is what drawing relies on; the glyph it returns must be
      // the replacement character.
      const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
      ASSERT_NE(glyph, nullptr);
      EXPECT_EQ(glyph->Codepoint, 0xFFFDu) << "U+" << std::hex << c << " at " << std::dec << size;
      EXPECT_TRUE(glyph->Visible);
      // A visible glyph could still be a sliver, so its width must exceed a third of the font
      // size, for example more than 8 pixels at 24.
      EXPECT_GT(glyph->AdvanceX, size / 3);
    }
  }
  // Every size in one atlas of at most 2048 x 1024 pixels (8 MiB as the RGBA texture the renderer uploads).
  ImGuiIO& io = ImGui::GetIO();
  // Only the area is limited: 1024 x 2048 would pass as well.
  EXPECT_LE(io.Fonts->TexWidth * io.Fonts->TexHeight, 2048 * 1024);
}

TEST(Gui, EachThemeKeepsItsOwnStyleAndTheActiveOneIsLive) {
  engine::App app;
  app.add_plugins(engine::DefaultPlugins(launcher_like_window()), engine::GuiPlugin{});
  keep_gl_driver_loaded();
  auto& gui = app.world().resource<engine::GuiContext>();
  ImGui::SetCurrentContext(gui.context());
  // The addresses are compared, not the contents: the active theme's style is the very object
  // ImGui draws with, so edits to it show without a further call.
  EXPECT_EQ(&gui.style(engine::Theme::Dark), &ImGui::GetStyle());
  // Copied, because the object behind a style reference can belong to the other theme after a
  // switch.
  const ImVec4 dark_text = gui.style(engine::Theme::Dark).Colors[ImGuiCol_Text];
  const ImVec4 light_text = gui.style(engine::Theme::Light).Colors[ImGuiCol_Text];
  EXPECT_GT(dark_text.x, light_text.x) << "light text on dark, dark text on light";

  // The edit goes into the live style. Switching away must store it with the dark theme, keep it
  // out of the light one, and bring it back on return.
  gui.style(engine::Theme::Dark).FramePadding = {10, 7};
  gui.set_active_theme(engine::Theme::Light);
  EXPECT_EQ(&gui.style(engine::Theme::Light), &ImGui::GetStyle());
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Text].x, light_text.x);
  EXPECT_NE(ImGui::GetStyle().FramePadding.x, 10.0f);
  gui.set_active_theme(engine::Theme::Dark);
  EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 10.0f);
  EXPECT_EQ(ImGui::GetStyle().FramePadding.y, 7.0f);
}

// The text the panel shows, held as a resource so that the test can change it between updates.
struct Label {
  std::string text = "Up to date";
};

TEST(Gui, AFrameThatWouldDrawTheSamePixelsIsNotDrawnAgain) {
  engine::FramePacing quick;
  // Set before the plugins are added, since the pacing is handed to them as part of the defaults.
  quick.idle_wake_ms = 5;
  engine::DefaultPlugins defaults(launcher_like_window());
  defaults.pacing = quick;
  engine::App app;
  app.add_plugins(defaults, engine::GuiPlugin{});
  keep_gl_driver_loaded();
  app.insert_resource(Label{});
  app.add_system(Schedule::Startup, [](World& w) { w.commands().spawn(engine::Camera2d{}); });
  app.add_system(Schedule::Gui, [](World& w) {
    ImGui::Begin("panel");
    ImGui::TextUnformatted(w.resource<Label>().text.c_str());
    ImGui::End();
  });
  auto& window = app.world().resource<engine::PrimaryWindow>();
  for (int i = 0; i < 20; ++i) app.update();  // the window's first events pass

  // A plain copy of the count, so later frames do not move the baseline.
  auto presented = window.presented_frames();
  for (int i = 0; i < 5; ++i) app.update();
  // Five updates run the GUI system again with the same text, and none of them may present a
  // frame.
  EXPECT_EQ(window.presented_frames(), presented) << "nothing changed";

  app.world().resource<Label>().text = "Checking for updates";
  app.update();
  // One update is enough: the new text must be drawn in the same update that first sees it, and
  // only once.
  EXPECT_EQ(window.presented_frames(), presented + 1) << "the text changed";

  // The panel is unchanged this time, so the waiting screenshot alone has to force the drawing.
  // The count is 2 because it still includes the frame for the text.
  app.world().spawn(engine::Screenshot{[](const engine::Image&) {}});
  app.update();
  EXPECT_EQ(window.presented_frames(), presented + 2) << "a screenshot needs a drawn frame";
}

}  // namespace
