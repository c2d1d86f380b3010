#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "accounts/account_command.h"
#include "accounts/account_state.h"
#include "engine/gui.h"
#include "engine/schedule.h"
#include "launcher.h"
#include "panel_view.h"

namespace engine {
class World;
}

namespace launcher {

// Volume of the click that accompanies a control that acted, before the game's master volume.
inline constexpr float click_volume = 0.4f;

// GUI-pass system: copies the workers' state, starts the check when play has ended, turns a pending
// launch into Play, draws the panel and asks for at most one click sound. Fails without a GUI context.
engine::SystemResult ui(engine::World& world);

// Dark visuals' sizes for the launcher: 16-point body and button text, 10 × 7 button padding.
void apply_launcher_style(engine::GuiContext& gui, engine::Theme theme);

// The steps of a frame that decide before anything is drawn.

// Records this frame's `playing`; true on the frame that first sees play ended.
bool note_play_ended(Launcher& launcher, const accounts::AccountSnapshot& account);

// Keeps the selection when it is still one of the characters, otherwise selects the first (or none).
void repair_selection(Launcher& launcher, const std::vector<accounts::CharacterEntry>& characters);

// Once no check runs, takes the pending launch: Play when the check left an executable, else nothing.
std::optional<accounts::Play> take_pending_launch(Launcher& launcher, const UpdateCopy& update);

UpdateCopy copy_update_status(UpdateStatus& status);

}  // namespace launcher
