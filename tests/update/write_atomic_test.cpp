/*
 * Checks that write_atomic puts a file in place whole or not at all. It writes the content to a
 * ".partial" sibling and then renames that over the target, so the tests look at both names after
 * success, after a failed rename and after a missing folder. Others watch the target through an
 * already open stream or a second thread while it is being replaced.
 */
#include "update/write_atomic.h"

#include "../support/system_differences.h"
#include "../support/temp_folder.h"
#include "platform/files.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(WriteAtomic, CreatesTheTargetAndLeavesNoTemporary) {
    TempFolder folder;
    ASSERT_TRUE(launcher::write_atomic(folder / "current.json", "\"0.1.0-0848cc37c17c\""));
    EXPECT_EQ(read_text(folder / "current.json"), "\"0.1.0-0848cc37c17c\"");
    EXPECT_FALSE(std::filesystem::exists(folder / "current.partial"));
}

TEST(WriteAtomic, WritesBytesExactlyIncludingZeros) {
    TempFolder folder;
    const std::byte bytes[] = {std::byte{0}, std::byte{0xFF}, std::byte{0}, std::byte{'\n'}};
    ASSERT_TRUE(launcher::write_atomic(folder / "chunk", bytes));
    // The explicit length of 4 matters: the literal starts with a zero byte, so without it the
    // expected string would be empty.
    EXPECT_EQ(read_text(folder / "chunk"), std::string("\0\xFF\0\n", 4));
    ASSERT_TRUE(launcher::write_atomic(folder / "empty", std::string_view()));
    EXPECT_EQ(std::filesystem::file_size(folder / "empty"), 0u);
}

// Writing in place would change what an earlier opener reads; replacing leaves that file alone.
// On Windows an open file is replaced only when its opener shared deletion (std::ifstream does not) and
// with Windows 10's POSIX-semantics rename, which Wine 8 lacks: tests/platform/files_win_test.cpp has it.
TEST(WriteAtomic, NeverWritesTheTargetInPlace) {
#ifdef _WIN32
    GTEST_SKIP() << "an open std::ifstream blocks replacement on Windows";
#endif
    TempFolder folder;
    write_text(folder / "release.json", "old content");
    // Opened before the replacement, this stream must go on reading the old file although the name
    // now leads to the new one.
    std::ifstream earlier(folder / "release.json", std::ios::binary);
    ASSERT_TRUE(launcher::write_atomic(folder / "release.json", "new"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "old content");
    EXPECT_EQ(read_text(folder / "release.json"), "new");
}

TEST(WriteAtomic, AReaderSeesTheOldOrTheNewFileNeverAPart) {
#ifdef _WIN32
    if (under_wine()) GTEST_SKIP() << "Wine 8 cannot replace a file that is open";
#endif
    TempFolder folder;
    // The two contents differ in both length and letter, so a cut-off or mixed read equals
    // neither.
    const std::string first(4 << 20, 'a');
    const std::string second(3 << 20, 'b');
    write_text(folder / "chunk", first);
    std::atomic<bool> done = false;
    std::atomic<int> partial_reads = 0;
    std::thread reader([&] {
        while (!done) {
            // Read the way the launcher reads (on Windows: sharing deletion, so the replacement may go on).
            auto seen = platform::read_file(folder / "chunk", 8 << 20);
            // A failed read counts too: the file exists before the thread starts, so the name must
            // not vanish between two replacements.
            if (!seen || (*seen != first && *seen != second)) ++partial_reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Even rounds write `second`, so the very first write already changes the content and
        // every later one changes it again.
        ASSERT_TRUE(launcher::write_atomic(folder / "chunk", i % 2 ? first : second));
    }
    done = true;
    reader.join();
    EXPECT_EQ(partial_reads, 0);
}

TEST(WriteAtomic, ATemporaryLeftFromBeforeIsTruncatedAndReused) {
    TempFolder folder;
    // The leftover is longer than the three bytes written next; without truncation its tail would
    // end up in the target.
    write_text(folder / "current.partial", "a longer temporary left by an interrupted pass");
    ASSERT_TRUE(launcher::write_atomic(folder / "current.json", "\"v\""));
    EXPECT_EQ(read_text(folder / "current.json"), "\"v\"");
    EXPECT_FALSE(std::filesystem::exists(folder / "current.partial"));
}

TEST(WriteAtomic, AFailedRenameReturnsTheSystemTextAndLeavesTheTemporary) {
    // A name of 64 letters has no extension, which covers the appended form of the temporary name
    // as well.
    const std::string hash(64, 'c');
    struct Case {
        std::string target, temporary;
    };
    for (const Case& c : {Case{"current.json", "current.partial"}, Case{hash, hash + ".partial"}}) {
        TempFolder folder;
        // A folder under the target's name makes the rename fail, since a file cannot replace a
        // directory.
        std::filesystem::create_directory(folder / c.target);
        auto written = launcher::write_atomic(folder / c.target, "content");
        ASSERT_FALSE(written) << c.target;
        EXPECT_EQ(written.error(), platform::error_text(SYSTEM_ERROR(EISDIR, ERROR_ACCESS_DENIED)));
        // The temporary holds the full content because writing had finished before the rename was
        // tried.
        EXPECT_EQ(read_text(folder / c.temporary), "content");
        EXPECT_TRUE(std::filesystem::is_directory(folder / c.target));
    }
}

TEST(WriteAtomic, AMissingFolderFailsBeforeAnythingIsWritten) {
    TempFolder folder;
    auto written = launcher::write_atomic(folder / "versions" / "v" / "release.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::error_text(SYSTEM_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)));
    // write_atomic does not create parent folders; the caller has to do that first.
    EXPECT_FALSE(std::filesystem::exists(folder / "versions"));
}

}  // namespace
