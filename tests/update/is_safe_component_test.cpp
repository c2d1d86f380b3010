/*
 * Calls is_safe_component with single path parts and checks its yes or no answer. One test lists
 * refused names, one lists accepted names that look close to them, and the last builds the device
 * names in a loop to try each in several spellings.
 */
#include "update/is_safe_component.h"

#include <gtest/gtest.h>

namespace {

TEST(IsSafeComponent, RefusesNamesThatClimbOutOrNameADevice) {
    for (std::string_view name : {
             "", ".", "..", "...", "a.", "a ", "name. ", "con", "Con.txt", "nul.tar.gz", "com1.log", "LPT9", "aux",
             "PRN.", "prn.x", "a/b", "/", "a\\b", "a:b", "C:", "a$b", "$MFT", "a~1", "é", "caf\xC3\xA9", "a\tb", "a\nb",
             "a*", "a?", "a\x01", "\"a\"", "<a>", "a|b", "\x7F"}) {
        EXPECT_FALSE(launcher::is_safe_component(name)) << '"' << name << '"';
    }
    // The length is explicit because a view made from the plain literal would end at the NUL and
    // test just "a".
    EXPECT_FALSE(launcher::is_safe_component(std::string_view("a\0b", 3)));
}

TEST(IsSafeComponent, AcceptsOrdinaryNames) {
    // These sit just outside the refused patterns: a leading space or dot is fine where a trailing
    // one is not, and "con .txt" passes because the part before its dot is "con " with a space.
    for (std::string_view name : {" a", " leading space", "COM10", "COM0", "LPT0", "console", "CONSOLE", "conx",
                                  ".config", "a..b", "a.b.c", "Quillmere.exe", "release.json", "0.1.0-0848cc37c17c",
                                  "my_file-2", "con .txt"}) {
        EXPECT_TRUE(launcher::is_safe_component(name)) << '"' << name << '"';
    }
}

TEST(IsSafeComponent, AllTwentyTwoDeviceNamesInAnyCaseAndWithExtensions) {
    std::vector<std::string> devices{"CON", "PRN", "AUX", "NUL"};
    // Four fixed names plus nine digits for each of COM and LPT make the 22 asserted below.
    for (char digit = '1'; digit <= '9'; ++digit) {
        devices.push_back(std::string("COM") + digit);
        devices.push_back(std::string("LPT") + digit);
    }
    ASSERT_EQ(devices.size(), 22u);
    for (const std::string& device : devices) {
        std::string lower = device;
        // The cast matters because std::tolower is undefined for negative values other than EOF,
        // which a plain char can hold.
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& name : {device, lower, device + ".txt", lower + ".tar.gz"}) {
            EXPECT_FALSE(launcher::is_safe_component(name)) << name;
        }
        // One extra character at either end stops the match, as in COM10 or xCOM1, so the check
        // must compare the whole stem and not a prefix.
        EXPECT_TRUE(launcher::is_safe_component(device + "0")) << device;
        EXPECT_TRUE(launcher::is_safe_component("x" + device)) << device;
    }
}

}  // namespace
