#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Files written the careful way: a temporary is filled, flushed to disk and renamed over its target, so a
// reader sees either the old file or the new one. Every failure carries the operating system's own text.
namespace platform {

// An open file, closed when the value goes away. Move-only. Holds a descriptor (POSIX) or a handle
// (Windows: a file handle or a socket).
class File {
public:
    File() = default;
    explicit File(std::intptr_t descriptor) : descriptor_(descriptor) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return descriptor_ >= 0; }
    std::intptr_t native() const { return descriptor_; }
    void close();

private:
    std::intptr_t descriptor_ = -1;
};

// Opens `path` for writing, creating it or truncating what is there. Other openers keep full access, and
// the file may be renamed while it is open.
std::expected<File, std::string> create_or_truncate(const std::filesystem::path& path);

// Writes all of `bytes`, continuing after short writes.
std::expected<void, std::string> write_all(File& file, std::span<const std::byte> bytes);
std::expected<void, std::string> write_all(File& file, std::string_view bytes);

// Forces what was written onto the disk.
std::expected<void, std::string> flush_to_disk(File& file);

// Starts writing what was written to the file onto the disk, without waiting for it; a later flush
// then has less left to wait for.
void start_flush(File& file);

// Gives an open file execute permission for everyone who may read it (0755). Nothing to do on Windows.
std::expected<void, std::string> make_executable(File& file);

// Renames `from` to `to`, replacing an existing `to` (also while `from` is still open), then flushes the
// folder so the rename itself survives a crash.
std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The same rename without the folder flush: it reaches the disk with the next flush of the file system.
std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces everything written so far on the file system that holds `path` onto the disk, renames
// included: one flush for many files that were written and renamed without one.
std::expected<void, std::string> flush_file_system(const std::filesystem::path& path);

// Reads a whole file; a file longer than `limit` bytes is refused.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t limit);
// The same into `content`, whose room is reused: for many files read one after the other.
std::expected<void, std::string> read_file(const std::filesystem::path& path, std::size_t limit, std::string& content);

// Creates a folder and every missing parent; an existing folder is fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& path);

// The operating system's text for an error number (errno on POSIX, a system error code on Windows).
std::string error_text(int error_number);

}  // namespace platform
