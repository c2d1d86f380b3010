// The data folder's POSIX fallbacks; Windows' are tested in tests/platform/data_folders_win_test.cpp.
#ifndef _WIN32
#include "update/data_folder.h"

#include "../support/scoped_environment.h"
#include "../support/temp_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(DataFolder, LiesBelowLocalAppData) {
    ScopedEnvironment local("LOCALAPPDATA", "/home/player/.local/share");
    EXPECT_EQ(launcher::data_folder(), std::filesystem::path("/home/player/.local/share/QuillmereLauncher/live"));
}

TEST(DataFolder, WithoutLocalAppDataLiesInThisUsersFolderBelowTheTemporaryFolder) {
    TempFolder temporary;
    ScopedEnvironment tmpdir("TMPDIR", temporary.path.c_str());
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    std::filesystem::path folder = launcher::data_folder();
    EXPECT_EQ(folder, temporary / ("quillmere-" + std::to_string(::getuid())) / "QuillmereLauncher" / "live");
    EXPECT_FALSE(std::filesystem::exists(folder)) << "only computes the path";
}

}  // namespace
#endif
