// POSIX processes; the Windows cases are in process_win_test.cpp.
#ifndef _WIN32
#include "platform/process.h"

#include "fake_game.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  stat >> id >> name >> state;
  return state != "Z";
}

bool wait_until_exited(platform::ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = platform::has_exited(child);
    if (!exited) return false;
    if (*exited) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool ignores(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return true;
}

// Descriptors that this test program itself got from its parent without close-on-exec: they pass on
// to every child and are none of the process layer's doing.
nlohmann::json descriptors_passed_on_from_outside() {
  auto found = nlohmann::json::array({0, 1, 2});
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(fd);
  }
  return found;
}

struct ProcessTest : testing::Test {
  TempFolder scratch;
  std::filesystem::path game = fake_game::install(scratch.path);
  std::filesystem::path report = scratch.path / "report.json";
  std::filesystem::path marker = scratch.path / "exit-now";

  void SetUp() override {
    fake_game::clear_settings();
    fake_game::set("QUILLMERE_FAKE_GAME_REPORT", report.string());
  }
  void TearDown() override { fake_game::clear_settings(); }

  platform::ProcessLaunch launch() const { return {game, {"--launcher-session"}, game.parent_path()}; }
};

TEST_F(ProcessTest, ChildGetsItsArgumentsFolderAndExactlyTheBytesWritten) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  // Bytes that a shell or a line-based reader would mangle.
  const std::string record = std::string("{\"a\":\"$(touch x) ;|\\n\"}\0tail", 27);

  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(platform::write_to_stdin(*child, bytes_of(record)));
  platform::close_stdin(*child);

  const auto seen = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["arguments"], nlohmann::json::array({"--launcher-session"}));
  EXPECT_EQ((*seen)["working_folder"], game.parent_path().string());
  EXPECT_EQ(fake_game::from_hex((*seen)["input_hex"]), record);
  EXPECT_EQ((*seen)["stdout"], "/dev/null");
  EXPECT_EQ((*seen)["stderr"], "/dev/null");
  // Nothing of the launcher's leaks into the game: the pipe's write end above all, or the input
  // would never end.
  EXPECT_EQ((*seen)["open_descriptors"], descriptors_passed_on_from_outside());
  // The launcher ignores SIGPIPE; the game starts with its signals at their defaults.
  ASSERT_TRUE(ignores(::getpid(), SIGPIPE));
  EXPECT_FALSE(ignores(static_cast<pid_t>(child->process), SIGPIPE));
  EXPECT_FALSE(ignores(static_cast<pid_t>(child->process), SIGINT));
  EXPECT_FALSE(std::filesystem::exists(game.parent_path() / "x"));

  EXPECT_EQ(platform::has_exited(*child), false);
  fake_game::release(marker);
  EXPECT_TRUE(wait_until_exited(*child));
  EXPECT_EQ(platform::has_exited(*child), true);
}

TEST_F(ProcessTest, ExitIsSeenWhateverTheExitCode) {
  for (const char* code : {"0", "3", "255"}) {
    SCOPED_TRACE(code);
    fake_game::set("QUILLMERE_FAKE_GAME_EXIT_CODE", code);
    auto child = platform::start_process(launch());
    ASSERT_TRUE(child) << child.error();
    platform::close_stdin(*child);
    EXPECT_TRUE(wait_until_exited(*child));
  }
}

TEST_F(ProcessTest, ProgramsThatCannotRunFailToStart) {
  const auto plain_file = scratch.path / "game" / "readme.txt";
  std::ofstream(plain_file) << "not a program";
  ::chmod(plain_file.c_str(), 0644);
  const auto script_without_mode = scratch.path / "game" / "run.sh";
  std::ofstream(script_without_mode) << "#!/bin/sh\nexit 0\n";

  const struct {
    const char* name;
    platform::ProcessLaunch launch;
  } cases[] = {
      {"missing program", {scratch.path / "game" / "absent.exe", {}, scratch.path / "game"}},
      {"file without execute mode", {plain_file, {}, scratch.path / "game"}},
      {"script without execute mode", {script_without_mode, {}, scratch.path / "game"}},
      {"missing working folder", {game, {}, scratch.path / "no-such-folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = platform::start_process(c.launch);
    EXPECT_FALSE(child);
    if (child) {
      EXPECT_TRUE(wait_until_exited(*child));
    }
  }
}

TEST_F(ProcessTest, WritingToAChildThatClosedItsInputFailsWithoutSignal) {
  fake_game::set("QUILLMERE_FAKE_GAME_NO_INPUT", "1");
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(fake_game::wait_for_report(report));  // it closes its input right after

  // More than a pipe holds: the write cannot finish before the child closes its end.
  const auto written = platform::write_to_stdin(*child, bytes_of(std::string(1 << 20, 'x')));
  EXPECT_FALSE(written);

  const auto pid = static_cast<pid_t>(child->process);
  EXPECT_TRUE(platform::terminate_process(*child));
  EXPECT_EQ(platform::has_exited(*child), true);
  EXPECT_NE(::kill(pid, 0), 0);  // collected: no zombie left behind
}

TEST_F(ProcessTest, ReleasingTheChildLeavesItRunning) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  pid_t pid = -1;
  {
    auto child = platform::start_process(launch());
    ASSERT_TRUE(child) << child.error();
    pid = static_cast<pid_t>(child->process);
  }  // the pipe closes here: the game reads the end of its input
  ASSERT_TRUE(fake_game::wait_for_report(report));
  EXPECT_TRUE(alive(pid));

  fake_game::release(marker);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// A Ctrl+C in the launcher's console reaches the console's whole process group; the game must not be
// in it. A forked stand-in for the launcher gets a group of its own, starts the game, and interrupts
// its group.
TEST_F(ProcessTest, InterruptToTheLaunchersGroupDoesNotReachTheGame) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::setpgid(0, 0);
    auto child = platform::start_process(launch());
    const pid_t game = child ? static_cast<pid_t>(child->process) : -1;
    if (child) platform::close_stdin(*child);
    (void)!::write(pid_pipe[1], &game, sizeof game);
    ::kill(0, SIGINT);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  pid_t game = -1;
  ASSERT_EQ(::read(pid_pipe[0], &game, sizeof game), static_cast<ssize_t>(sizeof game));
  ::close(pid_pipe[0]);
  ASSERT_GT(game, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  ASSERT_TRUE(fake_game::wait_for_report(report));
  EXPECT_TRUE(alive(game));
  EXPECT_NE(::getsid(game), ::getsid(0));

  fake_game::release(marker);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (alive(game) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(game));
}

}  // namespace
#endif
