/*
 * Exercises the lock-file functions on real files in a scratch folder made for each test.
 * open_lock_file has three answers: an error, an empty optional when someone else holds the lock,
 * or a LockFile that keeps the lock until it is closed or destroyed. is_lock_held asks about a
 * lock without keeping it. The conflict cases open the same file twice within this process, so two
 * handles of one process have to exclude each other. What counts as an unopenable file is checked
 * separately for each system, and inheritance by a child on POSIX only.
 */
#include "platform/lock_file.h"

#include "../support/temp_folder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program; the child-process test passes it on so
// that sleep gets this process's environment.
extern char** environ;
#endif

namespace {

// An error and a lock held elsewhere both give false here.
bool taken(const std::expected<std::optional<platform::LockFile>, std::string>& lock) { return lock && *lock; }
// The call worked but brought no lock. The expected is tested first because *lock may not be read
// when it holds an error.
bool held_elsewhere(const std::expected<std::optional<platform::LockFile>, std::string>& lock) {
    return lock && !*lock;
}

TEST(LockFile, ASecondOpenIsToldTheLockIsHeldElsewhere) {
    TempFolder folder;
    auto first = platform::open_lock_file(folder / "launcher.lock");
    // error() may only be read when there is no value, and taken() also fails on an empty
    // optional, so the message has to choose.
    ASSERT_TRUE(taken(first)) << (first ? "held elsewhere" : first.error());
    EXPECT_TRUE(held_elsewhere(platform::open_lock_file(folder / "launcher.lock")));
    EXPECT_EQ(platform::is_lock_held(folder / "launcher.lock"), true);
}

TEST(LockFile, ReleasingTheHandleLetsTheNextOpenSucceed) {
    TempFolder folder;
    {
        // The inner scope ends the handle's life: the release under test is the destructor, not
        // close().
        auto first = platform::open_lock_file(folder / "launcher.lock");
        ASSERT_TRUE(taken(first));
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "launcher.lock"));
    EXPECT_EQ(platform::is_lock_held(folder / "launcher.lock"), false);
    auto moved = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(taken(moved));
    // The two stars pass through the expected and the optional to the LockFile itself. After the
    // move the optional still has a value, but its LockFile must report that it holds nothing.
    platform::LockFile holder = std::move(**moved);
    EXPECT_TRUE(holder.is_held());
    EXPECT_FALSE((*moved)->is_held());
    // The lock must survive the move without a gap, so a fresh open is refused until
    // holder.close().
    EXPECT_TRUE(held_elsewhere(platform::open_lock_file(folder / "launcher.lock")));
    holder.close();
    EXPECT_FALSE(holder.is_held());
    EXPECT_TRUE(taken(platform::open_lock_file(folder / "launcher.lock")));
}

TEST(LockFile, AnExistingFileIsNeitherTruncatedNorWritten) {
    TempFolder folder;
    write_text(folder / "launcher.lock", "left from before");
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(taken(lock));
    (*lock)->close();
    EXPECT_EQ(read_text(folder / "launcher.lock"), "left from before");
}

TEST(LockFile, TestingALockNeitherCreatesNorKeepsIt) {
    TempFolder folder;
    EXPECT_EQ(platform::is_lock_held(folder / "game.playing"), false);
    EXPECT_FALSE(std::filesystem::exists(folder / "game.playing"));
    write_text(folder / "game.playing", "");
    EXPECT_EQ(platform::is_lock_held(folder / "game.playing"), false);
    // Succeeds only if the probe above gave back whatever it took.
    EXPECT_TRUE(taken(platform::open_lock_file(folder / "game.playing")));
}

// Only a lock held by someone else means "held"; every other failure carries the system's text, so a
// caller can tell a running holder from a lock file that is unusable.
#ifdef _WIN32
TEST(LockFile, AFileThatCannotBeOpenedIsAnErrorNotAHolder) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "a folder.lock");
    for (const auto& path : {folder / "missing" / "launcher.lock", folder / "a folder.lock"}) {
        SCOPED_TRACE(path.string());
        auto lock = platform::open_lock_file(path);
        // This looks at the expected alone. A lock held elsewhere is a value with an empty
        // optional, so it would fail here.
        ASSERT_FALSE(lock);
        EXPECT_FALSE(lock.error().empty());
    }
    EXPECT_EQ(platform::is_lock_held(folder / "missing" / "launcher.lock"), false);  // nothing there to hold
}
#else
TEST(LockFile, AFileThatCannotBeOpenedIsAnErrorNotAHolder) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "a folder.lock");
    ::mkfifo((folder / "a pipe.lock").c_str(), 0600);
    const struct {
        const char* name;
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {"missing folder", folder / "missing" / "launcher.lock", "No such file or directory"},
        {"a folder in its place", folder / "a folder.lock", "Is a directory"},
        {"a pipe in its place", folder / "a pipe.lock", "No such device or address"},  // and no waiting on it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = platform::open_lock_file(c.path);
        ASSERT_FALSE(lock);
        // The texts belong to ENOENT, EISDIR and ENXIO. The last is what a non-blocking,
        // write-only open of a pipe gives when nobody reads it; a blocking one would hang the
        // test.
        EXPECT_EQ(lock.error(), c.error);
    }
    EXPECT_EQ(platform::is_lock_held(folder / "missing" / "launcher.lock"), false);  // nothing there to hold

    // A file the tester may not open at all is an error for the test too (root may open anything).
    write_text(folder / "private.lock", "");
    ::chmod((folder / "private.lock").c_str(), 0);
    if (::geteuid() != 0) {
        auto tested = platform::is_lock_held(folder / "private.lock");
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error(), "Permission denied");
        EXPECT_FALSE(platform::open_lock_file(folder / "private.lock"));
    }
}
#endif

#ifndef _WIN32
// A child started while the lock is held must not keep it after the holder lets go.
TEST(LockFile, AChildProcessDoesNotInheritTheLock) {
    TempFolder folder;
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(taken(lock));
    pid_t child = 0;
    // posix_spawn wants pointers to writable characters, hence arrays instead of literals; the
    // null pointer ends the list.
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* arguments[] = {program, seconds, nullptr};
    // Without file actions the child gets a copy of each descriptor that lacks close-on-exec. An
    // inheritable lock descriptor would live on in sleep after close() below.
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
    (*lock)->close();
    // Asked while the child still runs, since its end would release an inherited lock too and hide
    // the leak.
    auto held_after_release = platform::is_lock_held(folder / "launcher.lock");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(held_after_release, false);
}
#endif

}  // namespace
