#pragma once
// Test helpers around tools/fake_game: a copy of the fake game in a folder of its own, the environment
// it reads, and its report.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include "platform/process.h"
#include "scoped_environment.h"
#include "temp_folder.h"

namespace fake_game {

// Copies the built fake game into <folder>/game/Quillmere.exe and returns its path.
inline std::filesystem::path install(const std::filesystem::path& folder) {
  const auto game = folder / "game" / "Quillmere.exe";
  std::filesystem::create_directories(game.parent_path());
  std::filesystem::copy_file(QUILLMERE_FAKE_GAME, game, std::filesystem::copy_options::overwrite_existing);
  return game;
}

// Sets (or with an empty value clears) one of the fake game's settings for children started later.
inline void set(const char* name, const std::string& value) {
  set_environment(name, value.empty() ? nullptr : value.c_str());
}

inline void clear_settings() {
  for (const char* name : {"QUILLMERE_FAKE_GAME_REPORT", "QUILLMERE_FAKE_GAME_EXIT_WHEN", "QUILLMERE_FAKE_GAME_EXIT_AFTER",
                           "QUILLMERE_FAKE_GAME_EXIT_CODE", "QUILLMERE_FAKE_GAME_NO_INPUT", "QUILLMERE_FAKE_GAME_IGNORE_INPUT",
                           "QUILLMERE_FAKE_GAME_LOCK"}) {
    set_environment(name, nullptr);
  }
}

// Waits (generously) for the report to appear and returns it.
inline std::optional<nlohmann::json> wait_for_report(const std::filesystem::path& report,
                                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(report)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nlohmann::json::parse(read_text(report));
}

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Whether the process the report names still runs (and, on POSIX, is not yet collected).
inline bool is_running(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// Writes all of `bytes` to a started game's input, however long it takes the game to read them.
inline bool write_input(platform::ChildProcess& child, std::string_view bytes) {
  auto rest = std::as_bytes(std::span(bytes.data(), bytes.size()));
  while (!rest.empty()) {
    const auto written = platform::write_to_stdin(child, rest, std::chrono::milliseconds(200));
    if (!written) return false;
    rest = rest.subspan(*written);
  }
  return true;
}

// Waits (generously) until the child has ended; false when it did not or cannot be checked.
inline bool wait_until_exited(platform::ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = platform::has_exited(child);
    if (!exited) return false;
    if (*exited) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

// Creates the file the fake game waits for before it exits.
inline void release(const std::filesystem::path& marker) { std::ofstream(marker) << "exit"; }

}  // namespace fake_game
