/*
 * Turns a folder into a content-addressed store plus a manifest that tells how to rebuild each
 * file. publish_folder collects and sorts the relative paths, then hands them one by one to
 * publish_file, which stores the chunks and returns the manifest entry. The first error ends the
 * run and is passed up as text, leaving chunks already written in place.
 */
#include "publish_folder.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/sha256.h"
#include "update/write_atomic.h"

namespace publish {

namespace {

std::unexpected<std::string> failure(const std::string& what, const std::filesystem::path& path) {
    return std::unexpected(what + " " + path.string());
}

std::expected<launcher::File, std::string> publish_file(const std::filesystem::path& path, std::string manifest_path,
                                                        const std::filesystem::path& chunks) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure("cannot read", path);
    launcher::File file{std::move(manifest_path), 0, {}, {}};
    platform::Sha256 whole;
    std::string piece(launcher::chunk_size, '\0');
    // With 1 MiB chunks, a 2.5 MiB file gives two full pieces and a half one, whose short read
    // ends the loop. A file of exactly 2 MiB needs a third read that gets 0 bytes. An empty file
    // ends with size 0 and no chunks.
    for (;;) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        std::string_view chunk(piece.data(), got);
        whole.update(chunk);
        file.size += got;
        std::string hash = platform::sha256_hex(chunk);
        std::filesystem::path stored = chunks / hash;
        // The name is the hash of the content, so an existing name is taken as the same bytes and
        // not rewritten.
        if (!std::filesystem::exists(stored))
            if (auto written = launcher::write_atomic(stored, chunk); !written) return std::unexpected(written.error());
        file.chunks.push_back(std::move(hash));
        if (got < piece.size()) break;
    }
    // A read error also gives a short count and leaves the loop like end of file; bad() tells them
    // apart.
    if (in.bad()) return failure("cannot read", path);
    file.sha256 = whole.finish_hex();
    return file;
}

}  // namespace

std::expected<launcher::Manifest, std::string> publish_folder(const std::filesystem::path& source,
                                                              const std::filesystem::path& output,
                                                              const std::string& build, std::uint32_t protocol) {
    std::error_code error;
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(source, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file()) paths.push_back(std::filesystem::relative(it->path(), source).generic_string());
    if (error) return std::unexpected(error.message());
    // Directory iteration order is unspecified, so sorting keeps the manifest's file order
    // repeatable.
    std::sort(paths.begin(), paths.end());

    std::filesystem::path chunks = output / "chunks";
    std::filesystem::create_directories(chunks, error);
    if (error) return std::unexpected(error.message());

    launcher::Manifest manifest{1, build, protocol, {}};
    for (const std::string& path : paths) {
        auto file = publish_file(source / path, path, chunks);
        if (!file) return std::unexpected(file.error());
        manifest.files.push_back(std::move(*file));
    }
    // Written last, so the manifest appears only once its chunks are stored.
    if (auto written = launcher::write_atomic(output / "launcher-manifest.json", launcher::serialize_manifest(manifest));
        !written)
        return std::unexpected(written.error());
    return manifest;
}

}  // namespace publish
