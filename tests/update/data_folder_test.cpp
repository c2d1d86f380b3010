// The data folder's POSIX fallbacks; Windows' are tested in tests/platform/data_folders_win_test.cpp.
#ifndef _WIN32
#include "update/data_folder.h"

#include "../support/scoped_environment.h"
#include "../support/temp_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// When LOCALAPPDATA is set, only QuillmereLauncher/live is appended to it.
TEST(DataFolder, LiesBelowLocalAppData) {
    ScopedEnvironment local("LOCALAPPDATA", "/home/player/.local/share");
    EXPECT_EQ(launcher::data_folder(), std::filesystem::path("/home/player/.local/share/QuillmereLauncher/live"));
}

// Without LOCALAPPDATA and XDG_DATA_HOME the path is built from HOME, giving
// /home/player/.local/share as the base. All three are set here so that the values of the machine
// running the test cannot decide the result.
TEST(DataFolder, WithoutLocalAppDataLiesInTheUsersDataHome) {
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    ScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
    ScopedEnvironment home("HOME", "/home/player");
    std::filesystem::path folder = launcher::data_folder();
    EXPECT_EQ(folder, std::filesystem::path("/home/player/.local/share/QuillmereLauncher/live"));
}

}  // namespace
#endif
