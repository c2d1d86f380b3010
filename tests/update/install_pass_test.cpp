/*
 * Runs whole update passes against a local server and compares what they requested, reported and
 * left on disk with what the published build implies. A pass fetches the manifest, then the chunks
 * it lacks in hash order, assembles the files below versions, writes release.json there and
 * finally names the version in current.json. The failure tests break one of these steps and check
 * that the later ones left no trace. Tests that run several passes note the request count or the
 * file state in between, to tell the passes apart.
 */
#include "update/install_pass.h"

#include <gtest/gtest.h>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "install_fixture.h"
#include "platform/sha256.h"
#include "update/installed_version.h"

namespace {

using launcher::check_and_install;

// An executable, a file of two chunks, one that shares the first of those, and an empty one.
std::map<std::string, std::string> sample_files() {
    // One byte over 1 MiB, so the file splits into a full chunk and a 1-byte tail.
    std::string big = noise(1048577, 1);
    return {{"Quillmere.exe", "#!/bin/sh\necho game\n"},
            {"data/big.bin", big},
            {"data/copy.bin", big.substr(0, 1048576)},
            {"empty.txt", ""}};
}

// Follows one complete install from the first request to the last progress report, checking each
// result against values derived from the manifest.
TEST_F(InstallFixture, FreshInstallFetchesEachDistinctChunkOnceInHashOrderAndAssemblesTheVersion) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0", 7);
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();

    // The set both removes the duplicate hash and sorts, which gives the order in which the
    // requests are expected.
    std::set<std::string> distinct;
    for (const auto& file : build.manifest.files) distinct.insert(file.chunks.begin(), file.chunks.end());
    // The executable's chunk, the shared 1 MiB chunk and the tail; the empty file has no chunk.
    ASSERT_EQ(distinct.size(), 3u);
    std::vector<std::string> expected = {"/downloads/launcher-manifest.json"};
    for (const std::string& hash : distinct) expected.push_back("/downloads/chunks/" + hash);
    EXPECT_EQ(targets_since(0), expected);
    // The manifest and all chunks travel over a single connection that is kept open.
    EXPECT_EQ(server.connections(), 1);

