#pragma once

#include <string_view>

namespace launcher {

// Whether `name` may be used as one file or folder name below the data folder. Names come from the
// download server and from disk, so anything that could climb out of a folder, name a device, or be
// read differently by another file system is refused.
bool is_safe_component(std::string_view name);

}  // namespace launcher
