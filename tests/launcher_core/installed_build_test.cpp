/*
 * Checks which build name is read from a data folder holding current.json and a version's
 * release.json. Each case writes one or both files into a temporary folder and compares the
 * returned string. An unusable file is expected to give an empty string rather than an error.
 */
#include "installed_build.h"

#include "../support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

const std::string version = "0.1.0-0848cc37c17c";
const std::string hash(64, 'a');

// The format goes in unquoted, so "1" becomes a JSON number. Extra text lands after the files
// array and must bring its own leading comma, as in `,"x":1`.
std::string release(const std::string& format, const std::string& build, const std::string& extra = "") {
    return R"({"format":)" + format + R"(,"build":")" + build + R"(","protocol":7,"files":[{"path":"Quillmere.exe",)" +
           R"("size":3,"sha256":")" + hash + R"(","chunks":[")" + hash + R"("]}])" + extra + "}";
}

TEST(ReadInstalledBuild, NamesTheBuildOfTheVersionThatCurrentJsonRecords) {
    struct Case {
        const char* why;
        std::optional<std::string> current;  // none: no current.json
        std::optional<std::string> release;  // none: no release.json
        std::string build;
    };
    // The malformed release.json comes from substr(10), which cuts off `{"format":` and leaves
    // text starting with `1,"build"`.
    for (const Case& c : std::initializer_list<Case>{
             {"installed", "\"" + version + "\"", release("1", "0.1.0"), "0.1.0"},
             {"no current.json", std::nullopt, release("1", "0.1.0"), ""},
             {"current.json names a missing version", "\"" + version + "\"", std::nullopt, ""},
             {"current.json unreadable as a name", "\"" + version, release("1", "0.1.0"), ""},
             {"release.json malformed", "\"" + version + "\"", release("1", "0.1.0").substr(10), ""},
             {"release.json with an unknown key", "\"" + version + "\"", release("1", "0.1.0", R"(,"x":1)"), ""},
             {"release.json as an empty object", "\"" + version + "\"", "{}", ""},
             // Only read, not validated: a format the updater would refuse still names the build.
             {"release.json that fails validation", "\"" + version + "\"", release("2", "0.2.0"), "0.2.0"},
             {"build name that fails validation", "\"" + version + "\"", release("1", "a/b"), "a/b"},
         }) {
        TempFolder folder;
        if (c.current) write_text(folder / "current.json", *c.current);
        // Written even when current.json is absent or unreadable, so those cases show that a
        // release.json alone gives no build.
        if (c.release) write_text(folder / "versions" / version / "release.json", *c.release);
        EXPECT_EQ(launcher::read_installed_build(folder.path), c.build) << c.why;
    }
}

TEST(ReadInstalledBuild, AReleaseJsonThatIsAFolderGivesNoBuild) {
    TempFolder folder;
    write_text(folder / "current.json", "\"" + version + "\"");
    // The path exists here but can't be read as a file, unlike the missing release.json in the
    // table above.
    std::filesystem::create_directories(folder / "versions" / version / "release.json");
    EXPECT_EQ(launcher::read_installed_build(folder.path), "");
}

}  // namespace
