#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

// An exclusive lock on a file: while one process holds it, every other attempt to take it fails. Only the
// open handle excludes; a file left behind by a process that ended (or crashed) locks nobody out.
namespace platform {

// A held lock, released when the value goes away. Move-only.
class LockFile {
public:
    LockFile() = default;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    bool is_held() const { return descriptor_ >= 0; }
    void close();

private:
    friend std::expected<LockFile, std::string> open_lock_file(const std::filesystem::path& path);
    explicit LockFile(std::intptr_t descriptor) : descriptor_(descriptor) {}
    std::intptr_t descriptor_ = -1;  // a descriptor (POSIX) or a handle (Windows)
};

// Opens `path` for writing (creating it when missing, never truncating it) and takes its lock. Fails with
// the operating system's text when the file cannot be opened or another holder has the lock.
std::expected<LockFile, std::string> open_lock_file(const std::filesystem::path& path);

// Whether someone holds the lock of `path` right now: tries to take it and releases it at once. A missing
// file is not held; a file that cannot be opened counts as held.
bool is_lock_held(const std::filesystem::path& path);

}  // namespace platform
