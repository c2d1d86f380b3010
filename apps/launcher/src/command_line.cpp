/*
 * Matches whole arguments only, so a flag with "=value" appended does not count.
 */
#include "command_line.h"

#include <algorithm>

namespace launcher {

bool has_argument(std::span<const std::string> arguments, std::string_view flag) {
  return std::ranges::any_of(arguments, [flag](const std::string& argument) { return argument == flag; });
}

}  // namespace launcher
