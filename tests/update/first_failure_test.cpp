// How far a pass gets: progress after each chunk stored, and a pass that ends at its first failure,
// with real disk failures (file systems mounted for the test: Linux only).
#ifndef _WIN32
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <sys/mount.h>
#include <thread>

#include "install_fixture.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace {

using namespace std::chrono_literals;

const std::string no_space = platform::error_text(ENOSPC);
const std::string is_a_folder = platform::error_text(EISDIR);

// The distinct chunk hashes of a build, in the order the pass fetches them.
std::vector<std::string> chunk_order(const launcher::Manifest& manifest) {
    std::set<std::string> distinct;
    for (const auto& file : manifest.files) distinct.insert(file.chunks.begin(), file.chunks.end());
    return {distinct.begin(), distinct.end()};
}

std::vector<std::string> chunk_targets(const std::vector<std::string>& hashes, std::size_t count) {
    std::vector<std::string> targets = {"/downloads/launcher-manifest.json"};
    for (std::size_t i = 0; i < count; ++i) targets.push_back("/downloads/chunks/" + hashes[i]);
    return targets;
}

// A build whose chunks are all 1 MiB: an empty executable and `count` files of `chunks` chunks each.
std::map<std::string, std::string> whole_chunk_files(unsigned count, unsigned chunks) {
    std::map<std::string, std::string> files = {{"Quillmere.exe", ""}};
    for (unsigned i = 0; i < count; ++i) files["data/f" + std::to_string(10 + i) + ".bin"] = noise(chunks * 1048576, 50 + i);
    return files;
}

// The downloads stopped at the chunk whose write failed: the one after it may have been under way.
void expect_downloads_ended_at(const std::vector<std::string>& targets, const std::vector<std::string>& hashes,
                               std::size_t failed) {
    if (targets.size() == failed + 3) {
        EXPECT_EQ(targets, chunk_targets(hashes, failed + 2));
    } else {
        EXPECT_EQ(targets, chunk_targets(hashes, failed + 1));
    }
}

std::vector<ProgressLog::Report> verifying_up_to(std::uint64_t last, std::uint64_t count) {
    std::vector<ProgressLog::Report> reports;
    for (std::uint64_t i = 0; i <= last; ++i) reports.emplace_back("Verifying game files", i, count);
    return reports;
}

std::vector<ProgressLog::Report> reports_from(const ProgressLog& log, const std::string& message) {
    std::vector<ProgressLog::Report> picked;
    for (const auto& report : log.reports)
        if (std::get<0>(report) == message) picked.push_back(report);
    return picked;
}

std::vector<ProgressLog::Report> updating(std::initializer_list<std::uint64_t> done, std::uint64_t total) {
    std::vector<ProgressLog::Report> reports;
    for (std::uint64_t d : done) reports.emplace_back("Updating game", d, total);
    return reports;
}

// Names of the entries of a folder, sorted; empty when it does not exist.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// Downloads of the named chunks wait `delay` before they are answered.
void delay_chunks(LoopbackServer& server, std::set<std::string> hashes, std::chrono::milliseconds delay) {
    server.set_handler([hashes = std::move(hashes), delay](const test_support::ReceivedRequest& request) -> std::optional<Reply> {
        for (const auto& hash : hashes)
            if (request.target.ends_with(hash)) std::this_thread::sleep_for(delay);
        return std::nullopt;
    });
}

