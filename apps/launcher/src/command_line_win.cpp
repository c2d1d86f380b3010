#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "command_line.h"

namespace launcher {
namespace {
// UTF-8 of one argument. A broken UTF-16 sequence becomes U+FFFD, so such an argument matches no flag.
std::string utf8(const wchar_t* wide) {
  int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
  text.pop_back();  // the terminating zero
  return text;
}
}  // namespace

// The arguments never change while the process runs, so they are read once, split the way the C
// runtime splits them.
const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> arguments = [] {
    std::vector<std::string> list;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
      for (int i = 0; i < count; ++i) list.push_back(utf8(wide[i]));
      LocalFree(wide);
    }
    return list;
  }();
  return arguments;
}

}  // namespace launcher
