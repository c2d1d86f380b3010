// POSIX processes; the Windows cases are in process_win_test.cpp.
#ifndef _WIN32
#include "platform/process.h"

#include "fake_game.h"
#include "game_process_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fake_game::bytes_of;
using fake_game::wait_until_exited;

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  stat >> id >> name >> state;
  return state != "Z";
}

bool ignores(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return true;
}

// A descriptor without close-on-exec, as the sound output's or one the test itself inherited.
struct StrayDescriptor {
  int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ~StrayDescriptor() { ::close(fd); }
};

struct ProcessTest : GameProcess {};

TEST_F(ProcessTest, ChildGetsItsArgumentsFolderAndExactlyTheBytesWritten) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  // Bytes that a shell or a line-based reader would mangle.
  const std::string record = std::string("{\"a\":\"$(touch x) ;|\\n\"}\0tail", 27);

  StrayDescriptor stray;
  ASSERT_GT(stray.fd, 2);
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(fake_game::write_input(*child, record));
  platform::close_stdin(*child);

  const auto seen = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["arguments"], nlohmann::json::array({"--launcher-session"}));
  EXPECT_EQ((*seen)["working_folder"], game.parent_path().string());
  EXPECT_EQ(fake_game::from_hex((*seen)["input_hex"]), record);
  EXPECT_EQ((*seen)["stdout"], "/dev/null");
  EXPECT_EQ((*seen)["stderr"], "/dev/null");
  // Nothing of the launcher's leaks into the game: the pipe's write end above all, or the input
  // would never end, and no descriptor left without close-on-exec either.
  EXPECT_EQ((*seen)["open_descriptors"], nlohmann::json::array({0, 1, 2}));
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
  EXPECT_FALSE(fake_game::write_input(*child, std::string(1 << 20, 'x')));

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

  // Once it ends it is collected all the same: no zombie stays behind.
  fake_game::release(marker);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

// Someone else collecting the child (here the test) leaves the launcher unable to tell: an error, and
// nothing left for the launcher to collect.
TEST_F(ProcessTest, AChildCollectedElsewhereCannotBeChecked) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  platform::close_stdin(*child);
  ASSERT_TRUE(fake_game::wait_for_report(report));
  fake_game::release(marker);
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(child->process), &status, 0), static_cast<pid_t>(child->process));
  EXPECT_FALSE(platform::has_exited(*child));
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