// A small file system of its own for the data folder, so that the disk fills up for real.
struct SmallDisk {
    TempFolder mount_point;
    bool mounted = false;
    explicit SmallDisk(const char* size) {
        mounted = ::mount("tmpfs", mount_point.path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(mount_point.path.c_str(), MNT_DETACH);
    }
};

TEST_F(InstallFixture, EachChunkIsCountedOnceStoredAndAStalledDownloadLeavesTheBarAtWhatIsStored) {
    PublishedBuild build(downloads.path, whole_chunk_files(1, 4), "b");
    auto hashes = chunk_order(build.manifest);
    ASSERT_EQ(hashes.size(), 4u);
    std::atomic<bool> release = false;
    server.set_handler([&, last = hashes.back()](const test_support::ReceivedRequest& request) -> std::optional<Reply> {
        for (int waited = 0; request.target.ends_with(last) && !release && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
        return std::nullopt;
    });
    std::expected<launcher::InstalledBuild, std::string> result;
    std::thread pass([&] { result = launcher::check_and_install(data.path, base, progress.reporter()); });

    // While the last download hangs, the three chunks before it show as stored.
    const auto stored_three = updating({0, 1048576, 2 * 1048576, 3 * 1048576}, 4 * 1048576);
    auto shown = [&] {
        std::lock_guard lock(progress.mutex);
        return progress.reports;
    };
    for (int waited = 0; shown() != stored_three && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shown(), stored_three);
    release = true;
    pass.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(reports_from(progress, "Updating game"), updating({0, 1048576, 2 * 1048576, 3 * 1048576, 4 * 1048576}, 4 * 1048576));
}

TEST_F(InstallFixture, AFailedChunkWriteEndsTheDownloads) {
    PublishedBuild build(downloads.path, whole_chunk_files(1, 5), "b");
    auto hashes = chunk_order(build.manifest);
    // The second chunk cannot be written: a folder stands where its temporary goes. The download after
    // it may be under way when that write fails (it is slowed down so that the failure is known before it
    // ends); nothing is fetched or stored after that one.
    std::filesystem::create_directories(data / "chunks" / (hashes[1] + ".partial"));
    delay_chunks(server, {hashes[2]}, 300ms);

    EXPECT_EQ(error_of_install(), is_a_folder);
    expect_downloads_ended_at(targets_since(0), hashes, 1);
    EXPECT_EQ(progress.reports, updating({0, 1048576}, 5 * 1048576));
    EXPECT_EQ(entries(data / "chunks"), (std::set<std::string>{hashes[0], hashes[1] + ".partial"}));
    EXPECT_TRUE(std::filesystem::is_directory(data / "chunks" / (hashes[1] + ".partial")));
    EXPECT_EQ(entries(data.path), std::set<std::string>{"chunks"});
}

TEST_F(InstallFixture, AFullDiskAtAChunkWriteEndsTheDownloads) {
    SmallDisk disk("2560k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here (needs root in a mount namespace)";
    const auto live = disk.mount_point / "live";
    PublishedBuild build(downloads.path, whole_chunk_files(1, 6), "b");
    auto hashes = chunk_order(build.manifest);
    // Each download waits a little, so each write has ended before the next one starts.
    delay_chunks(server, {hashes.begin(), hashes.end()}, 100ms);

    auto result = launcher::check_and_install(live, base, progress.reporter());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), no_space);
    // Two chunks fit; the third fills the disk.
    expect_downloads_ended_at(targets_since(0), hashes, 2);
    EXPECT_EQ(progress.reports, updating({0, 1048576, 2 * 1048576}, 6 * 1048576));
    EXPECT_EQ(entries(live / "chunks"), (std::set<std::string>{hashes[0], hashes[1], hashes[2] + ".partial"}));
    for (std::size_t i : {0, 1}) EXPECT_EQ(platform::sha256_hex(read_text(live / "chunks" / hashes[i])), hashes[i]);
    EXPECT_EQ(entries(live), std::set<std::string>{"chunks"});
}

TEST_F(InstallFixture, AFailedAssemblyStartsNoFurtherFile) {
    // 24 files of 1 MiB after the executable; a folder stands where the first one's temporary goes.
    PublishedBuild build(downloads.path, whole_chunk_files(24, 1), "b");
    const auto version = data / "versions" / build.version();
    ASSERT_EQ(build.manifest.files[1].path, "data/f10.bin");
    std::filesystem::create_directories(version / "data/f10.partial");

    EXPECT_EQ(error_of_install(), is_a_folder);
    EXPECT_EQ(targets_since(0), chunk_targets(chunk_order(build.manifest), 24));
    EXPECT_EQ(reports_from(progress, "Verifying game files"), verifying_up_to(1, 25));
    EXPECT_EQ(progress.reports.back(), ProgressLog::Report("Verifying game files", 1, 25));
    // What was in flight may have ended, whole; nothing was started once the failure was known, and no
    // other temporary stays.
    std::size_t later = 0;
    for (std::size_t i = 2; i < build.manifest.files.size(); ++i) {
        const auto& file = build.manifest.files[i];
        if (!std::filesystem::exists(version / file.path)) continue;
        ++later;
        EXPECT_TRUE(launcher::file_matches(file, version / file.path)) << file.path;
    }
    EXPECT_LT(later, 23u);
    for (const auto& name : entries(version / "data")) EXPECT_TRUE(name.ends_with(".bin") || name == "f10.partial") << name;
    EXPECT_TRUE(std::filesystem::is_directory(version / "data/f10.partial"));
    EXPECT_EQ(entries(version), (std::set<std::string>{"Quillmere.exe", "data"}));
    EXPECT_FALSE(std::filesystem::exists(data / "current.json"));
}

TEST_F(InstallFixture, AFullDiskAtAnAssemblyEndsThePass) {
    SmallDisk disk("4m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here (needs root in a mount namespace)";
    const auto live = disk.mount_point / "live";
    // The chunks fit (3 MiB and a little); the big file does not fit beside them.
    std::map<std::string, std::string> files = {
        {"Quillmere.exe", ""}, {"data/big.bin", noise(3 * 1048576, 70)}, {"data/later.bin", noise(200000, 71)}};
    PublishedBuild build(downloads.path, files, "b");
    const auto version = live / "versions" / build.version();

    auto result = launcher::check_and_install(live, base, progress.reporter());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), no_space);
    EXPECT_EQ(targets_since(0), chunk_targets(chunk_order(build.manifest), 4));
    EXPECT_EQ(reports_from(progress, "Verifying game files"), verifying_up_to(1, 3));
    EXPECT_EQ(progress.reports.back(), ProgressLog::Report("Verifying game files", 1, 3));
    EXPECT_EQ(entries(live / "chunks").size(), 4u);
    EXPECT_EQ(read_text(version / "Quillmere.exe"), "");
    // The file that failed leaves its temporary; the one after it is whole or absent, without one.
    auto data_entries = entries(version / "data");
    data_entries.erase("later.bin");
    EXPECT_EQ(data_entries, std::set<std::string>{"big.partial"});
    if (std::filesystem::exists(version / "data/later.bin")) {
        EXPECT_EQ(read_text(version / "data/later.bin"), files["data/later.bin"]);
    }
    EXPECT_FALSE(std::filesystem::exists(version / "release.json"));
    EXPECT_FALSE(std::filesystem::exists(live / "current.json"));
}

}  // namespace
#endif
