#include "accounts/launcher.h"

#include <span>
#include <thread>

#include "platform/process.h"

namespace accounts {

namespace {

enum class Handed { whole, refused, status_unknown, shutdown };

// Writes the record in pieces as the game takes them, asking between pieces whether the game is still
// there and whether the launcher is closing.
Handed hand_over(platform::ChildProcess& game, std::string_view record, const std::atomic<bool>& shutdown) {
  auto rest = std::as_bytes(std::span(record));
  while (!rest.empty()) {
    const auto written = platform::write_to_stdin(game, rest, game_poll_interval);
    if (!written) return Handed::refused;
    rest = rest.subspan(*written);
    if (rest.empty()) break;
    const auto exited = platform::has_exited(game);
    if (!exited) return Handed::status_unknown;
    if (*exited) return Handed::refused;
    if (shutdown.load()) return Handed::shutdown;
  }
  return Handed::whole;
}

}  // namespace

std::expected<void, std::string> serialize_launcher_session(const LauncherSession& record, std::string& out) {
  constexpr std::size_t frame = 64;  // {"login":…,"character_id":<20 digits>}
  const std::size_t start = out.size();
  out.reserve(start + saved_login_json_bound(record.login) + frame);
  out += "{\"login\":";
  if (auto login = serialize_saved_login(record.login, out); !login) {
    out.resize(start);
    return login;
  }
  out += ",\"character_id\":";
  out += std::to_string(record.character_id);
  out += '}';
  return {};
}

std::expected<GameEnd, std::string> run_game(const std::filesystem::path& game_path, SecretText& record,
                                             const std::atomic<bool>& shutdown) {
  // A root, or a bare name, has no folder to run the game in.
  if (!game_path.has_relative_path() || game_path.parent_path().empty()) {
    return std::unexpected("Invalid game path");
  }
  auto started = platform::start_process(
      {game_path, {std::string(launcher_session_argument)}, game_path.parent_path()});
  if (!started) return std::unexpected("Could not launch the game");
  // Every way out of here releases the child, which closes the launcher's handles but leaves the game
  // running.
  platform::ChildProcess game = std::move(*started);
  if (game.stdin_pipe < 0) return std::unexpected("Missing login pipe");

  const Handed handed = hand_over(game, record.text, shutdown);
  wipe(record.text);
  platform::close_stdin(game);
  switch (handed) {
    case Handed::whole: break;
    case Handed::status_unknown: return std::unexpected("Could not check game status");
    case Handed::refused:
      (void)platform::terminate_process(game);
      return std::unexpected("Could not pass login to the game");
    case Handed::shutdown:
      (void)platform::terminate_process(game);  // it has only part of the record
      return GameEnd::shutdown;
  }

  for (;;) {
    const auto exited = platform::has_exited(game);
    if (!exited) return std::unexpected("Could not check game status");
    if (*exited) return GameEnd::exited;
    if (shutdown.load()) return GameEnd::shutdown;
    std::this_thread::sleep_for(game_poll_interval);
  }
}

}  // namespace accounts
