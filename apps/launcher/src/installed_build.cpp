/*
 * Follows the installed version to its manifest and returns the build name; each step that fails
 * ends in an empty string, which `panel_view` words as "not installed".
 */
#include "installed_build.h"

#include "platform/files.h"
#include "update/installed_version.h"
#include "update/manifest.h"

namespace launcher {

namespace {

// The largest manifest the updater downloads.
constexpr std::size_t release_limit = 8 << 20;

}  // namespace

std::string read_installed_build(const std::filesystem::path& data_folder) {
    std::optional<std::string> version = read_installed_version(data_folder);
    if (!version) return {};
    // The size limit bounds how much a damaged or oversized file can load.
    auto document = platform::read_file(data_folder / "versions" / *version / "release.json", release_limit);
    if (!document) return {};
    auto manifest = deserialize_manifest(*document);
    if (!manifest) return {};
    return manifest->build;
}

}  // namespace launcher
