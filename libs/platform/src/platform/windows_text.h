#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// What the Windows halves of the platform share: UTF-8 to and from Windows' UTF-16, long-path forms, and
// Windows' own texts for its error codes.
namespace platform::windows {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The absolute form of `path` with the long-path prefix (`\\?\C:\…`, `\\?\UNC\server\share\…`), which
// lifts the 260-character limit. The prefix also turns off the rewriting of device names (`CON`, `NUL`),
// so what is named is always the file itself.
std::wstring long_path(const std::filesystem::path& path);

// Windows' text for a system or Winsock error code, without the trailing line break.
std::string error_text(unsigned long code);
std::string last_error_text();

}  // namespace platform::windows
