#pragma once

#include <span>
#include <string>
#include <vector>

namespace launcher {

// The process's command-line arguments, the program's own path first, as the operating system gave them.
const std::vector<std::string>& process_arguments();

// Whether one argument is exactly `flag` (whole argument, case-sensitive).
bool has_argument(std::span<const std::string> arguments, std::string_view flag);

}  // namespace launcher
