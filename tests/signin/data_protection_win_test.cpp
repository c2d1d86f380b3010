/*
 * Encrypts a short text for the current user, restores it, and then feeds the restore call a blob
 * with one changed bit, 64 zero bytes and an empty blob, each of which must be refused.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(WindowsDataProtection, RoundTripForTheCurrentUserAndAnyChangeFails) {
    auto blob = platform::protect_for_user(bytes_of("secret refresh token"));
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find("secret"), std::string::npos);
    auto plain = platform::restore_for_user(*blob);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "secret refresh token");

    platform::ProtectedBytes changed = *blob;
    // XOR with 1 flips a single bit in the middle byte, so the length stays the same.
    changed[changed.size() / 2] ^= 1;
    EXPECT_FALSE(platform::restore_for_user(changed));
    EXPECT_FALSE(platform::restore_for_user(platform::ProtectedBytes(64, 0)));
    EXPECT_FALSE(platform::restore_for_user({}));
}

}  // namespace
