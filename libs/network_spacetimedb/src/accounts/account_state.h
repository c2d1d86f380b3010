#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace accounts {

// One character of the player; every list of them is sorted by slot.
struct CharacterEntry {
  std::string name;
  std::uint64_t character_id = 0;
  std::uint8_t slot = 0;

  friend bool operator==(const CharacterEntry&, const CharacterEntry&) = default;
};

// What the account worker reports to the interface. It starts busy so that no account action is offered
// before the worker has restored the login.
struct AccountState {
  std::optional<std::string> account;
  std::vector<CharacterEntry> characters;
  std::string status = "Restoring login\u2026";
  bool busy = true;
  bool playing = false;
};

// The interface's copy of AccountState for one frame.
struct AccountSnapshot {
  std::optional<std::string> account;
  std::vector<CharacterEntry> characters;
  std::string status;
  bool busy = false;
  bool playing = false;
};

// The block that the interface and the worker share. Hold `mutex` only while fields are tested, copied
// or set: never across network, disk or process work.
struct SharedAccountState {
  std::mutex mutex;
  AccountState value;
};

}  // namespace accounts
