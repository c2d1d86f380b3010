#pragma once

#include <filesystem>
#include <string>

namespace launcher {

// The build name of the installed version: the `build` of the `release.json` in the version folder that
// `current.json` names. Empty when there is no installed version or its `release.json` cannot be read.
// The manifest is only read, not validated, and no game file is checked.
std::string read_installed_build(const std::filesystem::path& data_folder);

}  // namespace launcher
