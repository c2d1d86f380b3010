/*
 * Checks the name of the temporary file that stands beside a target. The last extension of the
 * file name gives way to ".partial", and a name without an extension gets it appended.
 */
#include "update/temporary_name.h"

#include <gtest/gtest.h>

namespace {

TEST(TemporaryName, ReplacesTheExtensionOrAppendsOne) {
    const std::string hash = "0a5b4f1de1e1f6a4c5e8b3c7b1f5d9e3a2c4b6d8e0f1a3c5e7b9d1f3a5c7e9b1";
    struct Case {
        std::filesystem::path target, temporary;
    };
    // A lone leading dot starts no extension, so ".config" is kept whole, while "name." has the
    // extension "." and loses it. Dots in folder names do not count.
    for (const Case& c : std::initializer_list<Case>{
             {"live/current.json", "live/current.partial"},
             {"live/versions/0.1.0-0848cc37c17c/release.json", "live/versions/0.1.0-0848cc37c17c/release.partial"},
             {"data.tar.gz", "data.tar.partial"},
             {"live/chunks/" + hash, "live/chunks/" + hash + ".partial"},
             {"game/Quillmere.exe", "game/Quillmere.partial"},
             {".config", ".config.partial"},
             {"folder/.config", "folder/.config.partial"},
             {"a..b", "a..partial"},
             {"...x", "...partial"},
             {"name.", "name.partial"},
             {"with.dot/plain", "with.dot/plain.partial"},
         }) {
        EXPECT_EQ(launcher::temporary_name(c.target), c.temporary) << c.target;
    }
}

}  // namespace
