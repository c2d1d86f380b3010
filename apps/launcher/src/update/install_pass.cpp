#include "update/install_pass.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "builtin/settings.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "update/ordered_tasks.h"
#include "update/temporary_name.h"
#include "update/write_atomic.h"

namespace launcher {

namespace {

using ChunkPlan = std::map<std::string, std::uint64_t>;  // hash → size, in ascending hash order
using Result = OrderedTasks::Result;

// Threads for the hashing and disk work beside the sequential downloads: every core, within reason.
// Writing even into the page cache can take longer than a chunk's download, so the writes of many
// chunks overlap too.
std::size_t worker_threads() { return std::clamp(std::thread::hardware_concurrency(), 4u, 16u); }

// Checks of stored chunks and game files queued beyond the running ones: most are small, and on a busy
// machine the threads would otherwise wait for the pass's own thread to hand them the next one.
std::size_t checks_ahead() { return 4 * worker_threads(); }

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
    thread_local std::string content;  // one chunk's room per thread, for every file it assembles
    for (const std::string& hash : file.chunks) {
        if (auto read = platform::read_file(chunks / hash, chunk_size, content); !read) return read;
        written += content.size();
        hasher.update(content);
        if (auto put = platform::write_all(*out, content); !put) return put;
    }
    // The manifest carries no file modes; the game's executable needs its execute bits.
    if (is_game_executable(file.path))
        if (auto made = platform::make_executable(*out); !made) return made;
    platform::start_flush(*out);
    out->close();
    if (written != file.size || hasher.finish_hex() != file.sha256) return fail("Assembled client failed verification");
    // Not waited for one by one: every check verifies every file again, and the pass flushes the whole
    // file system once before `current.json` may name the version.
    return platform::rename_over(temporary, target);
}

// A verified executable that lost its execute bits would start nothing.
Result keep_executable(const std::filesystem::path& path) {
    constexpr auto executable = std::filesystem::perms(0755);
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (!error && (status.permissions() & std::filesystem::perms::all) == executable) return {};
    std::filesystem::permissions(path, executable, error);
    if (error) return fail(error.message());
    return {};
}

// After a failure the pass leaves only the first failed task's temporary: a task started after it that
// failed too, having written its own temporary, takes that temporary away again.
void remove_later_temporaries(const OrderedTasks::Outcome& outcome, const std::vector<char>& wrote_temporary,
                              const std::function<std::filesystem::path(std::size_t)>& temporary_of) {
    for (std::size_t index : outcome.failed_after_it) {
        if (!wrote_temporary[index]) continue;
        std::error_code error;
        std::filesystem::path temporary = temporary_of(index);
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(temporary, error)))
            std::filesystem::remove(temporary, error);
    }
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
    // The time-out covers each whole request, connecting included. Chunks come in large pieces.
    auto client = platform::HttpSession::create({.timeout = request_timeout,
                                                 .connect_timeout = request_timeout,
                                                 .redirect_body_is_content = true,
                                                 .ca_file = std::string(builtin::ca_file()),
                                                 .receive_buffer = 512 * 1024});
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

    // Check the store: every planned chunk is read and hashed, on several threads at once.
    const std::vector<std::pair<std::string, std::uint64_t>> planned(plan->begin(), plan->end());
    std::vector<char> stored(planned.size());
    {
        OrderedTasks checks(worker_threads(), {}, checks_ahead());
        for (std::size_t i = 0; i < planned.size() && checks.ready(); ++i)
            checks.start([&, i]() -> Result {
                const auto& [hash, size] = planned[i];
                stored[i] = holds(chunks / hash, size, hash);
                return {};
            });
        checks.finish();
    }
    std::vector<std::pair<std::string, std::uint64_t>> queue;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (stored[i]) continue;
        queue.push_back(planned[i]);
        total += planned[i].second;
    }

    // Chunks are downloaded one after the other; each is verified and written beside the next downloads,
    // and counted as soon as it and all before it are stored. The first failure ends the downloads.
    report("Updating game", 0, total);
    std::uint64_t done = 0;
    std::optional<std::string> failed_download;
    std::vector<char> wrote_chunk(queue.size());
    OrderedTasks writes(worker_threads(), [&](std::size_t i) {
        done += queue[i].second;
        report("Updating game", done, total);
    });
    for (std::size_t i = 0; i < queue.size() && !writes.failed(); ++i) {
        const auto& [hash, size] = queue[i];
        auto content = fetch_limited(*client, *base, "chunks/" + hash, chunk_size);
        if (!content) {
            failed_download = content.error();
            break;
        }
        if (!writes.ready()) break;
        writes.start([&, i, content = std::move(*content)]() -> Result {
            const auto& [hash, size] = queue[i];
            if (content.size() != size || platform::sha256_hex(content) != hash)
                return fail("Downloaded update chunk failed verification; retry the update");
            wrote_chunk[i] = 1;
            return write_atomic(chunks / hash, content, Flush::with_the_file_system);
        });
    }
    auto downloaded = writes.finish();
    remove_later_temporaries(downloaded, wrote_chunk, [&](std::size_t i) { return temporary_name(chunks / queue[i].first); });
    // A write started before a failed download comes first.
    if (!downloaded.first_failure) return fail(downloaded.first_failure.error());
    if (failed_download) return fail(*failed_download);

    if (auto made = platform::create_folders(version_folder); !made) return fail(made.error());
    std::filesystem::path executable;
    const std::uint64_t count = manifest.files.size();
    std::vector<std::filesystem::path> targets;
    for (const File& file : manifest.files) targets.push_back(below(version_folder, file.path));
    // Files are verified, and assembled where they do not verify, several at once; "Verifying game files"
    // tells, in manifest order, how many of them are done.
    report("Verifying game files", 0, count);
    std::vector<char> wrote_file(count);
    OrderedTasks files(
        worker_threads(), [&](std::size_t i) {
            if (i + 1 < count) report("Verifying game files", i + 1, count);
        },
        checks_ahead());
    for (std::size_t i = 0; i < count; ++i) {
        const File& file = manifest.files[i];
        // Two files of one stem ("a.bin", "a.dat") share a temporary: the second waits for the first.
        if (!files.ready(temporary_name(targets[i]).string())) break;
        const bool is_executable = is_game_executable(file.path);
        if (is_executable) executable = targets[i];
        files.start(
            [&, i, is_executable]() -> Result {
                if (file_matches(manifest.files[i], targets[i])) return is_executable ? keep_executable(targets[i]) : Result{};
                wrote_file[i] = 1;
                return assemble(manifest.files[i], chunks, targets[i]);
            },
            temporary_name(targets[i]).string());
    }
    auto assembled = files.finish();
    remove_later_temporaries(assembled, wrote_file, [&](std::size_t i) { return temporary_name(targets[i]); });
    if (!assembled.first_failure) return fail(assembled.first_failure.error());

    // The chunks and game files were left to the system; they are on the disk before the version is named.
    if (auto flushed = platform::flush_file_system(version_folder); !flushed) return fail(flushed.error());
    if (auto written = write_atomic(version_folder / "release.json", serialize_manifest(manifest)); !written)
        return fail(written.error());
    if (auto written = write_atomic(data_folder / "current.json", "\"" + version + "\""); !written)
        return fail(written.error());
    report("Ready", 1, 1);
    return InstalledBuild{manifest.build, executable};
}

}  // namespace launcher
