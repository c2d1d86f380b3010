#include "panel.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "accounts/account_handle.h"
#include "character_name.h"
#include "panel_colours.h"

namespace launcher {
namespace {

ImVec4 to_imgui(Rgb colour) { return ImVec4(colour.red / 255.0f, colour.green / 255.0f, colour.blue / 255.0f, 1.0f); }
constexpr float body_size = 16.0f;
constexpr float heading_size = 18.0f;
constexpr float title_size = 34.0f;
constexpr float launch_size = 22.0f;
constexpr float slot_height = 62.0f;
constexpr float slot_column_gap = 12.0f;
constexpr float slot_row_gap = 10.0f;

// The embedded font at exactly `pixels`, scaled from the nearest loaded size.
class ScopedFont {
 public:
  ScopedFont(const engine::GuiContext& gui, float pixels) : font_(gui.font(pixels)) {
    if (!font_) return;
    saved_scale_ = font_->Scale;
    font_->Scale = pixels / font_->FontSize;
    ImGui::PushFont(font_);
  }
  ~ScopedFont() {
    if (!font_) return;
    ImGui::PopFont();
    font_->Scale = saved_scale_;
  }
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;

 private:
  ImFont* font_;
  float saved_scale_ = 1.0f;
};

void space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// Outside text as it is, all of it: never a format, never cut at "##".
void label(const std::string& text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

// A button whose label is outside text: the label never reaches ImGui's label parsing, so "##" and "%"
// show as they are. Lines are centred together inside the button.
bool text_button(const char* id, const std::string& label, ImVec2 size, bool selected) {
  if (selected) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_imgui(selection_colour));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::GetStyleColorVec4(ImGuiCol_Text));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  }
  bool pressed = ImGui::Button(id, size);
  if (selected) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
  }
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size(), false);
  ImVec2 at(std::max(min.x + ImGui::GetStyle().FramePadding.x, min.x + (max.x - min.x - text.x) * 0.5f),
            min.y + (max.y - min.y - text.y) * 0.5f);
  ImVec4 clip(min.x, min.y, max.x, max.y);
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text),
                                      label.data(), label.data() + label.size(), 0.0f, &clip);
  return pressed;
}

void show_playtest_label() {
  const char* text = "Multiplayer playtest";
  float width = ImGui::CalcTextSize(text).x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  ImGui::TextUnformatted(text);
}

void show_version_row(PanelFrame& frame) {
  label(frame.view.version);
  show_playtest_label();
}

// The bar's text is the update status, which may hold anything: it is drawn by hand, clipped to the bar,
// in one colour over the fill and another over the track, so all of it can be read.
void show_progress_bar(PanelFrame& frame) {
  const BarColours& colours = frame.update.failed ? bar_failed : bar_in_order;
  float fraction = std::clamp(frame.update.progress, 0.0f, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, to_imgui(bar_track));
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, to_imgui(colours.fill));
  ImGui::ProgressBar(fraction, ImVec2(-1.0f, 0.0f), "");
  ImGui::PopStyleColor(2);
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  const std::string& text = frame.update.status;
  float text_height = ImGui::GetFontSize();
  ImVec2 at(min.x + ImGui::GetStyle().FramePadding.x, min.y + (max.y - min.y - text_height) * 0.5f);
  float split = min.x + (max.x - min.x) * fraction;
  auto draw = [&](float left, float right, Rgb colour) {
    if (right <= left) return;
    ImVec4 clip(left, min.y, right, max.y);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), text_height, at, ImGui::GetColorU32(to_imgui(colour)),
                                        text.data(), text.data() + text.size(), 0.0f, &clip);
  };
  draw(min.x, split, colours.text_on_fill);
  draw(split, max.x, panel_text);
}

void show_retry(PanelFrame& frame) {
  if (!frame.view.retry_shown) return;
  if (ImGui::Button("Retry update")) {
    start_update_check(frame.launcher.update);
    frame.clicked = true;
  }
}

void send(PanelFrame& frame, accounts::AccountCommand command) {
  accounts::send_account_command(frame.launcher.accounts, std::move(command));
  frame.clicked = true;
}

void show_account_row(PanelFrame& frame) {
  bool enabled = frame.view.account_buttons_enabled;
  if (frame.view.signed_in_as) {
    ImGui::AlignTextToFramePadding();
    label(*frame.view.signed_in_as);
    ImGui::SameLine();
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button("Sign out")) send(frame, accounts::SignOut{});
    ImGui::EndDisabled();
    return;
  }
  ImGui::BeginDisabled(!enabled);
  if (ImGui::Button("Sign in")) send(frame, accounts::SignIn{.registration = false});
  ImGui::SameLine();
  if (ImGui::Button("Create account")) send(frame, accounts::SignIn{.registration = true});
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Login is remembered on this Windows account.");
}

