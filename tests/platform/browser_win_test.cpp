/*
 * Checks that open_in_browser refuses local paths, option-like text, other schemes, and addresses
 * holding a space or a control character.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsBrowser, OnlyPlainWebAddressesReachTheShell) {
    for (const char* address : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\notepad.exe", "-x", "ftp://host/",
                                "http://host/a b", "https://host/\x7f"})
        EXPECT_EQ(platform::open_in_browser(address).error(), "not a web address") << address;
}

}  // namespace
