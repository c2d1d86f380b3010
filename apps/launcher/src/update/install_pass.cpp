#include "update/install_pass.h"

#include <map>
#include <optional>

#include "builtin/settings.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "update/ordered_tasks.h"
#include "update/temporary_name.h"
#include "update/write_atomic.h"

namespace launcher {

namespace {

using ChunkPlan = std::map<std::string, std::uint64_t>;  // hash → size, in ascending hash order

// Disk work running at once. Each chunk and file is flushed to disk before it is renamed into place; a
// flush waits mostly on the device, and many in flight let the file system commit them together (on a
// fresh install this more than halves the time spent writing).
constexpr std::size_t disk_tasks = 16;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_game_executable(std::string_view path) {
    if (path.size() != 13) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "quillmere.exe"[i]) return false;
    }
    return true;
}

// The manifest path as a path below `folder`; validation has made every component safe.
std::filesystem::path below(const std::filesystem::path& folder, std::string_view manifest_path) {
    std::filesystem::path result = folder;
    for (std::size_t start = 0;;) {
        std::size_t slash = manifest_path.find('/', start);
        result /= std::string(manifest_path.substr(start, slash - start));
        if (slash == std::string_view::npos) return result;
        start = slash + 1;
    }
}

std::expected<ChunkPlan, std::string> plan_chunks(const Manifest& manifest) {
    ChunkPlan plan;
    for (const File& file : manifest.files) {
        for (std::size_t j = 0; j < file.chunks.size(); ++j) {
            std::uint64_t size = std::min<std::uint64_t>(file.size - j * chunk_size, chunk_size);
            auto [at, added] = plan.emplace(file.chunks[j], size);
            if (!added && at->second != size) return fail("Inconsistent chunk sizes");
        }
    }
    return plan;
}

// Whether the file at `path` is exactly `size` bytes with that SHA-256; a longer one is not read through.
bool holds(const std::filesystem::path& path, std::uint64_t size, const std::string& sha256) {
    auto digest = platform::sha256_file(path, size);
    return digest && digest->size == size && digest->sha256 == sha256;
}

// Writes the file from its stored chunks into its temporary, and moves that over the target only when
// the bytes written are the file the manifest describes.
std::expected<void, std::string> assemble(const File& file, const std::filesystem::path& chunks,
                                          const std::filesystem::path& target) {
    if (auto made = platform::create_folders(target.parent_path()); !made) return made;
    std::filesystem::path temporary = temporary_name(target);
    auto out = platform::create_or_truncate(temporary);
    if (!out) return fail(out.error());
    platform::Sha256 hasher;
    std::uint64_t written = 0;
    for (const std::string& hash : file.chunks) {
        auto content = platform::read_file(chunks / hash, chunk_size);
        if (!content) return fail(content.error());
        written += content->size();
        hasher.update(*content);
        if (auto put = platform::write_all(*out, *content); !put) return put;
    }
    // The manifest carries no file modes; the game's executable needs its execute bits, set before the
    // flush so that they reach the disk with the content.
    if (is_game_executable(file.path))
        if (auto made = platform::make_executable(*out); !made) return made;
    if (auto flushed = platform::flush_to_disk(*out); !flushed) return flushed;
    out->close();
    if (written != file.size || hasher.finish_hex() != file.sha256) return fail("Assembled client failed verification");
    return platform::replace_file(temporary, target);
}

}  // namespace

std::string version_name(const Manifest& manifest) {
    return manifest.build + "-" + platform::sha256_hex(serialize_manifest(manifest)).substr(0, 12);
}

bool file_matches(const File& file, const std::filesystem::path& path) { return holds(path, file.size, file.sha256); }

