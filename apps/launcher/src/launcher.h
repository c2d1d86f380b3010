#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts/account_handle.h"
#include "update_status.h"

namespace launcher {

// The interface's engine resource. Only the frame system and the panel it draws touch it.
struct Launcher {
  std::optional<std::uint64_t> selected_character;
  std::optional<std::uint64_t> pending_launch;  // a launch waiting for the update check started with it
  accounts::AccountHandle accounts;
  std::string character_name;  // the new-character field, kept from frame to frame
  std::shared_ptr<UpdateStatus> update;
  bool was_playing = false;  // the account snapshot's `playing` of the previous frame

  Launcher() = default;
  Launcher(accounts::AccountHandle handle, std::shared_ptr<UpdateStatus> status)
      : accounts(std::move(handle)), update(std::move(status)) {}
  Launcher(Launcher&&) noexcept = default;
  Launcher& operator=(Launcher&&) noexcept = default;
  // The account worker is asked to stop before anything else of the resource goes.
  ~Launcher() { accounts::signal_worker_shutdown(accounts); }
};

}  // namespace launcher
