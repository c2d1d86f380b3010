/*
 * Checks the small steps that carry launcher state from one frame to the next. Each step is given
 * a Launcher and fresh data about the account or the update, and the tests look at both what it
 * returns and what it leaves in the Launcher, since the next call starts from that. The last test
 * covers the end of that state: destroying the Launcher must stop the account worker.
 */
#include "ui.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using accounts::AccountSnapshot;
using accounts::CharacterEntry;

TEST(FrameSteps, PlayEndedFiresOnceOnTheFallingEdge) {
  Launcher launcher;
  AccountSnapshot account;
  struct Step {
    bool playing;
    // An end is expected only where playing goes from true to false. The fourth step follows a
    // true one and reports it; the fifth repeats false and reports nothing.
    bool ended;
  } steps[] = {{false, false}, {true, false}, {true, false}, {false, true}, {false, false}, {true, false}};
  for (const Step& step : steps) {
    account.playing = step.playing;
    EXPECT_EQ(note_play_ended(launcher, account), step.ended);
    EXPECT_EQ(launcher.was_playing, step.playing);
  }
}

TEST(FrameSteps, SelectionIsKeptOrRepairedToTheFirstCharacter) {
  const std::vector<CharacterEntry> three = {{"Ilse", 11, 0}, {"Bram", 12, 4}, {"Oda", 13, 7}};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::vector<CharacterEntry> characters;
    std::optional<std::uint64_t> after;
  } cases[] = {
      {"characters arrive", std::nullopt, three, 11},
      {"selection still there", 13, three, 13},
      {"selection gone", 99, three, 11},
      {"list emptied", 12, {}, std::nullopt},
      {"nothing either way", std::nullopt, {}, std::nullopt},
  };
  // 99 matches none of 11, 12 and 13, so the selection falls back to the first, 11, while 13 is in
  // the list and stays.
  for (const Case& c : cases) {
    Launcher launcher;
    launcher.selected_character = c.before;
    repair_selection(launcher, c.characters);
    EXPECT_EQ(launcher.selected_character, c.after) << c.name;
  }
}

TEST(FrameSteps, PendingLaunchWaitsForTheCheckThenPlaysOrIsGivenUp) {
  UpdateCopy running;
  running.checking = true;
  UpdateCopy ready;
  ready.executable = "/data/versions/b-0123456789ab/Quillmere.exe";
  UpdateCopy failed;
  failed.failed = true;

  Launcher launcher;
  launcher.pending_launch = 12;
  EXPECT_FALSE(take_pending_launch(launcher, running));
  EXPECT_EQ(launcher.pending_launch, 12u) << "kept while the check runs";

  std::optional<accounts::Play> play = take_pending_launch(launcher, ready);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->character_id, 12u);
  EXPECT_EQ(play->game_path, *ready.executable);
  EXPECT_FALSE(launcher.pending_launch);
  EXPECT_FALSE(take_pending_launch(launcher, ready)) << "taken once";

  // Set again because the successful take above cleared it.
  launcher.pending_launch = 12;
  EXPECT_FALSE(take_pending_launch(launcher, failed));
  EXPECT_FALSE(launcher.pending_launch) << "a failed check gives the launch up";
}

TEST(FrameSteps, ReleasingTheLauncherStopsTheWorker) {
  std::shared_ptr<std::atomic<bool>> flag;
  std::weak_ptr<UpdateStatus> status;
  {
    accounts::AccountHandle handle =
        accounts::start_account_worker([](const auto&, const auto&, accounts::CommandReceiver&) {});
    // The shared flag can still be read after the launcher is gone. The status is watched through
    // a weak pointer, which does not keep it alive, so expired shows that every owner let go.
    flag = handle.shutdown;
    auto update = std::make_shared<UpdateStatus>();
    status = update;
    Launcher launcher(std::move(handle), std::move(update));
    Launcher moved = std::move(launcher);
    // Both launcher and moved are still alive here and are destroyed at the closing brace, so only
    // the move itself could have set the flag.
    EXPECT_FALSE(flag->load()) << "moving the resource keeps the worker running";
  }
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(status.expired());
}

}  // namespace
}  // namespace launcher