    const auto version = data / "versions" / build.version();
    // The whole tree is compared, so a surplus file fails the test just as a missing or altered
    // one does.
    EXPECT_EQ(tree(version), [&] {
        auto files = sample_files();
        files["release.json"] = launcher::serialize_manifest(build.manifest);
        return files;
    }());
    // The file holds nothing but the version name as a JSON string, quotes included.
    EXPECT_EQ(read_text(data / "current.json"), "\"" + build.version() + "\"");
    EXPECT_EQ(launcher::read_installed_version(data.path), build.version());
    EXPECT_EQ(installed->build, "0.1.0");
    EXPECT_EQ(installed->executable, version / "Quillmere.exe");
#ifndef _WIN32  // Windows has no execute bits
    struct stat info {};
    ASSERT_EQ(::stat(installed->executable.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(::stat((version / "data/big.bin").c_str(), &info), 0);
    // Only the executable gets execute bits; a data file must have none.
    EXPECT_EQ(info.st_mode & 0111, 0u);
#endif
    // Only whole files: no temporaries anywhere.
    for (const auto& [path, content] : tree(data.path)) EXPECT_FALSE(path.ends_with(".partial")) << path;

    // Bytes: the exe's chunk (20), the 1-byte tail and the shared 1 MiB chunk, in hash order.
    std::uint64_t total = 1048576 + 1 + 20;
    std::vector<ProgressLog::Report> reports = {{"Updating game", 0, total}};
    std::uint64_t done = 0;
    // Works out the running byte count after each chunk by finding a file that uses the hash.
    for (const std::string& hash : distinct) {
        for (const auto& file : build.manifest.files)
            for (std::size_t j = 0; j < file.chunks.size(); ++j)
                if (file.chunks[j] == hash) {
                    // A chunk is as long as what remains of the file, at most 1 MiB: for the tail
                    // of big.bin that is 1048577 - 1048576 = 1.
                    done += std::min<std::uint64_t>(file.size - j * 1048576, 1048576);
                    // Leaves both loops at the first match; otherwise the chunk shared by big.bin
                    // and copy.bin would be added twice.
                    goto counted;
                }
    counted:
        reports.emplace_back("Updating game", done, total);
    }
    // The counter names the files finished so far, 0 to 3 of 4; after the last file comes Ready,
    // not 4 of 4.
    for (std::uint64_t i = 0; i < 4; ++i) reports.emplace_back("Verifying game files", i, 4);
    reports.emplace_back("Ready", 1, 1);
    EXPECT_EQ(progress.reports, reports);
}

TEST_F(InstallFixture, SecondPassDownloadsNothingAndLeavesGameFilesUntouched) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    ASSERT_TRUE(install());
    const auto big = data / "versions" / build.version() / "data/big.bin";
#ifdef _WIN32
    const auto before = std::filesystem::last_write_time(big);
#else
    struct stat before {};
    ASSERT_EQ(::stat(big.c_str(), &before), 0);
#endif
    std::size_t requests = server.requests().size();

    auto again = install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(targets_since(requests), std::vector<std::string>{"/downloads/launcher-manifest.json"});
    ASSERT_FALSE(progress.reports.empty());
    // Nothing is missing from the store, so the total to download is zero.
    EXPECT_EQ(progress.reports.front(), ProgressLog::Report("Updating game", 0, 0));
#ifdef _WIN32
    EXPECT_EQ(std::filesystem::last_write_time(big), before);
#else
    struct stat after {};
    ASSERT_EQ(::stat(big.c_str(), &after), 0);
    // A file rebuilt through a temporary would get another inode, and one written in place another
    // modification time; checking both rules out either.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
#endif
    EXPECT_EQ(read_text(data / "current.json"), "\"" + build.version() + "\"");
}

#ifndef _WIN32
TEST_F(InstallFixture, AVerifiedExecutableThatLostItsExecuteBitsGetsThemBack) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    ASSERT_TRUE(install());
    const auto exe = data / "versions" / build.version() / "Quillmere.exe";
    const auto other = data / "versions" / build.version() / "data/big.bin";
    // No execute bits, execute for the owner only, and write access for everyone: each must end as
    // 0755, so the mode is set exactly and not merely extended.
    for (auto mode : {0644u, 0700u, 0777u}) {
        ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
        // An unusual mode on a data file shows whether the repair reaches beyond the executable.
        ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
        struct stat before {};
        ASSERT_EQ(::stat(exe.c_str(), &before), 0);
        auto again = install();
        ASSERT_TRUE(again) << again.error();
        struct stat after {};
        ASSERT_EQ(::stat(exe.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0755u) << std::oct << mode;
        EXPECT_EQ(after.st_ino, before.st_ino) << "kept, not rebuilt";
        ASSERT_EQ(::stat(other.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u) << "other files keep their mode";
    }
}
#endif

TEST(UpdateAddress, HttpsAnywherePlainOnlyOnTheLoopbackHost) {
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"https://download.example/downloads/", "ok"},
        {"HTTPS://Download.Example/downloads/", "ok"},
        {"http://localhost:1/downloads/", "ok"},
        {"http://LOCALHOST:1/downloads/", "ok"},
        {"http://127.0.0.1:1/downloads/", "ok"},
        {"http://[::1]:1/downloads/", "Updates require HTTPS"},
        {"http://127.0.0.2:1/downloads/", "Updates require HTTPS"},
        {"http://download.example/downloads/", "Updates require HTTPS"},
        {"http://localhost.example/", "Updates require HTTPS"},
        {"not an address", "Invalid update address"},
        {"", "Invalid update address"},
        {"/downloads/", "Invalid update address"},
        {"https://download.example:99999999/", "Invalid update address"},
    };
    for (const Case& c : cases) {
        auto url = launcher::parse_update_address(c.base);
        EXPECT_EQ(url ? std::string("ok") : url.error(), c.expected) << c.base;
    }
}

TEST_F(InstallFixture, RefusedAddressesTouchNeitherTheNetworkNorTheDisk) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    // The first address is well formed but not allowed, the second cannot be parsed; both must
    // fail before any request is sent.
    for (std::string address : {"http://[::1]:" + std::to_string(server.port()) + "/downloads/", std::string("::")}) {
        base = address;
        EXPECT_NE(error_of_install(), "installed");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(tree(data.path).empty());
    // localhost in any letter case reaches the same server.
    base = "http://LocalHost:" + std::to_string(server.port()) + "/downloads/";
    EXPECT_EQ(error_of_install(), "installed");
}

