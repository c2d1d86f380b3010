/*
 * Hashes a file through one 1 MiB buffer, counting the bytes as they come, and gives up with an
 * error once the count passes the limit.
 */
#include "platform/sha256.h"

#include "platform/files.h"
#include "platform/windows_text.h"

#include <windows.h>

#include <vector>

namespace platform {

std::expected<FileDigest, std::string> sha256_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Sharing reads, writes and deletion lets other programs go on using the file while it is
    // hashed.
    HANDLE handle = CreateFileW(windows::long_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error_text());
    File file(reinterpret_cast<std::intptr_t>(handle));

    Sha256 hasher;
    FileDigest result;
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return std::unexpected(windows::last_error_text());
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) break;
        result.size += got;
        // With a limit of 10, a file of 10 bytes passes and one of 11 fails.
        if (result.size > limit) return std::unexpected(windows::error_text(ERROR_FILE_TOO_LARGE));
        hasher.update(std::span(buffer.data(), got));
    }
    result.sha256 = hasher.finish_hex();
    return result;
}

}  // namespace platform
