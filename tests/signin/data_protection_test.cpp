// The key-file stand-in is POSIX's; Windows' own protection is tested in data_protection_win_test.cpp.
#ifndef _WIN32
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <unistd.h>

#include "temporary_folder.h"

namespace platform {
namespace {

// A view, not a copy: the text must outlive the span. The tests pass string literals, which do.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Keeps the permission bits and drops the file type, so the result compares directly with 0600.
// The struct starts zeroed, so a failed stat reads as 0 and matches neither expected mode. Links
// are followed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(DataProtection, RoundTripUnderAPrivateKeyMadeOnFirstUse) {
    TemporaryFolder home;
    std::filesystem::path key = home.path / "keys" / "login-key";
    // Neither the folder nor the key exists yet; this call has to make both, each private to the
    // user.
    auto blob = protect_with_key_file(bytes_of("secret refresh token"), key);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(mode_of(key), 0600);
    EXPECT_EQ(mode_of(key.parent_path()), 0700);
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    std::string text(blob->begin(), blob->end());
    // The blob must not carry its input in readable form.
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
        // A new copy each round, so exactly one byte differs from the good blob. Flipping its top
        // bit turns 0x41 into 0xC1, for instance. Going over the whole length means no part of the
        // blob may escape the integrity check, wherever it lies.
        ProtectedBytes changed = *blob;
        changed[i] ^= 0x80;
        EXPECT_FALSE(restore_with_key_file(changed, key)) << "byte " << i;
    }
    ProtectedBytes shortened(blob->begin(), blob->end() - 1);
    EXPECT_FALSE(restore_with_key_file(shortened, key));
    // Empty input must be an ordinary failure as well, although it is too short to hold anything.
    EXPECT_FALSE(restore_with_key_file({}, key));

    std::filesystem::path other_key = home.path / "other" / "login-key";
    // Protecting something first creates the second key, so the restore below fails because the
    // key is different and not because it is absent.
    ASSERT_TRUE(protect_with_key_file(bytes_of("x"), other_key));
    EXPECT_FALSE(restore_with_key_file(*blob, other_key));
}

TEST(DataProtection, RestoringWithoutAKeyFailsAndMakesNone) {
    TemporaryFolder home;
    std::filesystem::path key = home.path / "keys" / "login-key";
    // With the folder in place, the key file is all that is missing. A key made while restoring
    // could not open anything protected earlier.
    std::filesystem::create_directories(key.parent_path());
    EXPECT_FALSE(restore_with_key_file(ProtectedBytes(64, 0), key));
    EXPECT_FALSE(std::filesystem::exists(key));
}

// A key file others could read or have put there is treated as given away: it is named in the log with
// what is wrong, taken away (what it protected is lost), and the next protection makes a fresh private
// key, so the player is never locked out of remembering a login.
TEST(DataProtection, AnUnsafeKeyFileIsReplacedByAFreshKey) {
    struct Case {
        const char* name;
        const char* why;
        // Turns the good key at `key` into the bad state of its row. `elsewhere` is a free path
        // outside the key folder, used by the link row.
        std::function<void(const std::filesystem::path& key, const std::filesystem::path& elsewhere)> spoil;
    };
    const Case cases[] = {
        {"readable by others", "is open to other users",
         [](const auto& key, const auto&) { ::chmod(key.c_str(), 0644); }},
        {"a link", "is a symbolic link",
         [](const auto& key, const auto& elsewhere) {
             // The link leads to a full copy of the right key, so the contents give no cause for
             // refusal; being a link has to be enough.
             std::filesystem::copy_file(key, elsewhere);
             std::filesystem::remove(key);
             std::filesystem::create_symlink(elsewhere, key);
         }},
        {"another user's", "belongs to another user",
         [](const auto& key, const auto&) { (void)!::chown(key.c_str(), 65534, 65534); }},
        {"a folder", "is not a regular file",
         [](const auto& key, const auto&) {
             std::filesystem::remove(key);
             // The entry inside keeps the folder from being empty, so removing it as if it were a
             // single file would fail.
             std::filesystem::create_directories(key / "inside");
         }},
        {"a pipe", "is not a regular file",
         [](const auto& key, const auto&) {
             // A plain read-only open of a pipe without a writer blocks, so code that opened the
             // key that way would hang here.
             std::filesystem::remove(key);
             ::mkfifo(key.c_str(), 0600);
         }},
        {"of the wrong size", "is not a key (wrong size)",
         [](const auto& key, const auto&) { std::filesystem::resize_file(key, 16); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is recognised by its text. Renamed only in the table, it would run for ordinary
        // users too, where chown fails and the key stays good.
        if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root can give it away
        // Either call may be the first to meet the bad key, and both orders must end the same way.
        // The home folder is new each round because the round before has already replaced its key.
        for (bool restoring_first : {true, false}) {
            TemporaryFolder home;
            std::filesystem::path key = home.path / "keys" / "login-key";
            std::filesystem::path elsewhere = home.path / "elsewhere-key";
            auto blob = protect_with_key_file(bytes_of("remembered"), key);
            ASSERT_TRUE(blob);
            c.spoil(key, elsewhere);

            // The capture spans both calls, since the order decides which of them finds the bad
            // key and logs it.
            testing::internal::CaptureStderr();
            if (restoring_first) EXPECT_FALSE(restore_with_key_file(*blob, key));  // what it protected is lost
            auto fresh = protect_with_key_file(bytes_of("after"), key);
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(fresh) << fresh.error();
            // For the link row the log must contain "Login key", the key's path and "is a symbolic
            // link", in that order.
            EXPECT_NE(log.find("Login key " + key.string() + " " + c.why), std::string::npos) << log;

            // symlink_status does not follow links, so a link left in place would fail here even
            // if it led to a regular file.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(key)));
            EXPECT_EQ(mode_of(key), 0600);
            // Still failing now shows that the key was really replaced. A key merely repaired, say
            // by resetting its mode, would open the old blob.
            EXPECT_FALSE(restore_with_key_file(*blob, key));
            auto plain = restore_with_key_file(*fresh, key);
            ASSERT_TRUE(plain);
            EXPECT_EQ(std::string(plain->begin(), plain->end()), "after");
            // Present in the link row alone. 32 bytes means the link's target was not cut short
            // when the link was replaced.
            if (std::filesystem::exists(elsewhere)) EXPECT_EQ(std::filesystem::file_size(elsewhere), 32u);
        }
    }
}

TEST(DataProtection, UserKeyLivesBelowTheHomeFolderOutsideTheDataFolder) {
    // No scratch folder here: protect_for_user and restore_for_user take no path, so the code
    // under test picks the key's place itself.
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
