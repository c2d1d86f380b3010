/*
 * Checks on POSIX which folder local_app_data chooses and how prepare_local_app_data creates it or
 * refuses it. The order is LOCALAPPDATA, an absolute XDG_DATA_HOME, HOME, the password database's
 * home, and last a folder named after the user id below TMPDIR. Each case sets the variables
 * through Environment before asking. The last step needs a user without a home, so it runs in a
 * forked child that gives up root and reports through a pipe.
 */
#include "platform/data_folders.h"

#include "../support/scoped_environment.h"
#include "../support/temp_folder.h"

#include <gtest/gtest.h>
// The home and private folders are POSIX's; Windows' own cases are in data_folders_win_test.cpp.
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An empty path means that the database has no entry for this user; the caller asserts against
// that before building expectations on it.
std::filesystem::path home_in_password_database() {
    struct passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? std::filesystem::path(entry->pw_dir) : std::filesystem::path();
}

// Every variable the choice reads, set for one case.
struct Environment {
    ScopedEnvironment local_app_data, xdg_data_home, home, tmpdir;
    Environment(const char* local, const char* xdg, const char* home_folder, const char* temporary)
        : local_app_data("LOCALAPPDATA", local), xdg_data_home("XDG_DATA_HOME", xdg), home("HOME", home_folder),
          tmpdir("TMPDIR", temporary) {}
};

