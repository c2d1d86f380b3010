/*
 * Starts a Node child with its standard input and output on pipes and turns its output lines into
 * a growing list of events. A reader thread appends to that list under the mutex and signals each
 * arrival; the test's thread writes commands and waits on the same list for the answers. start()
 * hands out a peer only after the child has reported its port. The list is never trimmed, so a
 * position in it stays valid and marks which events are newer than a command.
 */
#pragma once
// Runs the fake game service (tests/peers/game_service/server.mjs) for a test: collects the JSON events
// it prints, sends it commands on its standard input, and ends it (by its own pid) when the value goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class GameServicePeer {
 public:
  static std::expected<std::unique_ptr<GameServicePeer>, std::string> start(std::vector<std::string> arguments = {}) {
    int input[2], output[2];
    // Close-on-exec keeps the child from inheriting the test's ends: with its own copy of the
    // writing end it would never see its input end. The copies made on 0 and 1 below lose the flag
    // and stay open.
    if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    std::vector<std::string> words = {"node", std::string(QUILLMERE_PEERS_DIR) + "/game_service/server.mjs"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    auto peer = std::unique_ptr<GameServicePeer>(new GameServicePeer);
    const int error = posix_spawnp(&peer->pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      ::close(input[1]);
      ::close(output[0]);
      peer->pid_ = -1;
      return std::unexpected(std::string("spawn failed: ") + std::strerror(error));
    }
    peer->commands_ = input[1];
    // The thread owns the reading end and closes it. The raw pointer stays good when the
    // unique_ptr moves, as the peer itself stays on the heap.
    peer->reader_ = std::thread([p = peer.get(), fd = output[0]] { p->read_events(fd); });
    const auto listening = peer->wait_for([](const nlohmann::json& e) { return e.value("event", "") == "listening"; });
    if (!listening) return std::unexpected("the fake game service did not start");
    peer->port = (*listening)["port"].get<int>();
    return peer;
  }

  ~GameServicePeer() {
    if (commands_ >= 0) ::close(commands_);  // it exits when its input ends
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Comes last: the read ends once the child is gone and its end of the pipe is closed.
    if (reader_.joinable()) reader_.join();
  }

  // Sends one command and waits for its answer.
  bool command(const nlohmann::json& command) {
    std::size_t before;
    {
      std::lock_guard lock(mutex_);
      // Taken before the write, so that neither an earlier command's answer is matched nor a quick
      // one missed: with 3 events held, the search starts at index 3.
      before = events_.size();
    }
    const std::string line = command.dump() + "\n";
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    // An "error" event counts as an answer too, so true means answered, not carried out.
    return wait_for([](const nlohmann::json& e) { return e.value("event", "") == "done" || e.value("event", "") == "error"; }, before)
        .has_value();
  }

  // The first event from `from` on that matches, waiting for it (generously) if needed.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match, std::size_t from = 0,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    // `match` runs with the mutex held and must not call back into this object, which would
    // deadlock.
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t count(const std::function<bool(const nlohmann::json&)>& match) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), match));
  }

  int port = 0;

 private:
  GameServicePeer() = default;

  void read_events(int fd) {
    // Holds the unfinished line between reads: a read may end at {"event":"do and the next bring
    // ne"} with its newline.
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        auto event = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        if (event.is_discarded()) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Wakes waiters whose event can no longer come, so they return empty instead of sitting out
    // their limit.
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;
};

}  // namespace testing_support
