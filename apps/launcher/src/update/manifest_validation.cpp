/*
 * Decides whether an update manifest may be installed, returning a message for the first rule it
 * breaks. validate_manifest checks the header fields, then each file entry by itself, then the
 * paths against one another, and last the total size and the presence of the game executable. The
 * comparison between paths works on a set of lower-cased paths that the per-file loop fills, so it
 * has to come after that loop.
 */
#include <set>

#include "update/is_safe_component.h"
#include "update/manifest.h"

namespace launcher {

namespace {

constexpr std::size_t max_build_bytes = 100;
constexpr std::size_t max_files = 20000;
constexpr std::size_t max_path_bytes = 220;
constexpr std::uint64_t max_total_bytes = 8589934592;  // 8 GiB

std::unexpected<std::string> broken(const char* message) { return std::unexpected(std::string(message)); }

// Upper-case digits are refused, so a hash has a single spelling and can be compared as plain
// text.
bool is_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty parts are kept: `a//b` gives `a`, an empty part and `b`, and an empty path gives one empty
// part. The result therefore holds at least one element, which takes_an_updater_name relies on for
// `front()`. The parts are views into the caller's text.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

bool file_entry_is_sound(const File& file) {
    if (file.path.size() > max_path_bytes) return false;
    for (std::string_view part : components(file.path))
        if (!is_safe_component(part)) return false;
    if (!is_hash(file.sha256)) return false;
    if (file.chunks.size() != chunk_count(file.size)) return false;
    for (const std::string& chunk : file.chunks)
        if (!is_hash(chunk)) return false;
    return true;
}

// Names the updater writes into a version folder itself: `release.json` at the top and temporaries
// ending in `.partial`. A game file, or a folder on the way to one, by such a name would make every
// install fail at the moment the updater writes there.
bool takes_an_updater_name(std::string_view lower_path) {
    auto parts = components(lower_path);
    if (parts.front() == "release.json") return true;
    for (std::string_view part : parts)
        if (part.ends_with(".partial")) return true;
    return false;
}

bool has_a_file_as_folder(std::string_view lower_path, const std::set<std::string, std::less<>>& paths) {
    // For `a/b/c` this looks up `a` and then `a/b`, not the whole path, so an entry does not clash
    // with itself.
    for (auto slash = lower_path.find('/'); slash != std::string_view::npos; slash = lower_path.find('/', slash + 1))
        if (paths.contains(lower_path.substr(0, slash))) return true;
    return false;
}

}  // namespace

// Rounds up without first adding to `size`, which could overflow near the top of the range. Size 0
// needs no chunks, and one byte more than a full chunk needs two.
std::uint64_t chunk_count(std::uint64_t size) { return size / chunk_size + (size % chunk_size != 0 ? 1 : 0); }

std::expected<void, std::string> validate_manifest(const Manifest& manifest) {
    if (manifest.format != 1 || !is_safe_component(manifest.build) || manifest.build.size() > max_build_bytes ||
        manifest.files.empty() || manifest.files.size() > max_files)
        return broken("Invalid update manifest");

    std::set<std::string, std::less<>> paths;
    std::uint64_t total = 0;
    for (const File& file : manifest.files) {
        if (!file_entry_is_sound(file)) return broken("Invalid update file");
        // `Data/A.bin` and `data/a.bin` count as duplicates, because a file system that ignores
        // case would keep them as one file.
        if (!paths.insert(ascii_lower(file.path)).second) return broken("Invalid update file");
        // Without the overflow check, huge sizes could wrap round to a small total and pass the
        // limit below.
        if (__builtin_add_overflow(total, file.size, &total)) return broken("Update too large");
    }

    // Needs the complete set, since a file `a` may be listed after `a/b`.
    for (const std::string& path : paths)
        if (takes_an_updater_name(path) || has_a_file_as_folder(path, paths)) return broken("Conflicting update paths");

    if (total > max_total_bytes || !paths.contains("quillmere.exe")) return broken("Incomplete or oversized client update");
    return {};
}

}  // namespace launcher
