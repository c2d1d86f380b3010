// The session lock on Windows: any other open handle of the `.playing` file (the running game's) refuses it.
#include "accounts/remembered.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "temporary_folder.h"

namespace accounts {
namespace {

const std::string issuer = "https://127.0.0.1:8443/auth/realms/quillmere-game";

TEST(WindowsSessionLock, AGameHoldingThePlayingFileRefusesItUntilItLetsGo) {
    LocalAppData base;
    auto first = open_session_lock(issuer);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    std::filesystem::path lock_path =
        std::filesystem::path(login_file_path("quillmere-launcher", issuer)).replace_extension("playing");
    (*first)->close();

    // What the game does: the file opened for writing with no sharing.
    HANDLE game = CreateFileW(lock_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    auto refused = open_session_lock(issuer);
    CloseHandle(game);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(*refused);  // held: no lock, and no error
    auto again = open_session_lock(issuer);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace accounts