TEST_F(InstallFixture, ManifestFaultsEndThePassBeforeAnythingIsWritten) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    const std::string good = read_text(downloads / "launcher-manifest.json");
    struct Case {
        const char* what;
        Reply reply;
        std::string expected;  // empty: the HTTP library's own text
    };
    // Faults before a usable answer give the unavailable text. Once a good status has arrived, a
    // broken body gives the HTTP library's own error instead, and a complete body is judged by its
    // size and then its content.
    const Case cases[] = {
        {"404", Reply{.status = 404, .body = "missing"}, unavailable},
        {"500", Reply{.status = 500}, unavailable},
        {"503", Reply{.status = 503, .body = std::string(5000000, 'x')}, unavailable},
        {"stall before the answer", Reply{.fault = Reply::Fault::stall_before_head}, unavailable},
        {"body cut short", Reply{.body = good, .fault = Reply::Fault::cut_body, .fault_after = 40}, ""},
        {"stall inside the body", Reply{.body = good, .fault = Reply::Fault::stall_in_body, .fault_after = 40}, ""},
        {"one byte past the limit", Reply{.body = good + std::string(8388609 - good.size(), ' ')}, too_large},
        {"not JSON", Reply{.body = "<html>hello</html>"}, "Invalid update manifest"},
        {"a different shape", Reply{.body = R"({"format":1})"}, "Invalid update manifest"},
        {"format 2", Reply{.body = [&] {
             auto m = build.manifest;
             m.format = 2;
             return launcher::serialize_manifest(m);
         }()},
         "Invalid update manifest"},
    };
    for (const Case& c : cases) {
        server.set("/downloads/launcher-manifest.json", c.reply);
        // The short timeout lets the stalling cases end after about a second and a half instead of
        // a minute.
        std::string error = error_of_install(std::chrono::milliseconds(1500));
        if (c.expected.empty()) {
            EXPECT_NE(error, "installed") << c.what;
            EXPECT_NE(error, unavailable) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
        } else {
            EXPECT_EQ(error, c.expected) << c.what;
        }
        EXPECT_TRUE(tree(data.path).empty()) << c.what;
        // Checked separately because an empty chunks folder would also be a trace of a pass that
        // should have written nothing.
        EXPECT_FALSE(std::filesystem::exists(data / "chunks")) << c.what;
    }
    // Exactly at the limit is fine: a manifest may carry trailing whitespace.
    serve_manifest(good + std::string(8388608 - good.size(), ' '));
    EXPECT_EQ(error_of_install(), "installed");
}

TEST_F(InstallFixture, NoServerAtAllIsUnavailable) {
    std::string closed;
    {
        // The server lives only inside this block while its address is kept, so the pass is
        // pointed at a port where nothing should answer.
        LoopbackServer gone;
        closed = gone.base();
    }
    base = closed + "/downloads/";
    EXPECT_EQ(error_of_install(), unavailable);
}

TEST_F(InstallFixture, ARedirectIsNotFollowedItsBodyIsTheContent) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    // The body of the 302 is a valid manifest, so the install succeeds only if that body is used
    // as it stands.
    server.set("/downloads/launcher-manifest.json",
               Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = read_text(downloads / "launcher-manifest.json")});
    ASSERT_EQ(error_of_install(), "installed");

    // The first pass has already stored the chunks; only an empty data folder makes the next one
    // request them again.
    TempFolder fresh;
    const std::string hash = build.manifest.files.front().chunks.front();
    server.set("/downloads/chunks/" + hash, Reply{.status = 301, .headers = {{"Location", "/elsewhere"}}, .body = "moved"});
    auto result = check_and_install(fresh.path, base, progress.reporter());
    ASSERT_FALSE(result);
    // The body "moved" is taken as the chunk's bytes and fails the hash check.
    EXPECT_EQ(result.error(), bad_chunk);
    for (const auto& request : server.requests()) EXPECT_EQ(request.target.find("/elsewhere"), std::string::npos);
}

