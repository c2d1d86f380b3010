/*
 * Starts a Node child process with its standard input and output joined to two pipes, sends it one
 * JSON object per line and collects the JSON lines it prints. A reader thread appends what it
 * parses to a list under one mutex and signals a condition variable. The waiting calls search that
 * list, so an event that came before the wait is still found. Events are never removed, so
 * command() looks only at those added after it began. The constructor returns once the "listening"
 * event has given the port.
 */
#include "fake_game_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

FakeGameService::FakeGameService(std::vector<std::string> args) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
  // its own input, it would never see that input close.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv_strings{"node", std::string(QUILLMERE_PEERS_DIR) + "/game_service/server.mjs", "--port", "0"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn node");
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept the write end of the output pipe, the reader's read() could never report
  // end of file.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  reader_ = std::thread([this] { read_events(); });
  auto listening = wait_for_event("listening");
  if (listening.is_null()) throw std::runtime_error("the fake game service did not start");
  port_ = listening["port"].get<int>();
}

FakeGameService::~FakeGameService() {
  if (to_child_ >= 0) close(to_child_);  // the service ends when its input closes
  bool exited = false;
  // At most 100 polls of 50 ms, so about 5 seconds before the kill.
  for (int i = 0; i < 100 && !exited; ++i) {
    int status;
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) usleep(50'000);
  }
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The child's exit ends the reader's loop. The descriptor is closed only after the join, as the
  // reader uses it until then.
  if (reader_.joinable()) reader_.join();
  close(from_child_);
}

void FakeGameService::read_events() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      // A read can end in mid-line; the remainder stays in pending until its newline arrives.
      auto line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Parsing without exceptions: one thrown here would leave the thread and terminate the
      // process.
      auto event = Json::parse(line, nullptr, false);
      std::lock_guard lock(mutex_);
      events_.push_back(event.is_discarded() ? Json{{"event", "unparsed"}, {"line", line}} : event);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void FakeGameService::command(const Json& c) {
  std::size_t before;
  {
    std::lock_guard lock(mutex_);
    // Taken before the write, so a fast answer is counted and an earlier "done" is not.
    before = events_.size();
  }
  const std::string line = c.dump() + "\n";
  if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write to the fake game service");
  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    for (std::size_t i = before; i < events_.size(); ++i)
      if (events_[i]["event"] == "done" || events_[i]["event"] == "error") return true;
    return ended_;
  });
  if (!done) throw std::runtime_error("the fake game service did not answer " + c.dump());
  for (std::size_t i = before; i < events_.size(); ++i)
    if (events_[i]["event"] == "error") throw std::runtime_error("fake game service: " + events_[i].dump());
}

FakeGameService::Json FakeGameService::wait_for(const std::function<bool(const Json&)>& match,
                                                std::chrono::seconds timeout) {
  // The match runs with the mutex held, so it must not call events() or command().
  std::unique_lock lock(mutex_);
  Json found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (match(e)) {
        found = e;
        return true;
      }
    return ended_;
  });
  return found;
}

FakeGameService::Json FakeGameService::wait_for_event(const std::string& name, std::chrono::seconds timeout) {
  return wait_for([&](const Json& e) { return e["event"] == name; }, timeout);
}

std::vector<FakeGameService::Json> FakeGameService::events() {
  std::lock_guard lock(mutex_);
  return events_;
}
