#include "platform/lock_file.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <utility>

namespace platform {

LockFile::LockFile(LockFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
    if (descriptor_ >= 0) {
        CloseHandle(reinterpret_cast<HANDLE>(descriptor_));
        descriptor_ = -1;
    }
}

// Opened for writing with no sharing: while this handle lives every other open of the file fails with a
// sharing violation. The handle is not inherited, so a started game does not keep the launcher's lock.
std::expected<LockFile, std::string> open_lock_file(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(windows::long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error_text());
    return LockFile(reinterpret_cast<std::intptr_t>(handle));
}

bool is_lock_held(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(windows::long_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }
    CloseHandle(handle);
    return false;
}

}  // namespace platform
