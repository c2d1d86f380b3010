#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "update/manifest.h"

namespace publish {

// Publishes every regular file below `source` (paths in byte order, '/' between components) into
// `output`: each distinct 1 MiB chunk once as `chunks/<sha256>`, then `launcher-manifest.json` in the
// canonical form. Chunks already there are kept. Files are read piece by piece, whatever their size.
std::expected<launcher::Manifest, std::string> publish_folder(const std::filesystem::path& source,
                                                              const std::filesystem::path& output,
                                                              const std::string& build, std::uint32_t protocol);

}  // namespace publish
