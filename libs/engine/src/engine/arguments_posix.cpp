/*
 * Splits the command line that Linux shows in /proc into strings; an unreadable file gives an
 * empty list.
 */
#include <fstream>
#include <iterator>

#include "engine/arguments.h"

namespace engine {

std::vector<std::string> process_arguments() {
  // Linux keeps them NUL-separated, each one NUL-terminated.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // An empty argument is kept, as two NULs in a row give an empty substring.
  for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    arguments.push_back(all.substr(start, end - start));
  return arguments;
}

}  // namespace engine