std::expected<InstalledBuild, std::string> check_and_install(const std::filesystem::path& data_folder,
                                                             std::string_view base_address,
                                                             const ProgressReporter& report,
                                                             std::chrono::milliseconds request_timeout) {
    auto base = parse_update_address(base_address);
    if (!base) return fail(base.error());
    auto client = platform::HttpSession::create({.timeout = request_timeout,
                                                 .redirect_body_is_content = true,
                                                 .ca_file = std::string(builtin::ca_file())});
    if (!client) return fail(client.error());

    auto document = fetch_limited(*client, *base, "launcher-manifest.json", manifest_limit);
    if (!document) return fail(document.error());
    auto read = deserialize_manifest(*document);
    if (!read) return fail("Invalid update manifest");
    const Manifest& manifest = *read;
    if (auto valid = validate_manifest(manifest); !valid) return fail(valid.error());

    // Nothing has touched the disk up to here.
    const std::filesystem::path chunks = data_folder / "chunks";
    if (auto made = platform::create_folders(chunks); !made) return fail(made.error());
    const std::string version = version_name(manifest);
    const std::filesystem::path version_folder = data_folder / "versions" / version;
    auto plan = plan_chunks(manifest);
    if (!plan) return fail(plan.error());

    std::vector<std::pair<std::string, std::uint64_t>> queue;
    std::uint64_t total = 0;
    for (const auto& [hash, size] : *plan) {
        if (holds(chunks / hash, size, hash)) continue;
        queue.emplace_back(hash, size);
        total += size;
    }

    // Chunks are downloaded one after the other; writing and flushing them overlaps with the downloads.
    report("Updating game", 0, total);
    std::uint64_t done = 0;
    std::optional<std::string> failure;
    OrderedTasks<std::uint64_t> writes(disk_tasks);
    auto settle_oldest_write = [&] {
        auto [size, written] = writes.finish_oldest();
        if (failure) return;
        if (!written) {
            failure = written.error();
            return;
        }
        done += size;
        report("Updating game", done, total);
    };
    for (const auto& [hash, size] : queue) {
        if (writes.full()) settle_oldest_write();
        if (failure) break;
        auto content = fetch_limited(*client, *base, "chunks/" + hash, chunk_size);
        if (content && (content->size() != size || platform::sha256_hex(*content) != hash))
            content = std::unexpected(std::string("Downloaded update chunk failed verification; retry the update"));
        if (!content) {
            // A write started before this download failed counts first.
            while (!writes.empty()) settle_oldest_write();
            if (!failure) failure = content.error();
            break;
        }
        writes.start(size, [target = chunks / hash, content = std::move(*content)] { return write_atomic(target, content); });
    }
    while (!writes.empty()) settle_oldest_write();
    if (failure) return fail(*failure);

    if (auto made = platform::create_folders(version_folder); !made) return fail(made.error());
    std::filesystem::path executable;
    const std::uint64_t count = manifest.files.size();
    OrderedTasks<std::filesystem::path> files(disk_tasks);  // tagged with the temporary each may write
    auto settle_oldest_file = [&] {
        auto [temporary, assembled] = files.finish_oldest();
        if (!failure && !assembled) failure = assembled.error();
    };
    for (std::uint64_t i = 0; i < count && !failure; ++i) {
        const File& file = manifest.files[i];
        std::filesystem::path target = below(version_folder, file.path);
        std::filesystem::path temporary = temporary_name(target);
        // Two files of one stem ("a.bin", "a.dat") share a temporary: the second waits for the first.
        while (!files.empty() && (files.full() || files.uses(temporary))) settle_oldest_file();
        if (failure) break;
        report("Verifying game files", i, count);
        if (is_game_executable(file.path)) executable = target;
        files.start(temporary, [&file, &chunks, target]() -> std::expected<void, std::string> {
            if (file_matches(file, target)) return {};
            return assemble(file, chunks, target);
        });
    }
    while (!files.empty()) settle_oldest_file();
    if (failure) return fail(*failure);

    if (auto written = write_atomic(version_folder / "release.json", serialize_manifest(manifest)); !written)
        return fail(written.error());
    if (auto written = write_atomic(data_folder / "current.json", "\"" + version + "\""); !written)
        return fail(written.error());
    report("Ready", 1, 1);
    return InstalledBuild{manifest.build, executable};
}

}  // namespace launcher
