/*
 * Steps a connection on the calling thread, one message at a time, until a test's condition holds,
 * and builds the settings that tests open such a connection with.
 */
#pragma once

#include "module_bindings/contexts.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Runs processing steps until `done` holds, the connection fails or the time-out passes. Returns the
// failure's text, or empty.
inline std::string pump_until(const module_bindings::ConnectionContext& connection, const std::function<bool()>& done,
                              std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return "timed out";
    auto step = module_bindings::advance_one_message(connection);
    if (!step) return spacetimedb::to_string(step.error());
    // A step that succeeds with false brings a 1 ms pause, so that an idle connection does not
    // spin; after true the next step follows at once.
    if (!*step) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

inline spacetimedb::ConnectionSettings settings_for(const std::string& address, std::string token = "id.token") {
  spacetimedb::ConnectionSettings s;
  s.address = address;
  s.module_name = "quillmere-game";
  s.token = std::move(token);
  s.connect_timeout = std::chrono::seconds(10);
  return s;
}
