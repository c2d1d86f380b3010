#include "platform/lock_file.h"

#include "../support/temp_folder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace {

TEST(LockFile, ASecondOpenFailsWhileTheFirstIsHeld) {
    TempFolder folder;
    auto first = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(first) << first.error();
    auto second = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().empty());
    EXPECT_TRUE(platform::is_lock_held(folder / "launcher.lock"));
}

TEST(LockFile, ReleasingTheHandleLetsTheNextOpenSucceed) {
    TempFolder folder;
    {
        auto first = platform::open_lock_file(folder / "launcher.lock");
        ASSERT_TRUE(first);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "launcher.lock"));
    EXPECT_FALSE(platform::is_lock_held(folder / "launcher.lock"));
    auto moved = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(moved);
    platform::LockFile holder = std::move(*moved);
    EXPECT_TRUE(holder.is_held());
    EXPECT_FALSE(platform::open_lock_file(folder / "launcher.lock"));
    holder.close();
    EXPECT_TRUE(platform::open_lock_file(folder / "launcher.lock"));
}

TEST(LockFile, AnExistingFileIsNeitherTruncatedNorWritten) {
    TempFolder folder;
    write_text(folder / "launcher.lock", "left from before");
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(lock);
    lock->close();
    EXPECT_EQ(read_text(folder / "launcher.lock"), "left from before");
}

TEST(LockFile, TestingALockNeitherCreatesNorKeepsIt) {
    TempFolder folder;
    EXPECT_FALSE(platform::is_lock_held(folder / "game.playing"));
    EXPECT_FALSE(std::filesystem::exists(folder / "game.playing"));
    write_text(folder / "game.playing", "");
    EXPECT_FALSE(platform::is_lock_held(folder / "game.playing"));
    EXPECT_TRUE(platform::open_lock_file(folder / "game.playing"));
}

TEST(LockFile, OpeningInAMissingFolderFails) {
    TempFolder folder;
    EXPECT_FALSE(platform::open_lock_file(folder / "missing" / "launcher.lock"));
}

#ifndef _WIN32
// A child started while the lock is held must not keep it after the holder lets go.
TEST(LockFile, AChildProcessDoesNotInheritTheLock) {
    TempFolder folder;
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(lock);
    pid_t child = 0;
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* arguments[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
    lock->close();
    bool held_after_release = platform::is_lock_held(folder / "launcher.lock");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(held_after_release);
}
#endif

}  // namespace
