#include "platform/process.h"

#include "platform/child_reaper_posix.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace platform {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// A write to a pipe whose reader has gone must fail with EPIPE rather than end the launcher, and the
// launcher must be able to collect its children, so SIGCHLD may not stay ignored.
void prepare_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      std::signal(SIGCHLD, SIG_DFL);
    }
  });
}

void close_descriptor(std::intptr_t& fd) {
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    fd = -1;
  }
}

// The read end must not sit on 0, 1 or 2, or the file actions that set up those numbers would
// overwrite it before it is duplicated.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

void collect_when_it_ends(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended child stays a zombie until the launcher ends; harmless.
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process(std::exchange(other.process, -1)),
      main_thread(std::exchange(other.main_thread, -1)),
      stdin_pipe(std::exchange(other.stdin_pipe, -1)),
      exited(other.exited) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_process(*this);
    process = std::exchange(other.process, -1);
    main_thread = std::exchange(other.main_thread, -1);
    stdin_pipe = std::exchange(other.stdin_pipe, -1);
    exited = other.exited;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_process(*this); }

std::expected<ChildProcess, std::string> start_process(const ProcessLaunch& launch) {
  prepare_signals();

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  int read_end = above_standard_streams(ends[0]);
  int write_end = ends[1];
  // Only the launcher's end waits for nothing; the game reads its input as it likes.
  if (read_end < 0 || fcntl(write_end, F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    if (read_end >= 0) ::close(read_end);
    ::close(write_end);
    return std::unexpected(system_error_text(error));
  }
  // The working folder is entered before the program is looked up: a relative program is made
  // absolute from the launcher's own folder first.
  std::error_code no_folder;
  const std::filesystem::path program = std::filesystem::absolute(launch.program, no_folder);
  if (no_folder) {
    ::close(read_end);
    ::close(write_end);
    return std::unexpected(no_folder.message());
  }

  SpawnSetup setup;
  int error = posix_spawn_file_actions_init(&setup.actions);
  setup.actions_ready = error == 0;
  if (error == 0) error = posix_spawnattr_init(&setup.attributes);
  setup.attributes_ready = setup.actions_ready && error == 0;
  if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, read_end, STDIN_FILENO);
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_addchdir_np(&setup.actions, launch.working_folder.c_str());
  }
  // Nothing else of the launcher's reaches the game, also descriptors without close-on-exec (the sound
  // output's, or ones the launcher itself inherited).
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // The child starts like a fresh program: no blocked signals, every disposition at its default
  // (the launcher ignores SIGPIPE), and a session of its own.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (error == 0) {
    error = posix_spawnattr_setflags(&setup.attributes,
                                     POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<std::string> words;
  words.reserve(launch.arguments.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (error == 0) {
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  }
  ::close(read_end);
  if (error != 0) {
    ::close(write_end);
    return std::unexpected(system_error_text(error));
  }

  ChildProcess child;
  child.process = pid;
  child.stdin_pipe = write_end;
  return child;
}

std::expected<std::size_t, std::string> write_to_stdin(ChildProcess& child, std::span<const std::byte> bytes,
                                                       std::chrono::milliseconds wait) {
  if (child.stdin_pipe < 0) return std::unexpected(system_error_text(EBADF));
  if (bytes.empty()) return 0;
  pollfd room{static_cast<int>(child.stdin_pipe), POLLOUT, 0};
  int ready;
  do {
    ready = poll(&room, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(system_error_text(errno));
  if (ready == 0) return 0;
  ssize_t written;
  do {
    written = ::write(static_cast<int>(child.stdin_pipe), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EAGAIN) return 0;
  if (written < 0) return std::unexpected(system_error_text(errno));
  return static_cast<std::size_t>(written);
}

void close_stdin(ChildProcess& child) { close_descriptor(child.stdin_pipe); }

std::expected<bool, std::string> has_exited(ChildProcess& child) {
  if (child.exited) return true;
  if (child.process < 0) return std::unexpected(system_error_text(ECHILD));
  int status = 0;
  pid_t result;
  do {
    result = waitpid(static_cast<pid_t>(child.process), &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    const int error = errno;
    if (error == ECHILD) child.exited = true;  // collected elsewhere: nothing left to collect
    return std::unexpected(system_error_text(error));
  }
  if (result == 0) return false;
  child.exited = true;
  return true;
}

std::expected<void, std::string> terminate_process(ChildProcess& child) {
  if (child.exited) return {};
  if (child.process < 0) return std::unexpected(system_error_text(ECHILD));
  if (kill(static_cast<pid_t>(child.process), SIGKILL) != 0) return std::unexpected(system_error_text(errno));
  int status = 0;
  pid_t result;
  do {
    result = waitpid(static_cast<pid_t>(child.process), &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(system_error_text(errno));
  child.exited = true;
  return {};
}

void close_process(ChildProcess& child) {
  close_descriptor(child.stdin_pipe);
  if (child.process >= 0 && !child.exited) collect_when_it_ends(static_cast<pid_t>(child.process));
  child.process = -1;
  child.main_thread = -1;
}

}  // namespace platform
