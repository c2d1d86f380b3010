/*
 * Checks that LOCALAPPDATA is used unchanged, non-ASCII letters included, and that the system's
 * temporary folder stands in when it is unset.
 */
#include "platform/data_folders.h"

#include "../support/scoped_environment.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(WindowsDataFolders, LocalAppDataAsItStandsElseTheTemporaryFolder) {
    ScopedEnvironment local("LOCALAPPDATA", nullptr);
    // Set wide: a user name outside the ANSI code page arrives whole.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\\u0416\u00e9\\AppData\\Local"));
    EXPECT_EQ(platform::local_app_data(), std::filesystem::path(L"C:\\Users\\\u0416\u00e9\\AppData\\Local"));
    EXPECT_TRUE(platform::prepare_local_app_data());
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr));
    // Room for the longest path GetTempPathW returns, with its closing null; the returned length
    // leaves the null out.
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    EXPECT_EQ(platform::local_app_data(), std::filesystem::path(std::wstring(temporary, length)));
    EXPECT_TRUE(platform::prepare_local_app_data());
}

}  // namespace
