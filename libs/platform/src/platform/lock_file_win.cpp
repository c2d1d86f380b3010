#include "platform/lock_file.h"

#include "platform/windows_text.h"

#include <windows.h>

namespace platform {

namespace {

// Another open handle without sharing: the lock is someone else's.
bool held_elsewhere(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

}  // namespace

// Opened for writing with no sharing: while this handle lives every other open of the file fails with a
// sharing violation. The handle is not inherited, so a started game does not keep the launcher's lock.
std::expected<std::optional<LockFile>, std::string> open_lock_file(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(windows::long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (held_elsewhere(error)) return std::nullopt;
        return std::unexpected(windows::error_text(error));
    }
    return LockFile{File(reinterpret_cast<std::intptr_t>(handle))};
}

std::expected<bool, std::string> is_lock_held(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(windows::long_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
        if (held_elsewhere(error)) return true;
        return std::unexpected(windows::error_text(error));
    }
    CloseHandle(handle);
    return false;
}

}  // namespace platform
