#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

// When the new content reaches the disk. `now`: before the rename, and the rename itself right after.
// `with_the_file_system`: started at once but waited for only by the next `flush_file_system`, for files
// that every pass verifies again before it trusts them, so a crash that tears one only costs its rewrite.
enum class Flush { now, with_the_file_system };

// Replaces the file `target` with exactly `content`, never writing the target in place: the content goes
// to its temporary (see temporary_name) and a rename moves it over the target. A reader sees the old file
// or the new one, never a part. A failure returns the operating system's text; the temporary then stays
// behind and the target keeps its previous content (or stays absent).
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::span<const std::byte> content,
                                              Flush flush = Flush::now);
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                              Flush flush = Flush::now);

}  // namespace launcher
