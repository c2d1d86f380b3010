#pragma once

#include <filesystem>

namespace launcher {

// Where the launcher keeps everything it installs: `QuillmereLauncher/live` below the local
// application-data folder. Only computes the path; it neither creates nor checks the folder.
std::filesystem::path data_folder();

}  // namespace launcher
