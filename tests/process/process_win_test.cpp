// The game hand-off's process seam on Windows, with the Windows build of the fake game.
#include "platform/lock_file.h"
#include "platform/process.h"

#include "fake_game.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using namespace std::chrono_literals;
using fake_game::bytes_of;
using fake_game::wait_until_exited;

// Each test gets its own folder with the fake game installed. The exit marker is set for all of
// them, so the game stays up until a test releases the marker or terminates it.
struct Game : ::testing::Test {
  TempFolder folder;
  // Members are initialised in the order they are declared, so folder must stay above this line
  // and the two paths below.
  std::filesystem::path game = fake_game::install(folder.path);
  std::filesystem::path report = folder / "report.json";
  std::filesystem::path marker = folder / "exit-now";

  // Settings are not part of the fixture object, so they are cleared before and after each test. A
  // test adds its own before start_process.
  void SetUp() override {
    fake_game::clear_settings();
    fake_game::set("QUILLMERE_FAKE_GAME_REPORT", report.string());
    fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  }
  void TearDown() override { fake_game::clear_settings(); }

  platform::ProcessLaunch launch() const { return {game, {"--launcher-session"}, game.parent_path()}; }
};

TEST_F(Game, StartsWithOneArgumentInItsFolderReadingThePipeWithOutputOnTheNullDevice) {
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  const std::string record = R"({"login":{"refresh_token":"a \"quoted\" value"},"character_id":7})";
  ASSERT_TRUE(fake_game::write_input(*child, record));
  // Closing the write end is what gives the game the end of its input, so that the report can hold
  // the whole record.
  platform::close_stdin(*child);
  auto seen = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["arguments"], nlohmann::json::array({"--launcher-session"}));
  // Compares the folders themselves, because Windows can spell one folder in several ways, such as
  // with a short name.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path((*seen)["working_folder"].get<std::string>()),
                                          game.parent_path()));
  EXPECT_EQ(fake_game::from_hex((*seen)["input_hex"]), record);
  EXPECT_EQ((*seen)["stdout"], "NUL");
  EXPECT_EQ((*seen)["stderr"], "NUL");
  EXPECT_FALSE(*platform::has_exited(*child));
  fake_game::release(marker);
  EXPECT_TRUE(wait_until_exited(*child));
}

TEST_F(Game, AnArgumentWithSpacesAndQuotesArrivesWhole) {
  // A Windows process receives one command line, so the argument has to be quoted in a way the
  // game splits back into one. The final backslash is the hard part: put undoubled before a
  // closing quote, it would escape that quote.
  const std::string argument = R"(two words "quoted" trailing\)";
  auto child = platform::start_process({game, {argument}, game.parent_path()});
  ASSERT_TRUE(child) << child.error();
  platform::close_stdin(*child);
  auto seen = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["arguments"], nlohmann::json::array({argument}));
  fake_game::release(marker);
  EXPECT_TRUE(wait_until_exited(*child));
}

// The game holds its session lock; the launcher's own handles, even an inheritable one, stay its own.
TEST_F(Game, TheGameHoldsItsSessionLockAndInheritsNoOtherHandle) {
  const auto session_lock = folder / "login.playing";
  const auto launcher_lock = folder / "launcher.lock";
  fake_game::set("QUILLMERE_FAKE_GAME_LOCK", session_lock.string());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Share mode 0 refuses other opens for as long as a copy of this handle exists, and the
  // attributes above allow a child to inherit one.
  HANDLE held = CreateFileW(launcher_lock.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  platform::close_stdin(*child);
  auto seen = fake_game::wait_for_report(report);
  // Closed after the game has reported and before the assertions. From here on, only a copy inside
  // the game could keep launcher.lock held, which the check below would notice.
  CloseHandle(held);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["lock"], "held");
  EXPECT_EQ(platform::is_lock_held(session_lock), true);
  auto second = platform::open_lock_file(session_lock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);  // held by the game: no lock, and no error
  EXPECT_EQ(platform::is_lock_held(launcher_lock), false);

  fake_game::release(marker);
  ASSERT_TRUE(wait_until_exited(*child));
  // Once the game has ended, the session lock has to be free again.
  EXPECT_EQ(platform::is_lock_held(session_lock), false);
}

TEST_F(Game, AGameThatNeverEndsIsTerminated) {
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  platform::close_stdin(*child);
  // Makes sure the game is up before it is ended. The marker is never created, so it would not
  // leave by itself.
  ASSERT_TRUE(fake_game::wait_for_report(report));
  EXPECT_FALSE(*platform::has_exited(*child));
  ASSERT_TRUE(platform::terminate_process(*child));
  // Asked once and without waiting: when terminate_process returns true, the exit must already be
  // visible.
  EXPECT_TRUE(*platform::has_exited(*child));
  platform::close_process(*child);
  // Both fields must go back to -1, so that no spent handle value stays in the struct.
  EXPECT_EQ(child->process, -1);
  EXPECT_EQ(child->main_thread, -1);
}

TEST_F(Game, WritingToAGameThatClosedItsInputFails) {
  fake_game::set("QUILLMERE_FAKE_GAME_NO_INPUT", "1");
  auto child = platform::start_process(launch());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(fake_game::wait_for_report(report));
  // The report does not prove that the input is closed yet; the pause gives the game time to do
  // it.
  std::this_thread::sleep_for(200ms);
  // 1 << 20 is 1,048,576 bytes, meant to be more than the pipe can take in without a reader.
  EXPECT_FALSE(fake_game::write_input(*child, std::string(1 << 20, 'x')));
  fake_game::release(marker);
  EXPECT_TRUE(wait_until_exited(*child));
}

TEST(Process, AMissingProgramFailsWithTheSystemText) {
  TempFolder folder;
  // The working folder exists, so the missing program is the one reason to fail.
  auto child = platform::start_process({folder / "missing.exe", {}, folder.path});
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().empty());
}

}  // namespace
