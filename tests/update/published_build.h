#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "../support/temp_folder.h"
#include "publish_folder.h"
#include "update/install_pass.h"

// A build of the game written from a map of paths to contents and published into a download folder.
struct PublishedBuild {
    TempFolder source;
    launcher::Manifest manifest;

    PublishedBuild(const std::filesystem::path& downloads, const std::map<std::string, std::string>& files,
                   const std::string& build, std::uint32_t protocol = 0) {
        for (const auto& [path, content] : files) write_text(source / path, content);
        auto published = publish::publish_folder(source.path, downloads, build, protocol);
        if (!published) throw std::runtime_error(published.error());
        manifest = std::move(*published);
    }

    std::string version() const { return launcher::version_name(manifest); }
};

// Bytes that do not repeat within a chunk, different for each seed.
inline std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Every report of one pass, in order.
struct ProgressLog {
    using Report = std::tuple<std::string, std::uint64_t, std::uint64_t>;
    std::mutex mutex;
    std::vector<Report> reports;

    launcher::ProgressReporter reporter() {
        return [this](std::string_view message, std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex);
            reports.emplace_back(std::string(message), done, total);
        };
    }
};

// Every file below `folder`, relative to it, with its content.
inline std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[std::filesystem::relative(entry.path(), folder).generic_string()] = read_text(entry.path());
    return files;
}
