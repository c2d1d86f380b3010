#pragma once
// The account worker proper: the body that start-up passes to start_account_worker, over the real
// login store, identity provider and game service with the built-in settings.
#include <atomic>
#include <memory>

#include "accounts/account_handle.h"
#include "accounts/account_state.h"
#include "accounts/command_queue.h"

namespace accounts {

inline constexpr const char* sign_in_listen_address = "127.0.0.1:48765";

// Runs until it sees the shutdown flag raised.
void run_account_worker(const std::shared_ptr<SharedAccountState>& state,
                        const std::shared_ptr<const std::atomic<bool>>& shutdown, CommandReceiver& commands);

// Starts the detached account worker thread running `run_account_worker`.
AccountHandle start_account_worker();

}  // namespace accounts