TEST_F(InstallFixture, ChunkFaults) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    const auto& big = build.manifest.files[1];  // data/big.bin: a full chunk and a 1-byte one
    ASSERT_EQ(big.path, "data/big.bin");
    const std::string full_hash = big.chunks[0];
    const std::string full = read_text(downloads / "chunks" / full_hash);
    std::string altered = full;
    // Flipping one bit keeps the length, so only the hash can reveal the change.
    altered[500] ^= 1;
    struct Case {
        const char* what;
        Reply reply;
        std::string expected;
    };
    // The full chunk is exactly 1048576 bytes. One byte less is caught by verification, one more
    // already by the size limit, hence the two different errors.
    const Case cases[] = {
        {"404", Reply{.status = 404}, unavailable},
        {"503", Reply{.status = 503}, unavailable},
        {"other bytes of the right length", Reply{.body = altered}, bad_chunk},
        {"one byte short", Reply{.body = full.substr(1)}, bad_chunk},
        {"one byte past the limit", Reply{.body = full + "x"}, too_large},
        {"stall", Reply{.fault = Reply::Fault::stall_before_head}, unavailable},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty store, otherwise a chunk kept from an earlier case would
        // not be requested.
        TempFolder fresh;
        server.set("/downloads/chunks/" + full_hash, c.reply);
        auto result = check_and_install(fresh.path, base, progress.reporter(), std::chrono::milliseconds(1500));
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
        // Chunks before it in hash order are stored whole; it is not; no version is recorded.
        auto stored = tree(fresh / "chunks");
        EXPECT_FALSE(stored.contains(full_hash)) << c.what;
        EXPECT_FALSE(stored.contains(full_hash + ".partial")) << c.what;
        // Chunks are stored under their own hash, so the name is enough to check the content.
        for (const auto& [name, content] : stored) EXPECT_EQ(platform::sha256_hex(content), name) << c.what;
        EXPECT_FALSE(std::filesystem::exists(fresh / "versions")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(fresh / "current.json")) << c.what;
    }
}

TEST_F(InstallFixture, AnInterruptedDownloadResumesWithWhatIsStored) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    std::set<std::string> distinct;
    for (const auto& file : build.manifest.files) distinct.insert(file.chunks.begin(), file.chunks.end());
    // The last hash in order: by the time its download fails, all other chunks are in the store.
    const std::string last = *distinct.rbegin();
    server.set("/downloads/chunks/" + last, Reply{.status = 503});
    ASSERT_EQ(error_of_install(), unavailable);

    server.set("/downloads/chunks/" + last, Reply{.body = read_text(downloads / "chunks" / last)});
    std::size_t requests = server.requests().size();
    ASSERT_EQ(error_of_install(), "installed");
    // Only the manifest and the one missing chunk are requested; the chunks stored by the failed
    // pass are used again.
    EXPECT_EQ(targets_since(requests),
              (std::vector<std::string>{"/downloads/launcher-manifest.json", "/downloads/chunks/" + last}));
}

// Damages two stored chunks and one game file, adds a chunk that no file uses, and expects the
// pass to mend the first three while leaving the rest alone.
TEST_F(InstallFixture, ADamagedStoreAndAnEditedGameFileAreRepaired) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    ASSERT_TRUE(install());
    const auto version = data / "versions" / build.version();
    const std::string full_hash = build.manifest.files[1].chunks[0];
    const std::string tail_hash = build.manifest.files[1].chunks[1];
    const std::string orphan = std::string(64, 'a');
    write_text(data / "chunks" / full_hash, read_text(data / "chunks" / full_hash).substr(0, 1000));
    // big.bin itself is intact, yet its tail chunk is fetched again: the store is checked on its
    // own, not only for files that need rebuilding.
    write_text(data / "chunks" / tail_hash, "?");
    write_text(data / "chunks" / orphan, "left alone");
    write_text(version / "data/copy.bin", "edited by hand");
#ifdef _WIN32
    const auto exe_before = std::filesystem::last_write_time(version / "Quillmere.exe");
#else
    struct stat exe_before {};
    ASSERT_EQ(::stat((version / "Quillmere.exe").c_str(), &exe_before), 0);
