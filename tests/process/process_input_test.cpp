// What both systems' process layers share: bounded writes to the child's input, and a relative program
// found from the launcher's folder.
#include "platform/process.h"

#include "fake_game.h"
#include "game_process_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using fake_game::bytes_of;
using fake_game::wait_until_exited;

struct ChildInput : GameProcess {};

TEST_F(ChildInput, WritesTakeWhatFitsAndNeverWaitLongerThanAsked) {
  fake_game::set("QUILLMERE_FAKE_GAME_IGNORE_INPUT", "1");
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(fake_game::wait_for_report(report));
  const std::string record(1 << 20, 'x');
  std::size_t taken = 0;
  for (;;) {
    const auto written = platform::write_to_stdin(*child, bytes_of(record), 50ms);
    ASSERT_TRUE(written) << written.error();
    if (*written == 0) break;
    taken += *written;
    ASSERT_LT(taken, record.size());
  }
  EXPECT_GT(taken, 0u);  // the pipe's own room, then nothing: the game does not read
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::write_to_stdin(*child, bytes_of(record), 100ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  fake_game::release(marker);
  EXPECT_TRUE(wait_until_exited(*child));
  EXPECT_FALSE(platform::write_to_stdin(*child, bytes_of(record), 100ms));  // its reader is gone
}

TEST_F(ChildInput, ARelativeProgramIsFoundFromTheLaunchersFolder) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", "");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path);
  auto child = platform::start_process({"game/Quillmere.exe", {"--launcher-session"}, game.parent_path()});
  std::filesystem::current_path(here);
  ASSERT_TRUE(child) << child.error();
  platform::close_stdin(*child);
  EXPECT_TRUE(fake_game::wait_for_report(report));
  EXPECT_TRUE(wait_until_exited(*child));
}

}  // namespace
