#pragma once

#include <filesystem>

namespace launcher {

// The temporary a file is written to before it replaces `target`: beside it, with the file name's
// extension replaced by `partial` (`current.json` → `current.partial`), or `.partial` appended when the
// name has no extension (a chunk's hash, `.config`).
std::filesystem::path temporary_name(const std::filesystem::path& target);

}  // namespace launcher
