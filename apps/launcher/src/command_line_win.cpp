#include "command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace launcher {

namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

}  // namespace

// The arguments never change while the process runs, so they are read once: the wide command line,
// split the way the C runtime splits it, in UTF-8.
const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> arguments = [] {
    std::vector<std::string> list;
    int count = 0;
    if (wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count)) {
      for (int i = 0; i < count; ++i) list.push_back(utf8(words[i]));
      LocalFree(words);
    }
    return list;
  }();
  return arguments;
}

}  // namespace launcher
