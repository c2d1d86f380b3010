// The key-file stand-in is POSIX's; Windows' own protection is tested in data_protection_win_test.cpp.
#ifndef _WIN32
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temporary_folder.h"

namespace platform {
namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(DataProtection, RoundTripUnderAPrivateKeyMadeOnFirstUse) {
    TemporaryFolder home;
    std::filesystem::path key = home.path / "keys" / "login-key";
    auto blob = protect_with_key_file(bytes_of("secret refresh token"), key);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(mode_of(key), 0600);
    EXPECT_EQ(mode_of(key.parent_path()), 0700);
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    std::string text(blob->begin(), blob->end());
    EXPECT_EQ(text.find("secret"), std::string::npos);

    auto plain = restore_with_key_file(*blob, key);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "secret refresh token");
    // A fresh nonce each time: the same input never gives the same bytes twice.
    EXPECT_NE(*protect_with_key_file(bytes_of("secret refresh token"), key), *blob);
}

TEST(DataProtection, AnyChangedByteOrAnotherKeyFailsToRestore) {
    TemporaryFolder home;
    std::filesystem::path key = home.path / "keys" / "login-key";
    auto blob = protect_with_key_file(bytes_of("0123456789"), key);
    ASSERT_TRUE(blob);
    for (std::size_t i = 0; i < blob->size(); ++i) {
        ProtectedBytes changed = *blob;
        changed[i] ^= 0x80;
        EXPECT_FALSE(restore_with_key_file(changed, key)) << "byte " << i;
    }
    ProtectedBytes shortened(blob->begin(), blob->end() - 1);
    EXPECT_FALSE(restore_with_key_file(shortened, key));
    EXPECT_FALSE(restore_with_key_file({}, key));

    std::filesystem::path other_key = home.path / "other" / "login-key";
    ASSERT_TRUE(protect_with_key_file(bytes_of("x"), other_key));
    EXPECT_FALSE(restore_with_key_file(*blob, other_key));
}

TEST(DataProtection, RestoringWithoutAKeyFailsAndMakesNone) {
    TemporaryFolder home;
    std::filesystem::path key = home.path / "keys" / "login-key";
    std::filesystem::create_directories(key.parent_path());
    EXPECT_FALSE(restore_with_key_file(ProtectedBytes(64, 0), key));
    EXPECT_FALSE(std::filesystem::exists(key));
}

TEST(DataProtection, KeyReadableByOthersIsRefused) {
    TemporaryFolder home;
    std::filesystem::path key = home.path / "keys" / "login-key";
    auto blob = protect_with_key_file(bytes_of("x"), key);
    ASSERT_TRUE(blob);
    ::chmod(key.c_str(), 0644);
    EXPECT_FALSE(restore_with_key_file(*blob, key));
    EXPECT_FALSE(protect_with_key_file(bytes_of("x"), key));
}

TEST(DataProtection, UserKeyLivesBelowTheHomeFolderOutsideTheDataFolder) {
    auto key = user_key_file();
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(key->is_absolute());
    EXPECT_EQ(key->parent_path().filename(), "quillmere");
    EXPECT_EQ(key->parent_path().parent_path().filename(), "share");
    auto blob = protect_for_user(bytes_of("for this user"));
    ASSERT_TRUE(blob) << blob.error();
    auto plain = restore_for_user(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "for this user");
}

}  // namespace
}  // namespace platform
#endif
