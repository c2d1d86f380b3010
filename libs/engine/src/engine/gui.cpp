#include "engine/gui.h"

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "engine/camera.h"
#include "engine/log.h"
#include "engine/window.h"

namespace engine {
namespace embedded {
extern const std::uint8_t gui_font[];
extern const std::size_t gui_font_size;
}  // namespace embedded

namespace {
// At the text sizes: every alphabet of the embedded font that is written left to right without shaping,
// so a player's name shows in its own letters (Latin with its extensions, IPA and modifier letters,
// combining marks, Greek, Cyrillic, Armenian, Georgian), and the general punctuation block. Rasterized
// without horizontal oversampling and snapped to whole pixels, which keeps them crisp in a small atlas.
constexpr ImWchar text_glyph_ranges[] = {
    0x0020, 0x036F,  // Basic Latin to the combining diacritical marks
    0x0370, 0x052F,  // Greek and Coptic, Cyrillic and its supplement
    0x0530, 0x058F,  // Armenian
    0x10A0, 0x10FF,  // Georgian
    0x1E00, 0x1FFF,  // Latin Extended Additional, Greek Extended
    0x2000, 0x206F,  // general punctuation
    0xFFFD, 0xFFFD,  // the replacement character
    0,
};
// At the display sizes, for titles and large buttons: Latin-1 and the punctuation.
constexpr ImWchar display_glyph_ranges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};

// U+FFFD is loaded at every size, so it is each font's fallback: whatever a font lacks is drawn as it.
std::vector<ImFont*> load_fonts(ImGuiIO& io) {
  std::vector<ImFont*> fonts;
  for (float size : gui_font_sizes) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are the program's own
    bool text = size <= gui_largest_text_size;
    if (text) {
      config.OversampleH = 1;
      config.PixelSnapH = true;
    }
    void* data = const_cast<std::uint8_t*>(embedded::gui_font);
    fonts.push_back(io.Fonts->AddFontFromMemoryTTF(data, static_cast<int>(embedded::gui_font_size), size, &config,
                                                   text ? text_glyph_ranges : display_glyph_ranges));
  }
  return fonts;
}

bool has_camera(World& world) { return world.count<Camera2d>() > 0; }

// Equal draw data draws equal pixels: everything the renderer reads goes into the signature.
std::size_t draw_signature(const ImDrawData& data) {
  auto bytes = [](const void* p, std::size_t n) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), n));
  };
  std::size_t signature = bytes(&data.DisplaySize, sizeof data.DisplaySize) ^
                          bytes(&data.FramebufferScale, sizeof data.FramebufferScale) * 31;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    signature = signature * 1000003 ^
                bytes(list.VtxBuffer.Data, list.VtxBuffer.size_in_bytes());
    signature = signature * 1000003 ^
                bytes(list.IdxBuffer.Data, list.IdxBuffer.size_in_bytes());
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Callbacks draw what they like: never take such a frame as unchanged.
      if (cmd.UserCallback) return signature ^ static_cast<std::size_t>(ImGui::GetFrameCount());
      std::size_t fields[] = {bytes(&cmd.ClipRect, sizeof cmd.ClipRect),
                              reinterpret_cast<std::size_t>(cmd.TextureId), cmd.VtxOffset,
                              cmd.IdxOffset, cmd.ElemCount};
      signature = signature * 1000003 ^ bytes(fields, sizeof fields);
    }
  }
  return signature;
}
}  // namespace

GuiContext::GuiContext(ImGuiContext* context) : context_(context) {
  ImGui::StyleColorsLight(&other_theme_style_);
}

GuiContext::GuiContext(GuiContext&& other) noexcept { *this = std::move(other); }

GuiContext& GuiContext::operator=(GuiContext&& other) noexcept {
  std::swap(context_, other.context_);
  active_theme_ = other.active_theme_;
  other_theme_style_ = other.other_theme_style_;
  fonts_ = std::move(other.fonts_);
  in_pass_ = other.in_pass_;
  frame_ready_ = other.frame_ready_;
  last_signature_ = other.last_signature_;
  return *this;
}

GuiContext::~GuiContext() {
  if (!context_) return;
  ImGui::SetCurrentContext(context_);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(context_);
}

ImGuiStyle& GuiContext::style(Theme theme) {
  if (theme == active_theme_) {
    ImGui::SetCurrentContext(context_);
    return ImGui::GetStyle();
  }
  return other_theme_style_;
}

void GuiContext::set_active_theme(Theme theme) {
  if (theme == active_theme_) return;
  ImGui::SetCurrentContext(context_);
  std::swap(ImGui::GetStyle(), other_theme_style_);
  active_theme_ = theme;
}

ImFont* GuiContext::font(float pixels) const {
  ImFont* best = fonts_.empty() ? nullptr : fonts_.front();
  for (ImFont* f : fonts_)
    if (std::fabs(f->FontSize - pixels) < std::fabs(best->FontSize - pixels)) best = f;
  return best;
}

void run_gui_pass(World& world) {
  auto& gui = world.resource<GuiContext>();
  auto& window = world.resource<PrimaryWindow>();
  ImGui::SetCurrentContext(gui.context_);
  for (const SDL_Event& e : window.events()) ImGui_ImplSDL2_ProcessEvent(&e);
  if (!has_camera(world)) return;

  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  gui.in_pass_ = true;
  world.run_schedule(Schedule::Gui);
  gui.in_pass_ = false;
  ImGui::Render();
  gui.frame_ready_ = true;
  std::size_t signature = draw_signature(*ImGui::GetDrawData());
  if (signature == gui.last_signature_) window.report_unchanged();
  gui.last_signature_ = signature;
}

void draw_gui(World& world) {
  auto& gui = world.resource<GuiContext>();
  if (!std::exchange(gui.frame_ready_, false)) return;
  ImGui::SetCurrentContext(gui.context_);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void GuiPlugin::build(App& app) {
  auto* window = app.world().get_resource<PrimaryWindow>();
  if (!window) {
    log_error("the GUI plug-in needs the window plug-in; the GUI stays off");
    return;
  }
  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no imgui.ini in the working folder
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  GuiContext gui(context);
  gui.fonts_ = load_fonts(io);
  io.FontDefault = gui.fonts_.front();
  io.Fonts->Build();  // now, so the fonts can be looked at before the first frame
  ImGui_ImplSDL2_InitForOpenGL(window->sdl_window(), window->gl_context());
  ImGui_ImplOpenGL3_Init("#version 330 core");

  app.insert_resource(std::move(gui));
  window->add_draw_pass(draw_gui);
  app.add_system(Schedule::PostUpdate, run_gui_pass, "engine::run_gui_pass");
}

}  // namespace engine
