#include "platform/data_folders.h"

#include "../support/scoped_environment.h"
#include "../support/temp_folder.h"

#include <gtest/gtest.h>
// The private folder below the temporary folder is POSIX's; Windows' own cases are in data_folders_win_test.cpp.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::filesystem::path private_folder_below(const std::filesystem::path& temporary) {
    return temporary / ("quillmere-" + std::to_string(::getuid()));
}

TEST(DataFolders, LocalAppDataNamesTheFolderAsItStands) {
    ScopedEnvironment local("LOCALAPPDATA", "relative/../folder ");
    EXPECT_EQ(platform::local_app_data(), std::filesystem::path("relative/../folder "));
    EXPECT_TRUE(platform::prepare_local_app_data());
    EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST(DataFolders, WithoutLocalAppDataAPrivateFolderBelowTheTemporaryFolderServes) {
    TempFolder temporary;
    ScopedEnvironment tmpdir("TMPDIR", temporary.path.c_str());
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnvironment local("LOCALAPPDATA", value);
        EXPECT_EQ(platform::local_app_data(), private_folder_below(temporary.path));
    }
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    ASSERT_TRUE(platform::prepare_local_app_data());
    struct stat status {};
    ASSERT_EQ(::lstat(private_folder_below(temporary.path).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(platform::prepare_local_app_data());
}

TEST(DataFolders, APrivateFolderOpenToOthersIsClosed) {
    TempFolder temporary;
    ScopedEnvironment tmpdir("TMPDIR", temporary.path.c_str());
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    std::filesystem::path folder = private_folder_below(temporary.path);
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_TRUE(platform::prepare_local_app_data());
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(DataFolders, ALinkOrAFileInPlaceOfThePrivateFolderIsRefused) {
    TempFolder temporary;
    ScopedEnvironment tmpdir("TMPDIR", temporary.path.c_str());
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    std::filesystem::path folder = private_folder_below(temporary.path);
    std::filesystem::create_directory(temporary / "elsewhere");
    std::filesystem::create_directory_symlink(temporary / "elsewhere", folder);
    EXPECT_FALSE(platform::prepare_local_app_data());
    std::filesystem::remove(folder);
    write_text(folder, "");
    EXPECT_FALSE(platform::prepare_local_app_data());
}

TEST(DataFolders, APrivateFolderOwnedByAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    TempFolder temporary;
    ScopedEnvironment tmpdir("TMPDIR", temporary.path.c_str());
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    std::filesystem::path folder = private_folder_below(temporary.path);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform::prepare_local_app_data());
}

}  // namespace
#endif
