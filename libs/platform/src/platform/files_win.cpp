#include "platform/files.h"

#include "platform/windows_text.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace platform {

namespace {

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

std::unexpected<std::string> last_error() { return std::unexpected(windows::last_error_text()); }

// Windows 10's rename by handle with flags; the headers name it only for later targets.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Everything the launcher opens lets others read, write, and rename or delete the file, so a reader
// never keeps an update from replacing it. Handles are never inherited.
HANDLE open_shared(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(windows::long_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

}  // namespace

std::string error_text(int error_number) { return windows::error_text(static_cast<unsigned long>(error_number)); }

void File::close() {
    if (descriptor_ < 0) return;
    // A File also holds sockets, which only closesocket may close; for any other handle it answers
    // WSAENOTSOCK (or WSANOTINITIALISED when no socket was ever made) and closes nothing.
    if (closesocket(static_cast<SOCKET>(descriptor_)) != 0) CloseHandle(reinterpret_cast<HANDLE>(descriptor_));
    descriptor_ = -1;
}

std::expected<File, std::string> create_or_truncate(const std::filesystem::path& path) {
    HANDLE handle = open_shared(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    return File(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<void, std::string> write_all(File& file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        DWORD piece = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle_of(file), bytes.data(), piece, &written, nullptr)) return last_error();
        bytes = bytes.subspan(written);
    }
    return {};
}

std::expected<void, std::string> write_all(File& file, std::string_view bytes) {
    return write_all(file, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<void, std::string> flush_to_disk(File& file) {
    if (!FlushFileBuffers(handle_of(file))) return last_error();
    return {};
}

// Windows runs any .exe it can read; there is no permission bit to give.
std::expected<void, std::string> make_executable(File&) { return {}; }

// Windows has no flush that starts without waiting; `flush_file_system` does the waiting instead.
void start_flush(File&) {}

namespace {

// Renames `from` over `to`; with `write_through` the rename is on the disk when this returns.
std::expected<void, std::string> move_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                           bool write_through) {
    std::wstring target = windows::long_path(to);
    // The usual rename. It works while `from` is open (every opener here shares deletion) but not while
    // another handle holds `to` open.
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
    if (MoveFileExW(windows::long_path(from).c_str(), target.c_str(), flags)) return {};
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return std::unexpected(windows::error_text(error));
    // An open target (its opener shared deletion) is replaced with POSIX semantics, as rename(2) would:
    // the old file lives on for its open handles, the name names the new one.
    HANDLE source = open_shared(from, DELETE | SYNCHRONIZE, OPEN_EXISTING);
    if (source == INVALID_HANDLE_VALUE) return std::unexpected(windows::error_text(error));
    std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::string storage(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    target.copy(info->FileName, target.size());
    bool renamed = SetFileInformationByHandle(source, file_rename_info_ex, info, static_cast<DWORD>(storage.size()));
    DWORD rename_error = GetLastError();
    if (renamed && write_through) FlushFileBuffers(source);
    CloseHandle(source);
    if (!renamed) {
        // Without POSIX semantics (older Windows, FAT) the first failure is the one that explains.
        bool unsupported = rename_error == ERROR_INVALID_PARAMETER || rename_error == ERROR_NOT_SUPPORTED ||
                           rename_error == ERROR_INVALID_FUNCTION;
        return std::unexpected(windows::error_text(unsupported ? error : rename_error));
    }
    return {};
}

// Flushes one file or folder (folders open only with backup semantics); what cannot be opened for
// writing (a read-only file) has nothing of ours waiting in it.
std::expected<void, std::string> flush_one(const std::filesystem::path& path, bool folder) {
    HANDLE handle = open_shared(path, GENERIC_WRITE, OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED) return {};
        return last_error();
    }
    File file(reinterpret_cast<std::intptr_t>(handle));
    if (!FlushFileBuffers(handle)) return last_error();
    return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return move_over(from, to, true);
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return move_over(from, to, false);
}

// A whole volume may be flushed only by an administrator, so this flushes what lies below `path` (the
// files and folders written there, renames included) one by one: the flush a caller of this waits for.
std::expected<void, std::string> flush_file_system(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return flush_one(path, false);
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        bool folder = it->is_directory(error);
        if (error) break;
        if (auto flushed = flush_one(it->path(), folder); !flushed) return flushed;
    }
    if (error) return std::unexpected(windows::error_text(static_cast<unsigned long>(error.value())));
    return flush_one(path, true);
}

std::expected<void, std::string> read_file(const std::filesystem::path& path, std::size_t limit, std::string& content) {
    content.clear();
    HANDLE handle = open_shared(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    File file(reinterpret_cast<std::intptr_t>(handle));
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) && size.QuadPart > 0)
        content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size.QuadPart, limit + std::uint64_t{1})));
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) return last_error();
        if (got == 0) return {};
        if (content.size() + got > limit) return std::unexpected(windows::error_text(ERROR_FILE_TOO_LARGE));
        content.append(buffer, got);
    }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    std::string content;
    if (auto read = read_file(path, limit, content); !read) return std::unexpected(read.error());
    return content;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& path) {
    std::wstring full = windows::long_path(path);
    // Past the root: "\\?\C:\" or "\\?\UNC\server\share\".
    std::size_t start = 4;
    if (full.starts_with(LR"(\\?\UNC\)")) {
        start = full.find(L'\\', full.find(L'\\', 8) + 1);
        if (start == std::wstring::npos) return {};
    } else {
        start = full.find(L'\\', 4);
        if (start == std::wstring::npos) return {};
    }
    while (start != std::wstring::npos) {
        std::size_t end = full.find(L'\\', start + 1);
        std::wstring folder = full.substr(0, end);
        if (end == start + 1 || folder.size() <= start + 1) {
            start = end;
            continue;
        }
        if (!CreateDirectoryW(folder.c_str(), nullptr)) {
            // An existing folder is fine, whatever the refusal said (a protected one may answer "access denied").
            DWORD error = GetLastError();
            DWORD attributes = GetFileAttributesW(folder.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(windows::error_text(error));
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                return std::unexpected(windows::error_text(end == std::wstring::npos ? ERROR_ALREADY_EXISTS
                                                                                     : ERROR_PATH_NOT_FOUND));
        }
        start = end;
    }
    return {};
}

}  // namespace platform
