#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

// Replaces the file `target` with exactly `content`, never writing the target in place: the content goes
// to its temporary (see temporary_name), is flushed to disk, and a rename moves it over the target. A
// reader sees the old file or the new one, never a part. A failure returns the operating system's text;
// the temporary then stays behind and the target keeps its previous content (or stays absent).
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::span<const std::byte> content);
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view content);

}  // namespace launcher
