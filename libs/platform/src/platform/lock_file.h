#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"

// An exclusive lock on a file: while one process holds it, every other attempt to take it fails. Only the
// open handle excludes; a file left behind by a process that ended (or crashed) locks nobody out.
namespace platform {

// A held lock, released when the value goes away (or on `close`). Move-only, like the file it holds.
struct LockFile {
    File file;

    bool is_held() const { return file.is_open(); }
    void close() { file.close(); }
};

// Opens `path` for writing (creating it when missing, never truncating it) and takes its lock. Gives no
// lock (an empty optional) when another holder has it; fails with the operating system's text when the
// file cannot be opened or locked for any other reason.
std::expected<std::optional<LockFile>, std::string> open_lock_file(const std::filesystem::path& path);

// Whether someone holds the lock of `path` right now: tries to take it and releases it at once. A missing
// file is not held; a file that cannot be opened or tested gives the operating system's text.
std::expected<bool, std::string> is_lock_held(const std::filesystem::path& path);

}  // namespace platform
