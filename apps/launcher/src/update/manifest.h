#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The download server's description of one game build, its strict JSON reading, its one canonical
// written form (hashed into the version name and kept as `release.json`) and the checks every
// downloaded manifest must pass before anything touches the disk.
namespace launcher {

// Files are cut into chunks of this size; only a file's last chunk may be shorter.
inline constexpr std::uint64_t chunk_size = 1048576;

struct File {
    std::string path;  // relative to the version folder, components separated by '/'
    std::uint64_t size = 0;
    std::string sha256;               // of the whole file, lowercase hexadecimal
    std::vector<std::string> chunks;  // of each chunk in file order, lowercase hexadecimal
};

struct Manifest {
    std::uint32_t format = 0;
    std::string build;
    std::uint32_t protocol = 0;  // kept and written back, never checked
    std::vector<File> files;
};

// Reads exactly one JSON value: an object with exactly the four keys, or an array of the four values in
// declared order, at both levels. Unknown, missing or repeated keys, null, signs, fractions, exponents,
// out-of-range integers, a byte-order mark and anything after the value but whitespace are refused. The
// failure text is for diagnosis only; callers give their own message.
std::expected<Manifest, std::string> deserialize_manifest(std::string_view document);

// Compact JSON, keys in declared order, no whitespace anywhere.
std::string serialize_manifest(const Manifest& manifest);

// The number of chunks a file of `size` bytes has.
std::uint64_t chunk_count(std::uint64_t size);

// Success, or the player's message for the first broken rule: "Invalid update manifest", "Invalid
// update file", "Update too large", "Conflicting update paths" or "Incomplete or oversized client update".
std::expected<void, std::string> validate_manifest(const Manifest& manifest);

}  // namespace launcher
