/*
 * Turns one frame's copies of update and account state into texts and enabled flags, with no
 * drawing and no state kept between calls.
 */
#include "panel_view.h"

namespace launcher {

PanelView panel_view(const UpdateCopy& update, const accounts::AccountSnapshot& account,
                     std::optional<std::uint64_t> selected_character, std::optional<std::uint64_t> pending_launch) {
  PanelView view;
  view.version = update.build.empty() ? "Game version: not installed" : "Game version: " + update.build;
  view.retry_shown = update.failed && !account.playing;
  if (account.account) view.signed_in_as = "Signed in as " + *account.account;
  view.account_buttons_enabled = !account.busy;
  view.slot_heading = "Characters \u00B7 " + std::to_string(account.characters.size()) + "/10";

  for (std::size_t i = 0; i < character_slot_count; ++i) {
    SlotView& slot = view.slots[i];
    if (i < account.characters.size()) {
      const accounts::CharacterEntry& character = account.characters[i];
      // The label shows the character's own slot number, which can differ from its position `i` in
      // the list; empty slots show `i + 1`.
      slot.label = character.name + "\nSlot " + std::to_string(character.slot);
      slot.character_id = character.character_id;
      slot.selected = selected_character == character.character_id;
      slot.enabled = !account.busy;
    } else {
      slot.label = "Empty slot " + std::to_string(i + 1);
    }
  }

  view.form_enabled = account.account && !account.busy && account.characters.size() < character_slot_count;
  // A set `pending_launch` blocks a second launch while one waits; `!update.checking` also keeps
  // the button off during the check that a press starts.
  view.enter_world_enabled = !pending_launch && !account.busy && account.account && selected_character &&
                             update.executable && !update.checking;
  return view;
}

}  // namespace launcher