#endif
    std::size_t requests = server.requests().size();

    ASSERT_EQ(error_of_install(), "installed");
    std::vector<std::string> expected = {"/downloads/launcher-manifest.json"};
    // The set puts the two hashes in request order, whichever of them sorts first.
    for (const auto& hash : std::set<std::string>{full_hash, tail_hash}) expected.push_back("/downloads/chunks/" + hash);
    EXPECT_EQ(targets_since(requests), expected);
    auto files = sample_files();
    EXPECT_EQ(read_text(version / "data/copy.bin"), files["data/copy.bin"]);
    // copy.bin consists of just this one chunk, so its content serves as the expected chunk
    // content.
    EXPECT_EQ(read_text(data / "chunks" / full_hash), files["data/copy.bin"]);
    EXPECT_EQ(read_text(data / "chunks" / orphan), "left alone");
#ifdef _WIN32
    EXPECT_EQ(std::filesystem::last_write_time(version / "Quillmere.exe"), exe_before);
#else
    struct stat exe_after {};
    ASSERT_EQ(::stat((version / "Quillmere.exe").c_str(), &exe_after), 0);
    // An unchanged inode shows that the executable was kept while its neighbour was rebuilt.
    EXPECT_EQ(exe_after.st_ino, exe_before.st_ino);
#endif
}

TEST_F(InstallFixture, AHashListedWithTwoSizesIsInconsistent) {
    // The same hash as the full first chunk of one file and as the short last chunk of another.
    const std::string h = std::string(64, 'c');
    // A chunk's size follows from its place in the file. In Quillmere.exe h covers 1048576 bytes;
    // in tail.bin it covers 1048576 and then the remaining 1 byte, so the same hash would need two
    // sizes.
    launcher::Manifest m{1, "b", 0,
                         {{"Quillmere.exe", 1048576, std::string(64, '1'), {h}}, {"tail.bin", 1048577, std::string(64, '2'), {h, h}}}};
    serve_manifest(launcher::serialize_manifest(m));
    EXPECT_EQ(error_of_install(), "Inconsistent chunk sizes");
    // The manifest was the only request: the contradiction is found before any chunk is fetched.
    EXPECT_TRUE(server.requests().size() == 1);
}

TEST_F(InstallFixture, AFileWhoseChunksDoNotMakeItIsRefusedAndNeverPutInPlace) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0");
    launcher::Manifest m = build.manifest;
    // The chunks stay valid and pass their own checks; only the hash of the assembled file
    // disagrees.
    m.files[1].sha256 = std::string(64, 'e');  // data/big.bin
    serve_manifest(launcher::serialize_manifest(m));
    EXPECT_EQ(error_of_install(), "Assembled client failed verification");
    // The name has to come from the altered manifest, since a changed hash gives another version
    // name than build.version().
    const auto version = data / "versions" / launcher::version_name(m);
    EXPECT_FALSE(std::filesystem::exists(version / "data/big.bin"));
    // The assembled bytes stay under the temporary name; the rename to big.bin comes only after
    // the file has been verified.
    EXPECT_EQ(read_text(version / "data/big.partial"), sample_files()["data/big.bin"]);
    EXPECT_FALSE(std::filesystem::exists(data / "current.json"));
    EXPECT_FALSE(std::filesystem::exists(version / "release.json"));
}

// Tries paths that are absolute, carry a drive letter, use backslashes or step up through "..",
// and then build names that would do the same to the version folder.
TEST_F(InstallFixture, PathsThatClimbOutAreRefusedAndNothingIsWrittenOutsideTheDataFolder) {
    // The data folder sits alone in a folder of its own, so anything written beside it shows.
    TempFolder outside;
    const auto live = outside / "live";
    const std::string empty_hash = platform::sha256_hex("");
    auto error_for = [&](const launcher::Manifest& m) {
        serve_manifest(launcher::serialize_manifest(m));
        auto result = check_and_install(live, base, progress.reporter());
        return result ? "installed" : result.error();
    };
    for (const char* evil : {"../evil", "../../evil", "a/../../evil", "/tmp/evil", "a\\..\\evil", "..", "C:/evil"}) {
        // The executable is valid and listed first, so the refusal can only come from the second
        // entry.
        launcher::Manifest m{1, "b", 0, {{"Quillmere.exe", 0, empty_hash, {}}, {evil, 0, empty_hash, {}}}};
        EXPECT_EQ(error_for(m), "Invalid update file") << evil;
    }
    // The build name becomes part of a folder name, so it is checked as well, and the manifest as
    // a whole is refused.
    EXPECT_EQ(error_for({1, "..", 0, {{"Quillmere.exe", 0, empty_hash, {}}}}), "Invalid update manifest");
    EXPECT_EQ(error_for({1, "../b", 0, {{"Quillmere.exe", 0, empty_hash, {}}}}), "Invalid update manifest");
    // Not even the data folder was created, so the refusals come before the first write.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
}

