/*
 * Checks the file functions on real temporary folders: writing, reading with a limit, replacing,
 * creating folders, and the errors they report. Failures are compared with error_text of the
 * expected system code, which differs between POSIX and Windows, so SYSTEM_ERROR takes one of
 * each. The last tests look at POSIX modes and descriptor flags.
 */
#include "platform/files.h"

#include "../support/system_differences.h"
#include "../support/temp_folder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {

TEST(Files, WrittenFileReadsBackWhole) {
    TempFolder folder;
    std::string content(200000, '\0');
    // Since 7 is odd, each run of 256 bytes holds every byte value once, including zero and both
    // line-end characters, so any text conversion would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    auto file = platform::create_or_truncate(folder / "data.bin");
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(platform::write_all(*file, content));
    ASSERT_TRUE(platform::flush_to_disk(*file));
    file->close();
    EXPECT_EQ(platform::read_file(folder / "data.bin", content.size()), content);
}

TEST(Files, CreateOrTruncateEmptiesAnExistingFile) {
    TempFolder folder;
    // Longer than the new content, so a file that was not emptied would keep a visible tail.
    write_text(folder / "old.partial", "a much longer earlier content");
    auto file = platform::create_or_truncate(folder / "old.partial");
    ASSERT_TRUE(file);
    ASSERT_TRUE(platform::write_all(*file, "new"));
    file->close();
    EXPECT_EQ(read_text(folder / "old.partial"), "new");
}

TEST(Files, ReadRefusesAFileOverItsLimit) {
    TempFolder folder;
    write_text(folder / "f", "12345");
    // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4.
    EXPECT_EQ(platform::read_file(folder / "f", 5), "12345");
    auto over = platform::read_file(folder / "f", 4);
    ASSERT_FALSE(over);
    EXPECT_FALSE(over.error().empty());
}

TEST(Files, FailuresCarryTheOperatingSystemText) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "dir");
    int missing = SYSTEM_ERROR(ENOENT, ERROR_FILE_NOT_FOUND);
    int is_folder = SYSTEM_ERROR(EISDIR, ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::read_file(folder / "missing", 10).error(), platform::error_text(missing));
    EXPECT_EQ(platform::read_file(folder / "dir", 10).error(), platform::error_text(is_folder));
    // The missing parent is reported and not created; Windows has a code of its own for a missing
    // folder on the way.
    EXPECT_EQ(platform::create_or_truncate(folder / "no" / "file").error(),
              platform::error_text(SYSTEM_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)));
    EXPECT_EQ(platform::create_or_truncate(folder / "dir").error(), platform::error_text(is_folder));
#ifndef _WIN32
    EXPECT_EQ(platform::error_text(missing), "No such file or directory");
#else
    EXPECT_FALSE(platform::error_text(missing).empty());  // the words differ between Windows and Wine
#endif
}

TEST(Files, ReplaceFileOverwritesTheTargetEvenWhileTheSourceIsOpen) {
    TempFolder folder;
    write_text(folder / "target", "old");
    auto file = platform::create_or_truncate(folder / "source");
    ASSERT_TRUE(platform::write_all(*file, "new"));
    // The source's handle is still open here, so callers may replace first and close later.
    ASSERT_TRUE(platform::replace_file(folder / "source", folder / "target"));
    EXPECT_EQ(read_text(folder / "target"), "new");
    EXPECT_FALSE(std::filesystem::exists(folder / "source"));
}

TEST(Files, ReplaceFileOverAFolderFailsAndKeepsTheSource) {
    TempFolder folder;
    write_text(folder / "source", "new");
    std::filesystem::create_directory(folder / "target");
    auto replaced = platform::replace_file(folder / "source", folder / "target");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), platform::error_text(SYSTEM_ERROR(EISDIR, ERROR_ACCESS_DENIED)));
    // A failed replacement must not cost the new content.
    EXPECT_EQ(read_text(folder / "source"), "new");
}

TEST(Files, CreateFoldersMakesParentsAcceptsExistingAndFailsBelowAFile) {
    TempFolder folder;
    EXPECT_TRUE(platform::create_folders(folder / "a" / "b" / "c"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "a" / "b" / "c"));
    // Repeating the call on existing folders is a success, so callers need not check first.
    EXPECT_TRUE(platform::create_folders(folder / "a" / "b" / "c"));
    write_text(folder / "file", "x");
    // A file stands where a parent folder is needed, and it can be neither entered nor replaced.
    auto below = platform::create_folders(folder / "file" / "sub");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), platform::error_text(SYSTEM_ERROR(ENOTDIR, ERROR_PATH_NOT_FOUND)));
}

#ifndef _WIN32

TEST(Files, MakeExecutableGivesModeRwxrXrX) {
    TempFolder folder;
    auto file = platform::create_or_truncate(folder / "game");
    ASSERT_TRUE(platform::make_executable(*file));
    struct stat status {};
    ASSERT_EQ(::stat((folder / "game").c_str(), &status), 0);
    // Exact equality, so the result may not depend on the mode the file was created with.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(Files, OpenFilesAreNotInheritedByChildren) {
    TempFolder folder;
    auto file = platform::create_or_truncate(folder / "f");
    ASSERT_TRUE(file);
    // Close-on-exec keeps the descriptor out of programs started later.
    EXPECT_TRUE(::fcntl(file->native(), F_GETFD) & FD_CLOEXEC);
}
#endif

}  // namespace
