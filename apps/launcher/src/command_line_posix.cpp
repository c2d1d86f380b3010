#include "command_line.h"

#include <fstream>
#include <iterator>

namespace launcher {

// The arguments never change while the process runs, so they are read once.
const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> arguments = [] {
    std::vector<std::string> list;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      list.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return list;
  }();
  return arguments;
}

}  // namespace launcher
