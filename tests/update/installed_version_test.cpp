/*
 * Writes a current.json into a fresh temporary folder and checks what read_installed_version makes
 * of it. A document that is one acceptable JSON string gives that string back, and the other
 * inputs tried here give an empty optional. The cases cover the bytes around the string, the
 * characters inside it, and a file that can't be read at all.
 */
#include "update/installed_version.h"

#include "../support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadInstalledVersion, GivesTheNameOnlyForOneSafeJsonString) {
    struct Case {
        std::string content;
        std::optional<std::string> version;
    };
    const std::string name = "0.1.0-0848cc37c17c";
    for (const Case& c : std::initializer_list<Case>{
             {"\"" + name + "\"", name},
             {"\"" + name + "\"\n", name},
             {"\"" + name + "\"\r\n", name},
             {" \t\"" + name + "\" \t", name},
             {"\"" + name + "\"x", std::nullopt},
             {"\"" + name + "\"" + std::string("\0junk", 5), std::nullopt},
             {"\"" + name + "\"\n" + std::string(1, '\0'), std::nullopt},
             {"\"" + name + "\"\"x\"", std::nullopt},
             {"\"" + name + "\"\n\"other\"", std::nullopt},
             {"\xEF\xBB\xBF\"" + name + "\"", std::nullopt},
             {"1", std::nullopt},
             {"null", std::nullopt},
             {"[\"" + name + "\"]", std::nullopt},
             {"{\"version\":\"" + name + "\"}", std::nullopt},
             {"\"a/b\"", std::nullopt},
             {"\"a\\u002fb\"", std::nullopt},
             {"\"..\"", std::nullopt},
             {"\"\"", std::nullopt},
             {"\"nul\"", std::nullopt},
             {"\"" + name, std::nullopt},
             {"", std::nullopt},
             {name, std::nullopt},
         }) {
        // A folder per case keeps one case's current.json from being read by the next.
        TempFolder folder;
        write_text(folder / "current.json", c.content);
        EXPECT_EQ(launcher::read_installed_version(folder.path), c.version) << c.content;
    }
}

TEST(ReadInstalledVersion, GivesNothingWhenTheFileIsMissingOrAFolder) {
    TempFolder folder;
    EXPECT_EQ(launcher::read_installed_version(folder.path), std::nullopt);
    // A directory now holds the expected name, so the path exists yet has no content to read.
    std::filesystem::create_directory(folder / "current.json");
    EXPECT_EQ(launcher::read_installed_version(folder.path), std::nullopt);
    EXPECT_EQ(launcher::read_installed_version(folder / "missing"), std::nullopt);
}

TEST(ReadInstalledVersion, DoesNotRequireTheVersionFolder) {
    TempFolder folder;
    write_text(folder / "current.json", "\"never-installed\"");
    // Comparing the optional with text directly makes an empty result fail the test instead of
    // being dereferenced.
    EXPECT_EQ(launcher::read_installed_version(folder.path), "never-installed");
}

}  // namespace
