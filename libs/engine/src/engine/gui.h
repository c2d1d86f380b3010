#pragma once
// The GUI plug-in: Dear ImGui over the primary window. Every frame, inside PostUpdate, the GUI
// pass begins a GUI frame, runs the systems of the Gui schedule and ends the frame; the window
// draws the result. The pass runs only while a Camera2d exists (the GUI is drawn through it).
// Text outside the program's control must go through ImGui::TextUnformatted, never as a format.

#include <imgui.h>

#include <vector>

#include "engine/app.h"

namespace engine {

enum class Theme { Dark, Light };

// The primary GUI context, a resource inserted by GuiPlugin.
class GuiContext {
 public:
  explicit GuiContext(ImGuiContext* context);
  GuiContext(GuiContext&&) noexcept;
  GuiContext& operator=(GuiContext&&) noexcept;
  ~GuiContext();

  ImGuiContext* context() const { return context_; }
  Theme active_theme() const { return active_theme_; }
  // Dark unless set; each theme keeps its own style across switches.
  void set_active_theme(Theme theme);
  // The style of a theme; the active theme's is the live ImGui style.
  ImGuiStyle& style(Theme theme);
  // The embedded proportional font at the loaded size nearest to `pixels`.
  ImFont* font(float pixels) const;
  // True while the Gui schedule runs.
  bool in_pass() const { return in_pass_; }

 private:
  friend void run_gui_pass(World&);
  friend void draw_gui(World&);
  friend struct GuiPlugin;

  ImGuiContext* context_ = nullptr;
  Theme active_theme_ = Theme::Dark;
  ImGuiStyle other_theme_style_;
  std::vector<ImFont*> fonts_;  // ascending size
  bool in_pass_ = false;
  bool frame_ready_ = false;
  std::size_t last_signature_ = 0;  // of the last frame's draw data
};

struct GuiPlugin : Plugin {
  void build(App& app) override;
};

// Pixel sizes of the embedded font that are loaded; ImGui's default font is the first.
inline constexpr float gui_font_sizes[] = {13.0f, 14.0f, 16.0f, 18.0f, 20.0f, 24.0f, 28.0f, 32.0f};
// The text sizes, up to this one, hold every left-to-right alphabet of the font, for names and other
// outside text; the larger display sizes hold Latin-1 and the general punctuation. At every size a
// character the font does not hold is drawn as the replacement glyph U+FFFD.
inline constexpr float gui_largest_text_size = 18.0f;

void run_gui_pass(World& world);
void draw_gui(World& world);

}  // namespace engine
