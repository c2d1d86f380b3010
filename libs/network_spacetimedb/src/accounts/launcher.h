#pragma once
// Handing the player's login to the game: the record written to the game's standard input, and the
// game's run from its start to its exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/remembered.h"

namespace accounts {

// What the game reads from its standard input: the remembered login and the chosen character.
struct LauncherSession {
  SavedLogin login;
  std::uint64_t character_id = 0;
};

// Appends the compact JSON form: {"login":{…},"character_id":N}, no whitespace, no line break. Room for
// the whole record is reserved first, so `out` never moves and leaves a copy of the login behind.
std::expected<void, std::string> serialize_launcher_session(const LauncherSession& record, std::string& out);

enum class GameEnd {
  exited,   // the game ended (whatever its exit code)
  shutdown  // the launcher is closing; the game keeps running
};

inline constexpr std::string_view launcher_session_argument = "--launcher-session";

inline constexpr std::chrono::milliseconds game_poll_interval{200};

// Starts the game in its own folder with the one argument, writes `record` to its standard input and
// closes it, then polls every 200 ms until the game exits or the shutdown flag is raised. The record
// travels only through the pipe: never on a command line, in a file or the environment, and it is
// overwritten as soon as it has been written (or could not be). While the record goes out the game and
// the flag are watched too: a game that stops reading cannot hold the worker, one that exits ends the
// write ("Could not pass login to the game"), and on shutdown a game given only part of the record is
// stopped. Every child that is given up is still collected once it ends.
std::expected<GameEnd, std::string> run_game(const std::filesystem::path& game_path, SecretText& record,
                                             const std::atomic<bool>& shutdown);

}  // namespace accounts