TEST_F(InstallFixture, TheExecutableIsFoundWhateverItsLetterCase) {
    PublishedBuild build(downloads.path, {{"QUILLMERE.EXE", "#!/bin/sh\n"}, {"data.bin", "x"}}, "b");
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    // The path keeps the manifest's spelling, which matters where file names are case-sensitive.
    EXPECT_EQ(installed->executable, data / "versions" / build.version() / "QUILLMERE.EXE");
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(installed->executable.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
#endif
}

TEST_F(InstallFixture, AFailedRecordOfTheNewVersionKeepsThePreviousOneCurrent) {
    PublishedBuild first(downloads.path, sample_files(), "0.1.0");
    ASSERT_TRUE(install());
    TempFolder second_downloads;
    PublishedBuild second(second_downloads.path, {{"Quillmere.exe", "new"}}, "0.2.0");
    // From here the same address offers the second build, while the data folder still holds the
    // first.
    server.serve_folder("/downloads/", second_downloads.path);
    // A folder where the temporary of current.json would go makes that one write fail.
    std::filesystem::create_directory(data / "current.partial");
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    // The old name stays readable because current.json is replaced only once its temporary has
    // been written.
    EXPECT_EQ(launcher::read_installed_version(data.path), first.version());
    // release.json is written before current.json, so the new version is already complete on disk
    // although it is not yet the current one.
    EXPECT_TRUE(std::filesystem::exists(data / "versions" / second.version() / "release.json"));
}

TEST_F(InstallFixture, AnyChangeOfValueGivesANewVersionAndSpacingDoesNot) {
    PublishedBuild build(downloads.path, sample_files(), "0.1.0", 7);
    launcher::Manifest other_protocol = build.manifest;
    // One number changes from 7 to 8, and that alone must alter the name.
    other_protocol.protocol = 8;
    EXPECT_NE(launcher::version_name(other_protocol), build.version());
    EXPECT_EQ(build.version().substr(0, 6), "0.1.0-");
    // The name is the build, a dash and 12 more characters: 18 in total for 0.1.0.
    EXPECT_EQ(build.version().size(), 6u + 12u);

    std::string pretty = launcher::serialize_manifest(build.manifest);
    // Puts a line break and a space after each comma. The search resumes at + 3, past the comma
    // and the two inserted characters: a comma at 10 continues at 13. No name or hash here
    // contains a comma, so only the spacing changes.
    for (std::size_t at = pretty.find(','); at != std::string::npos; at = pretty.find(',', at + 3)) pretty.insert(at + 1, "\n ");
    serve_manifest(pretty);
    ASSERT_EQ(error_of_install(), "installed");
    EXPECT_EQ(launcher::read_installed_version(data.path), build.version());
    // The stored file is the manifest serialized anew, not the text that was received, so the
    // added spacing is gone.
    EXPECT_EQ(read_text(data / "versions" / build.version() / "release.json"), launcher::serialize_manifest(build.manifest));
}

}  // namespace

namespace {

// If two of these files were assembled at the same time, they would write into the same temporary
// and mix their bytes. Sizes of up to three chunks give such an overlap time to happen, and
// different noise in each file makes it visible.
TEST_F(InstallFixture, FilesWhoseTemporariesShareANameAreAllAssembledWhole) {
    // a.bin, a.dat and a.txt are all written through a.partial.
    std::map<std::string, std::string> files = {{"Quillmere.exe", "x"},
                                                {"data/a.bin", noise(2 * 1048576 + 5, 30)},
                                                {"data/a.dat", noise(2 * 1048576 + 9, 31)},
                                                {"data/a.txt", noise(1048576, 32)},
                                                {"data/a", noise(3000, 33)}};
    PublishedBuild build(downloads.path, files, "b");
    ASSERT_EQ(error_of_install(), "installed");
    files["release.json"] = launcher::serialize_manifest(build.manifest);
    // Comparing the whole tree also shows that no temporary was left behind.
    EXPECT_EQ(tree(data / "versions" / build.version()), files);
}

}  // namespace
