/*
 * Converts between UTF-8 and UTF-16, builds prefixed absolute paths and turns error codes into
 * UTF-8 text. Both conversions ask Windows twice, first for the size and then for the characters.
 */
#include "platform/windows_text.h"

#include <windows.h>

namespace platform::windows {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The length is passed explicitly, so the size counts no terminator.
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring long_path(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    // An empty path stays empty, and one that already has a prefix must not get a second.
    if (text.empty() || text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return text;
    // The full form also turns '/' into '\' and removes "." and "..", which the prefix would keep.
    DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return text;
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
    // The first call counts the terminator, the second does not: "C:\a" needs 5 and has length 4.
    // A length that reaches the buffer size means the path did not fit.
    if (length == 0 || length >= needed) return text;
    full.resize(length);
    // The two leading backslashes give way to the prefix: "\\server\share" becomes
    // "\\?\UNC\server\share".
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) return "Windows error " + std::to_string(code);
    std::wstring text(buffer, length);
    // Windows allocated this buffer, so it is released with LocalFree once copied.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
}

// Call this straight after the failure, since another Windows call may replace the thread's error
// code.
std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace platform::windows
