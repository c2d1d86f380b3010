#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace launcher {

// The installed version name that `current.json` in `data_folder` records, or nothing when the file is
// missing, unreadable, not exactly one JSON string, or names something unsafe to use in a path.
std::optional<std::string> read_installed_version(const std::filesystem::path& data_folder);

}  // namespace launcher
