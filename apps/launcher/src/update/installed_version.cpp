#include "update/installed_version.h"

#include "platform/files.h"
#include "update/is_safe_component.h"

#include <nlohmann/json.hpp>

namespace launcher {

namespace {

// Far above any real version name; only keeps a stray huge file from being read whole.
constexpr std::size_t read_limit = 1 << 20;

}  // namespace

std::optional<std::string> read_installed_version(const std::filesystem::path& data_folder) {
    auto text = platform::read_file(data_folder / "current.json", read_limit);
    if (!text) return std::nullopt;
    // The JSON reader would skip a byte-order mark; the file must hold the one value and nothing else.
    // It would also stop at a NUL byte and ignore what follows; a NUL belongs nowhere in the file.
    if (text->starts_with("\xEF\xBB\xBF") || text->find('\0') != std::string::npos) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_string()) return std::nullopt;
    std::string name = value.get<std::string>();
    if (!is_safe_component(name)) return std::nullopt;
    return name;
}

}  // namespace launcher
