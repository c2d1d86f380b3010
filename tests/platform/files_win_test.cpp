// Windows' own cases: sharing, long paths and handles a child may inherit.
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/sha256.h"

#include "../support/system_differences.h"
#include "../support/temp_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// A reader the way other programs open a file: full sharing, so it does not block a replacement.
HANDLE open_for_reading(const std::filesystem::path& path) {
    // FILE_SHARE_DELETE is what lets another handle rename over the file while this one is open.
    // OPEN_EXISTING never creates a missing file.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// One read from the handle's current position, at most 64 bytes, which is enough for the short
// texts here. A failed read leaves got at 0 and gives an empty string.
std::string read_handle(HANDLE handle) {
    char buffer[64];
    DWORD got = 0;
    ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    return std::string(buffer, got);
}

TEST(WindowsFiles, ReplacingAFileAnotherHandleHoldsOpen) {
    if (under_wine()) GTEST_SKIP() << "Wine 8 has no POSIX-semantics rename (Windows 10 NTFS has)";
    TempFolder folder;
    write_text(folder / "launcher-manifest.json", "old");
    HANDLE reader = open_for_reading(folder / "launcher-manifest.json");
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto source = platform::create_or_truncate(folder / "launcher-manifest.json.partial");
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE(platform::write_all(*source, "new"));
    ASSERT_TRUE(platform::flush_to_disk(*source));
    auto replaced = platform::replace_file(folder / "launcher-manifest.json.partial", folder / "launcher-manifest.json");
    // Read after the replacement through the old handle, which stays with the old file: it still
    // yields "old" while the name already leads to "new". The handle is closed before the
    // assertions, which could leave the test early.
    std::string seen_by_reader = read_handle(reader);
    CloseHandle(reader);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_text(folder / "launcher-manifest.json"), "new");
    EXPECT_EQ(seen_by_reader, "old");
    EXPECT_FALSE(std::filesystem::exists(folder / "launcher-manifest.json.partial"));
}

TEST(WindowsFiles, AFileOpenedWithoutSharingIsNotReplaced) {
    TempFolder folder;
    write_text(folder / "target", "old");
    write_text(folder / "source", "new");
    // Share mode 0 shuts out every other opener, including one that wants to delete or rename.
    HANDLE holder = CreateFileW((folder / "target").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto replaced = platform::replace_file(folder / "source", folder / "target");
    // Closed before the checks below, since reading the target would otherwise be refused as well.
    CloseHandle(holder);
    ASSERT_FALSE(replaced);
    EXPECT_FALSE(replaced.error().empty());
    EXPECT_EQ(read_text(folder / "target"), "old");
    EXPECT_EQ(read_text(folder / "source"), "new");
}

// A manifest path near its limit below a long LOCALAPPDATA passes 260 characters.
TEST(WindowsFiles, AnInstallPathOfOver300CharactersWorks) {
    TempFolder folder;
    // Each round adds a separator and 40 letters, so a start of 60 characters ends at 306 after
    // six rounds. Single names stay short, so it is the whole path that passes the limit.
    std::filesystem::path deep = folder.path;
    while (deep.native().size() < 300) deep /= std::string(40, 'd');
    const std::filesystem::path file = deep / "Quillmere.exe";
    const std::filesystem::path partial = deep / "Quillmere.exe.partial";
    ASSERT_GT(file.native().size(), 300u);
    ASSERT_TRUE(platform::create_folders(deep));
    {
        auto written = platform::create_or_truncate(partial);
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(platform::write_all(*written, "game"));
        ASSERT_TRUE(platform::flush_to_disk(*written));
        // The partial file is still open during the replacement; the block's end closes it before
        // the file is read and hashed.
        auto replaced = platform::replace_file(partial, file);
        ASSERT_TRUE(replaced) << replaced.error();
    }
    EXPECT_EQ(platform::read_file(file, 100), "game");
    auto digest = platform::sha256_file(file);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->size, 4u);
    auto lock = platform::open_lock_file(deep / "login.playing");
    ASSERT_TRUE(lock) << lock.error();
    // Two levels: the outer value says whether the call worked, the inner one whether the lock was
    // obtained.
    ASSERT_TRUE(*lock);
    // The lock from above is still in scope and so still held.
    EXPECT_EQ(platform::is_lock_held(deep / "login.playing"), true);
}

TEST(WindowsFiles, OpenFilesAndLocksAreNotInheritable) {
    TempFolder folder;
    auto file = platform::create_or_truncate(folder / "f");
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(file);
    ASSERT_TRUE(lock && *lock);
    // The lock's file is checked along with the plain one, because a child inheriting it could
    // keep the lock alive after the launcher has ended.
    for (const platform::File* opened : {&*file, &(*lock)->file}) {
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(opened->native()), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
}

TEST(WindowsFiles, ALockIsHeldAgainstEveryOtherOpener) {
    TempFolder folder;
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    ASSERT_TRUE(lock && *lock);
    // The reader offers every kind of sharing, so the refusal must come from how the lock's own
    // handle was opened.
    HANDLE reader = open_for_reading(folder / "launcher.lock");
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
}

// The updater's way: many files written and renamed without a flush each, then one flush for them all.
TEST(WindowsFiles, RenamedFilesBelowAFolderAreFlushedInOneCall) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "version" / "data");
    // Each file holds its own name as content, which the reads at the end rely on.
    for (const char* name : {"Quillmere.exe", "data/big.bin"}) {
        const auto target = folder / "version" / name;
        auto partial = platform::create_or_truncate(target.string() + ".partial");
        ASSERT_TRUE(partial) << partial.error();
        ASSERT_TRUE(platform::write_all(*partial, std::string(name)));
        // Comes before the rename, while the partial file is open under its first name.
        platform::start_flush(*partial);
        auto renamed = platform::rename_over(target.string() + ".partial", target);
        ASSERT_TRUE(renamed) << renamed.error();
    }
    write_text(folder / "version" / "read-only.txt", "kept");
    // Flushing a single file on Windows needs write access, which a read-only file denies; the
    // flush of the whole folder must succeed all the same.
    SetFileAttributesW((folder / "version" / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    auto flushed = platform::flush_file_system(folder / "version");
    // Reset before the assertion, because Windows refuses to delete a read-only file and the
    // folder's removal could fail.
    SetFileAttributesW((folder / "version" / "read-only.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_FALSE(platform::flush_file_system(folder / "missing"));

    // These 34 characters are more than the 13 read next, so any that were not cleared would show
    // behind them.
    std::string content = "a longer text from the file before";
    ASSERT_TRUE(platform::read_file(folder / "version" / "Quillmere.exe", 100, content));
    EXPECT_EQ(content, "Quillmere.exe");
    // The file holds the 12 characters of "data/big.bin", well over the limit of 4.
    EXPECT_FALSE(platform::read_file(folder / "version" / "data" / "big.bin", 4, content));
}

}  // namespace
