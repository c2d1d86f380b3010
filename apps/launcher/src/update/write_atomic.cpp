/*
 * Replaces a file by writing a temporary and renaming it over the target, returning at the first
 * step that fails. The text overload forwards to the byte overload, which does all the work.
 */
#include "update/write_atomic.h"

#include "platform/files.h"
#include "update/temporary_name.h"

namespace launcher {

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::span<const std::byte> content,
                                              Flush flush) {
    std::filesystem::path temporary = temporary_name(target);
    auto file = platform::create_or_truncate(temporary);
    if (!file) return std::unexpected(file.error());
    if (auto written = platform::write_all(*file, content); !written) return written;
    // Here the rename does not wait for the flush, which has only been started.
    if (flush == Flush::with_the_file_system) {
        platform::start_flush(*file);
        return platform::rename_over(temporary, target);
    }
    // The flush comes before the rename; otherwise a crash could leave the target's name on
    // content that never reached the disk.
    if (auto flushed = platform::flush_to_disk(*file); !flushed) return flushed;
    // Renamed while still open; the handle closes when `file` goes out of scope, on every path.
    return platform::replace_file(temporary, target);
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                              Flush flush) {
    return write_atomic(target, std::as_bytes(std::span(content.data(), content.size())), flush);
}

}  // namespace launcher
