#include "update/temporary_name.h"

#include <string>

namespace launcher {

std::filesystem::path temporary_name(const std::filesystem::path& target) {
    std::string name = target.filename().string();
    // A leading dot starts a hidden name, not an extension.
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return target.parent_path() / (name + ".partial");
}

}  // namespace launcher
