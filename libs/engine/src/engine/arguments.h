#pragma once
// The process's command-line arguments, the program's own path first, as the operating system
// holds them (no need to pass them down from main).

#include <string>
#include <vector>

namespace engine {

std::vector<std::string> process_arguments();

}  // namespace engine
