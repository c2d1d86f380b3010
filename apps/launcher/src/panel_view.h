#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "accounts/account_state.h"

namespace launcher {

// The interface's copy of the update status for one frame.
struct UpdateCopy {
  std::string status;
  std::string build;
  std::optional<std::filesystem::path> executable;
  float progress = 0.0f;
  bool checking = false;
  bool failed = false;
};

inline constexpr std::size_t character_slot_count = 10;

struct SlotView {
  std::string label;                          // "{name}\nSlot {slot}" or "Empty slot {position}"
  std::optional<std::uint64_t> character_id;  // none for an empty slot
  bool selected = false;
  bool enabled = false;
};

// Everything the panel shows and which of its controls act, decided from one frame's copies. Texts that
// come from outside (names, status lines) are carried as they are; the drawing never formats them.
struct PanelView {
  std::string version;                       // "Game version: …"
  bool retry_shown = false;
  std::optional<std::string> signed_in_as;   // "Signed in as …" when an account is signed in
  bool account_buttons_enabled = false;      // "Sign in", "Create account" or "Sign out"
  std::string slot_heading;                  // "Characters · n/10"
  std::array<SlotView, character_slot_count> slots;
  bool form_enabled = false;                 // the name field and "Create character"
  bool enter_world_enabled = false;
};

PanelView panel_view(const UpdateCopy& update, const accounts::AccountSnapshot& account,
                     std::optional<std::uint64_t> selected_character, std::optional<std::uint64_t> pending_launch);

}  // namespace launcher
