#include "accounts/launcher.h"

#include <chrono>
#include <span>
#include <thread>

#include "platform/process.h"

namespace accounts {

std::expected<void, std::string> serialize_launcher_session(const LauncherSession& record, std::string& out) {
  out += "{\"login\":";
  if (auto login = serialize_saved_login(record.login, out); !login) return login;
  out += ",\"character_id\":";
  out += std::to_string(record.character_id);
  out += '}';
  return {};
}

std::expected<GameEnd, std::string> run_game(const std::filesystem::path& game_path, std::string_view record,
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

  if (!platform::write_to_stdin(game, std::as_bytes(std::span(record)))) {
    platform::close_stdin(game);
    (void)platform::terminate_process(game);
    return std::unexpected("Could not pass login to the game");
  }
  platform::close_stdin(game);

  for (;;) {
    const auto exited = platform::has_exited(game);
    if (!exited) return std::unexpected("Could not check game status");
    if (*exited) return GameEnd::exited;
    if (shutdown.load()) return GameEnd::shutdown;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace accounts
