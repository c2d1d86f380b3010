#include <gtest/gtest.h>
#include <set>

#include "../support/nginx_server.h"
#include "platform/sha256.h"
#include "published_build.h"
#include "update/installed_version.h"

namespace {

// The request lines of the access log from `first` on.
std::vector<std::string> served_since(const NginxServer& nginx, std::size_t first) {
    auto lines = nginx.access_log();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end());
}

std::vector<std::string> expected_requests(const std::set<std::string>& chunks) {
    std::vector<std::string> lines = {"GET /launcher-manifest.json HTTP/1.1 200"};
    for (const std::string& hash : chunks) lines.push_back("GET /chunks/" + hash + " HTTP/1.1 200");
    return lines;
}

// The access log without the byte counts, which the test does not predict for the manifest.
std::vector<std::string> without_sizes(std::vector<std::string> lines) {
    for (std::string& line : lines) line.erase(line.rfind(' '));
    return lines;
}

std::set<std::string> chunks_of(const launcher::Manifest& manifest) {
    std::set<std::string> chunks;
    for (const auto& file : manifest.files) chunks.insert(file.chunks.begin(), file.chunks.end());
    return chunks;
}

TEST(NginxInstall, FreshThenNothingThenOnlyTheNewChunksOfTheNextBuild) {
    TempFolder downloads;
    TempFolder data;
    std::map<std::string, std::string> first_files = {
        {"Quillmere.exe", "#!/bin/sh\nexit 0\n"},
        {"data/world.bin", noise(5 * 1048576 + 12345, 10)},
        {"data/music.bin", noise(3 * 1048576, 11)},
        {"readme.txt", "first build"},
    };
    PublishedBuild first(downloads.path, first_files, "1.0.0");
    NginxServer nginx(downloads.path);
    auto install = [&] { return launcher::check_and_install(data.path, nginx.base(), [](auto...) {}); };

    ASSERT_TRUE(install());
    EXPECT_EQ(without_sizes(served_since(nginx, 0)), expected_requests(chunks_of(first.manifest)));

    std::size_t seen = nginx.access_log().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(without_sizes(served_since(nginx, seen)), expected_requests({}));

    // The next build changes one MiB inside the world, adds a file and keeps the rest.
    std::map<std::string, std::string> second_files = first_files;
    std::string& world = second_files["data/world.bin"];
    world.replace(2 * 1048576, 1048576, noise(1048576, 12));
    second_files["data/new.bin"] = noise(1048576 + 77, 13);
    second_files["readme.txt"] = "second build";
    PublishedBuild second(downloads.path, second_files, "1.1.0");
    std::set<std::string> fresh;
    for (const std::string& hash : chunks_of(second.manifest))
        if (!chunks_of(first.manifest).contains(hash)) fresh.insert(hash);
    ASSERT_EQ(fresh.size(), 4u);  // the changed MiB, the new file's two chunks, the new readme

    seen = nginx.access_log().size();
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->build, "1.1.0");
    EXPECT_EQ(without_sizes(served_since(nginx, seen)), expected_requests(fresh));
    EXPECT_EQ(launcher::read_installed_version(data.path), second.version());

    // Both version folders stand complete side by side; nothing is ever removed.
    for (const PublishedBuild* build : {&first, &second}) {
        auto files = build == &first ? first_files : second_files;
        files["release.json"] = launcher::serialize_manifest(build->manifest);
        EXPECT_EQ(tree(data / "versions" / build->version()), files) << build->manifest.build;
    }
}

}  // namespace