// The value is taken literally: "..", the trailing space and the relative form all survive.
// Preparing it succeeds without creating anything, as the last check shows.
TEST(DataFolders, LocalAppDataNamesTheFolderAsItStands) {
    Environment environment("relative/../folder ", "/elsewhere", "/home/else", nullptr);
    EXPECT_EQ(platform::local_app_data(), std::filesystem::path("relative/../folder "));
    EXPECT_TRUE(platform::prepare_local_app_data());
    EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST(DataFolders, WithoutLocalAppDataTheUsersDataHomeServes) {
    struct Case {
        const char* local;
        const char* xdg;
        const char* home;
        std::filesystem::path expected;
    };
    // Read from the database and not from HOME, so it holds for the cases where HOME is unset or
    // empty.
    const std::filesystem::path password_home = home_in_password_database();
    ASSERT_FALSE(password_home.empty());
    for (const Case& c : std::initializer_list<Case>{
             {nullptr, "/data/home", "/home/player", "/data/home"},
             {"", "/data/home", "/home/player", "/data/home"},
             {nullptr, nullptr, "/home/player", "/home/player/.local/share"},
             {nullptr, "", "/home/player", "/home/player/.local/share"},
             {nullptr, "relative/data", "/home/player", "/home/player/.local/share"},
             {nullptr, nullptr, nullptr, password_home / ".local/share"},
             {nullptr, nullptr, "", password_home / ".local/share"},
         }) {
        // With a home to be found, TMPDIR must not matter; its odd value would show up in the
        // result if it did. An empty variable counts as unset, and a relative XDG_DATA_HOME is
        // passed over.
        Environment environment(c.local, c.xdg, c.home, "/never/used");
        EXPECT_EQ(platform::local_app_data(), c.expected)
            << (c.local ? c.local : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

TEST(DataFolders, AMissingDataHomeIsCreatedForThisUserOnly) {
    TempFolder home;
    Environment environment(nullptr, nullptr, home.path.c_str(), nullptr);
    ASSERT_TRUE(platform::prepare_local_app_data());
    // Both levels are checked, since a parent created on the way must be as private as the folder
    // itself.
    for (const char* folder : {".local", ".local/share"}) {
        struct stat status {};
        ASSERT_EQ(::lstat((home / folder).c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << folder;
        // The mask keeps the setuid, setgid and sticky bits in view, so none of them may be set
        // either.
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
    // An existing one keeps its mode.
    ASSERT_EQ(::chmod((home / ".local/share").c_str(), 0755), 0);
    ASSERT_TRUE(platform::prepare_local_app_data());
    struct stat status {};
    ASSERT_EQ(::stat((home / ".local/share").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // A file in its place is refused, and named.
    TempFolder other;
    write_text(other / "data", "");
    Environment blocked(nullptr, (other / "data").c_str(), nullptr, nullptr);
    auto prepared = platform::prepare_local_app_data();
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().find((other / "data").string()), std::string::npos) << prepared.error();
}

// What a user whom the password database does not know gets, worked out in a child process that takes
// such a user's identity (root only).
uid_t unknown_user() {
    // Walks up from 64000 to the first id without an entry. As long as the database stays the
    // same, later calls give the same id, on which the chown further down relies.
    uid_t unknown = 64000;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    return unknown;
}

// Returns "folder|uid|prepared", or the error text in the last place. The work happens in a child
// because setuid from root cannot be undone, and the changed variables stay in the child too.
std::string local_app_data_of_unknown_user(const std::filesystem::path& temporary) {
    uid_t unknown = unknown_user();
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        ::setenv("TMPDIR", temporary.c_str(), 1);
        std::string text = ::setuid(unknown) == 0 ? platform::local_app_data().string() + "|" + std::to_string(unknown)
                                                  : std::string("setuid failed");
        auto prepared = platform::prepare_local_app_data();
        text += prepared ? "|prepared" : "|" + prepared.error();
        // _exit ends the child without running the test program's exit handlers or flushing
        // buffers copied from the parent.
        if (::write(pipe_ends[1], text.data(), text.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char piece[512];
    // read returns 0 only after every write end is closed, so the parent closes its own first or
    // would wait forever. Reading comes before waitpid, so the child cannot block on a full pipe.
    for (ssize_t got; (got = ::read(pipe_ends[0], piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST(DataFolders, WithoutAnyHomeAPrivateFolderBelowTheTemporaryFolderServes) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    TempFolder temporary;
    // Like the usual /tmp: everyone may create entries, and the sticky bit protects them from
    // other users. Without it the unknown user could not create its folder here.
    ASSERT_EQ(::chmod(temporary.path.c_str(), 01777), 0);
    std::string text = local_app_data_of_unknown_user(temporary.path);
    auto bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    // Takes the text between the two bars: "/t/quillmere-64000|64000|prepared" gives "64000".
    std::string uid = text.substr(bar + 1, text.find('|', bar + 1) - bar - 1);
    std::filesystem::path folder = temporary / ("quillmere-" + uid);
    EXPECT_EQ(text, folder.string() + "|" + uid + "|prepared");
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(std::to_string(status.st_uid), uid);

    // A folder of that name planted by another user first is refused, with its name in the message.
    TempFolder again;
    ASSERT_EQ(::chmod(again.path.c_str(), 01777), 0);
    std::filesystem::path planted = again / ("quillmere-" + uid);
    // Created by the test as root, so the owner is not the user who will ask for it.
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    text = local_app_data_of_unknown_user(again.path);
    EXPECT_EQ(text, planted.string() + "|" + uid + "|" + planted.string() + ": the folder belongs to another user");

    // A link or a file in its place is refused too; the user's own folder open to others is closed.
    ASSERT_EQ(::rmdir(planted.c_str()), 0);
    // The link leads to a real folder, so the refusal shows that links are not followed.
    std::filesystem::create_directory_symlink(temporary.path, planted);
    EXPECT_EQ(local_app_data_of_unknown_user(again.path), planted.string() + "|" + uid + "|" + planted.string() + ": Not a directory");
    std::filesystem::remove(planted);
    write_text(planted, "");
    EXPECT_EQ(local_app_data_of_unknown_user(again.path), planted.string() + "|" + uid + "|" + planted.string() + ": Not a directory");
    std::filesystem::remove(planted);
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask; chmod makes it exactly 0777, so the later 0700 must come
    // from the preparation.
    ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
    ASSERT_EQ(::chown(planted.c_str(), unknown_user(), 0), 0);
    EXPECT_EQ(local_app_data_of_unknown_user(again.path), planted.string() + "|" + uid + "|prepared");
    ASSERT_EQ(::stat(planted.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

}  // namespace
#endif
