/*
 * Runs one launcher frame: account and update state are copied, the launcher's own state is
 * settled from those copies, a due launch is sent, and only then is the panel drawn. Decisions and
 * drawing share the same copies, so they agree within a frame.
 */
#include "ui.h"

#include <algorithm>
#include <mutex>

#include "audio/audio_state.h"
#include "engine/world.h"
#include "panel.h"

namespace launcher {

void apply_launcher_style(engine::GuiContext& gui, engine::Theme theme) {
  gui.style(theme).FramePadding = ImVec2(10.0f, 7.0f);
}

bool note_play_ended(Launcher& launcher, const accounts::AccountSnapshot& account) {
  // Compares with the previous frame before overwriting it: playing seen as true, true, false,
  // false gives true on the third frame alone.
  bool ended = launcher.was_playing && !account.playing;
  launcher.was_playing = account.playing;
  return ended;
}

void repair_selection(Launcher& launcher, const std::vector<accounts::CharacterEntry>& characters) {
  auto still_there = [&](const accounts::CharacterEntry& c) { return c.character_id == launcher.selected_character; };
  if (launcher.selected_character && std::ranges::any_of(characters, still_there)) return;
  launcher.selected_character =
      characters.empty() ? std::nullopt : std::optional<std::uint64_t>(characters.front().character_id);
}

std::optional<accounts::Play> take_pending_launch(Launcher& launcher, const UpdateCopy& update) {
  // Leaves before the exchange below, so a request made during a check stays pending for a later
  // frame.
  if (update.checking) return std::nullopt;
  // Emptied before the executable is looked at: a check that left none drops the request instead
  // of launching unasked after some later check.
  std::optional<std::uint64_t> character = std::exchange(launcher.pending_launch, std::nullopt);
  if (!character || !update.executable) return std::nullopt;
  return accounts::Play{*update.executable, *character};
}

UpdateCopy copy_update_status(UpdateStatus& status) {
  // Held until the returned copy is built, so all six fields belong to one moment.
  std::lock_guard lock(status.mutex);
  return UpdateCopy{status.status, status.build, status.executable, status.progress, status.checking, status.failed};
}

engine::SystemResult ui(engine::World& world) {
  auto* gui = world.get_resource<engine::GuiContext>();
  if (!gui) return std::unexpected(std::string("the launcher needs exactly one primary GUI context"));
  Launcher& launcher = world.resource<Launcher>();
  audio::AudioState& sounds = world.resource<audio::AudioState>();

  ImGui::StyleColorsDark(&gui->style(gui->active_theme()));
  apply_launcher_style(*gui, engine::Theme::Dark);

  accounts::AccountSnapshot account = accounts::account_snapshot(launcher.accounts);
  // Precedes the status copy below, which is therefore taken after the new check was requested.
  if (note_play_ended(launcher, account)) start_update_check(launcher.update);
  repair_selection(launcher, account.characters);
  UpdateCopy update = launcher.update ? copy_update_status(*launcher.update) : UpdateCopy{};
  if (std::optional<accounts::Play> play = take_pending_launch(launcher, update))
    accounts::send_account_command(launcher.accounts, std::move(*play));

  bool clicked = false;
  show_launcher_root(*gui, update, account, launcher, clicked);
  if (clicked) sounds.play(audio::InterfaceSound::InterfaceOpen, click_volume);
  return {};
}

}  // namespace launcher