void show_character_slots(PanelFrame& frame, float width) {
  for (std::size_t i = 0; i < character_slot_count; ++i) {
    const SlotView& slot = frame.view.slots[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginDisabled(!slot.enabled);
    if (text_button("##slot", slot.label, ImVec2(width, slot_height), slot.selected) && slot.character_id) {
      frame.launcher.selected_character = slot.character_id;
      frame.clicked = true;
    }
    ImGui::EndDisabled();
    ImGui::PopID();
    if (i % 2 == 0) ImGui::SameLine(0.0f, slot_column_gap);
  }
}

// `below` is the height to leave under the slot area for the rest of the panel. When the window is too
// low for that, the area yields down to one row of slots (it scrolls), and the panel itself scrolls for
// whatever still does not fit.
void show_character_grid(PanelFrame& frame, float below) {
  constexpr int rows = character_slot_count / 2;
  float content_height = rows * slot_height + (rows - 1) * slot_row_gap;
  float max_height = std::max(ImGui::GetContentRegionAvail().y - below, slot_height);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(slot_column_gap, slot_row_gap));
  if (ImGui::BeginChild("character_slots", ImVec2(0.0f, std::min(content_height, max_height)), false,
                        ImGuiWindowFlags_NoBackground)) {
    float width = std::max((ImGui::GetContentRegionAvail().x - slot_column_gap) * 0.5f, 240.0f);
    show_character_slots(frame, width);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// The name field's input filter: what it refuses never reaches the field, so the field shows what is sent.
struct NameFieldInput {
  ImGuiID id;
  NameInput decider;
};

int filter_name_input(ImGuiInputTextCallbackData* data) {
  auto& input = *static_cast<NameFieldInput*>(data->UserData);
  const ImGuiInputTextState* state = ImGui::GetInputTextState(input.id);
  if (!state) return 1;
  auto count = [](int n) { return static_cast<std::size_t>(std::max(n, 0)); };
  NameFieldState field{count(state->CurLenW), count(state->Stb.select_start), count(state->Stb.select_end),
                       count(state->Stb.cursor)};
  return input.decider.accepts(data->EventChar, field) ? 0 : 1;
}

void show_new_character_form(PanelFrame& frame) {
  ImGui::BeginDisabled(!frame.view.form_enabled);
  ImGui::TextUnformatted("New character");
  ImGui::SetNextItemWidth(210.0f);
  NameFieldInput input{ImGui::GetID("##character_name"), {}};
  ImGui::InputTextWithHint("##character_name", "Character name", &frame.launcher.character_name,
                           ImGuiInputTextFlags_CallbackCharFilter, filter_name_input, &input);
  if (ImGui::Button("Create character")) {
    std::string name = trimmed_character_name(frame.launcher.character_name);
    if (!name.empty()) {
      frame.launcher.character_name.clear();
      send(frame, accounts::CreateCharacter{std::move(name)});
    }
  }
  ImGui::EndDisabled();
}

void show_enter_world_button(PanelFrame& frame) {
  ScopedFont font(frame.gui, launch_size);
  ImVec2 size(260.0f, 48.0f);
  size.x = std::max(size.x, ImGui::CalcTextSize("Enter world").x + 2 * ImGui::GetStyle().FramePadding.x);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - size.x) * 0.5f));
  ImGui::BeginDisabled(!frame.view.enter_world_enabled);
  if (ImGui::Button("Enter world", size)) {
    frame.launcher.pending_launch = frame.launcher.selected_character;
    start_update_check(frame.launcher.update);
    frame.clicked = true;
  }
  ImGui::EndDisabled();
}

}  // namespace

void show_launcher_root(engine::GuiContext& gui, const UpdateCopy& update, const accounts::AccountSnapshot& account,
                        Launcher& launcher, bool& clicked) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // No decoration but the vertical scroll bar, shown only while the window is too low for the panel.
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (ImGui::Begin("launcher_root", nullptr, flags)) {
    std::optional<ScopedFont> body;
    if (gui.active_theme() == engine::Theme::Dark) body.emplace(gui, body_size);
    PanelFrame frame{gui, update, account, launcher, clicked,
                     panel_view(update, account, launcher.selected_character, launcher.pending_launch)};
    show_launcher_panel(frame);
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
}

void show_launcher_panel(PanelFrame& frame) {
  space(16.0f);
  {
    ScopedFont font(frame.gui, title_size);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(title_colour));
    ImGui::TextUnformatted("QUILLMERE");
    ImGui::PopStyleColor();
  }
  ImGui::TextUnformatted("Your next adventure starts here");
  space(12.0f);
  show_version_row(frame);
  show_progress_bar(frame);
  show_retry(frame);
  ImGui::Separator();
  show_account_row(frame);
  label(frame.account.status);
  space(12.0f);
  {
    ScopedFont font(frame.gui, heading_size);
    label(frame.view.slot_heading);
  }
  // The slot area leaves at least 110 points below it, and more when the form and the launch button need
  // more at these text sizes (measured on the previous frame from the area's lower edge, so the spacing
  // after the area counts too), so "Enter world" stays in the window.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  ImGuiID below_id = ImGui::GetID("below_slots");
  show_character_grid(frame, std::max(110.0f, memory->GetFloat(below_id, 0.0f)));
  float slots_bottom = ImGui::GetItemRectMax().y;
  space(10.0f);
  show_new_character_form(frame);
  space(10.0f);
  show_enter_world_button(frame);
  memory->SetFloat(below_id, ImGui::GetCursorScreenPos().y - slots_bottom);
}

}  // namespace launcher
