#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/url.h"
#include "update/manifest.h"

// One install pass: brings the game client in the data folder in line with the build the download
// server publishes, and proves it file by file.
namespace launcher {

// Told what the pass is doing: a message and how far it is (bytes while downloading, files while
// verifying). Called one call at a time, in order, from the pass's thread or from one of its worker threads.
using ProgressReporter = std::function<void(std::string_view message, std::uint64_t done, std::uint64_t total)>;

struct InstalledBuild {
    std::string build;
    std::filesystem::path executable;  // the game executable in the version folder
};

inline constexpr std::uint64_t manifest_limit = 8388608;
inline constexpr std::chrono::milliseconds update_request_timeout = std::chrono::seconds(120);

// Downloads and validates the manifest at `base_address` (an https address, or any address on the
// loopback host), fetches the chunks the store lacks, assembles every file of the version folder, then
// records the version in `current.json`. Returns the build and its executable, or the player's message.
std::expected<InstalledBuild, std::string> check_and_install(const std::filesystem::path& data_folder,
                                                             std::string_view base_address,
                                                             const ProgressReporter& report,
                                                             std::chrono::milliseconds request_timeout = update_request_timeout);

// The base address parsed and accepted for updates: https anywhere, anything on 127.0.0.1 or localhost.
std::expected<platform::Url, std::string> parse_update_address(std::string_view base_address);

// `name` resolved against `base` and downloaded; more than `limit` bytes is a failure.
std::expected<std::string, std::string> fetch_limited(platform::HttpSession& client, const platform::Url& base,
                                                      std::string_view name, std::uint64_t limit);

// Whether the file at `path` has the entry's length and SHA-256. Read piece by piece, so a large game
// file costs little memory; a file of the wrong length is not read at all beyond its size.
bool file_matches(const File& file, const std::filesystem::path& path);

// "<build>-<first 12 hex digits of the SHA-256 of the canonical form>".
std::string version_name(const Manifest& manifest);

}  // namespace launcher
