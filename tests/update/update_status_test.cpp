/*
 * Runs update checks against a loopback server and compares what a reader of the shared
 * UpdateStatus would see. A test publishes a build into the served folder, starts a check and
 * polls copies of the status until `checking` is clear. Failures are provoked by replacing the
 * server's manifest reply with a stall or an error status. Two tests need no server: one calls
 * report_progress directly, the other reads the built-in source.
 */
#include "update_status.h"

#include <gtest/gtest.h>
#include <thread>

#include "loopback_server.h"
#include "published_build.h"

namespace {

using launcher::UpdateStatus;
using test_support::LoopbackServer;
using test_support::Reply;

// A plain copy of the status without its mutex, so that a whole state can be compared in one
// expectation.
struct Fields {
    std::string status;
    std::string build;
    std::optional<std::filesystem::path> executable;
    float progress;
    bool checking;
    bool failed;
    bool operator==(const Fields&) const = default;
};

Fields copy(UpdateStatus& s) {
    // All fields are read under one lock, so a copy cannot mix values from before and after an
    // update made under the same mutex.
    std::lock_guard lock(s.mutex);
    return Fields{s.status, s.build, s.executable, s.progress, s.checking, s.failed};
}

// Polls until the running check has ended; the worker clears `checking` as its very last step.
Fields wait_until_idle(UpdateStatus& s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        Fields now = copy(s);
        if (!now.checking) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This records the failure without leaving the function, which still has to return a value; a
    // fatal assertion works only in functions returning void.
    ADD_FAILURE() << "the check did not end";
    return copy(s);
}

TEST(ReportProgress, SetsTheTextAndTheFractionOrAFullBarWhenThereIsNothingToCount) {
    struct Case {
        std::uint64_t done, total;
        float expected;
    };
    // A total of 0 gives a full bar instead of a division by zero. The last case, 2^40 of 2^41,
    // needs 64-bit counts to come out as 0.5.
    const Case cases[] = {{5, 0, 1.0f}, {0, 0, 1.0f}, {1, 4, 0.25f}, {3, 3, 1.0f}, {0, 7, 0.0f}, {1ull << 40, 1ull << 41, 0.5f}};
    auto status = launcher::create_update_status("");
    for (const Case& c : cases) {
        launcher::report_progress(*status, "Updating game", c.done, c.total);
        Fields now = copy(*status);
        // Exact comparison works because 0, 0.25, 0.5 and 1 are all exact in binary floating
        // point.
        EXPECT_EQ(now.progress, c.expected) << c.done << "/" << c.total;
        EXPECT_EQ(now.status, "Updating game");
    }
}

struct UpdateCheck : ::testing::Test {
    // Members are destroyed in reverse order, so the server goes before the folders it reads from.
    // The tests that start a check also wait for it to end before they return.
    TempFolder downloads;
    TempFolder data;
    LoopbackServer server;
    std::shared_ptr<UpdateStatus> status = launcher::create_update_status("0.0.9");

    UpdateCheck() { server.serve_folder("/", downloads.path); }

    launcher::UpdateSource source(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return {data.path, server.base() + "/", timeout};
    }
    int manifest_requests() const {
        int count = 0;
        for (const auto& request : server.requests()) count += request.target == "/launcher-manifest.json";
        return count;
    }
};

TEST_F(UpdateCheck, SuccessEndsUpToDateWithTheBuildAndItsExecutable) {
    PublishedBuild build(downloads.path, {{"Quillmere.exe", "#!/bin/sh\n"}, {"data/a.bin", noise(3000000, 2)}}, "1.2.3");
    launcher::start_update_check(status, source());
    Fields end = wait_until_idle(*status);
    EXPECT_EQ(end, (Fields{"Up to date", "1.2.3", data / "versions" / build.version() / "Quillmere.exe", 1.0f, false, false}));
}

TEST_F(UpdateCheck, OnlyOneCheckRunsAndASecondStartChangesNothing) {
    PublishedBuild build(downloads.path, {{"Quillmere.exe", "x"}}, "1.0");
    // The stalled manifest holds the first check open, so the eight later starts meet one that is
    // still running.
    server.set("/launcher-manifest.json", Reply{.fault = Reply::Fault::stall_before_head});
    // Half a bar left from before shows that starting a check replaces the text but leaves the
    // progress alone.
    launcher::report_progress(*status, "earlier", 1, 2);

    launcher::start_update_check(status, source(std::chrono::milliseconds(4000)));
    Fields running = copy(*status);
    EXPECT_EQ(running, (Fields{"Checking for updates\u2026", "0.0.9", std::nullopt, 0.5f, true, false}));
    std::vector<std::thread> others;
    for (int i = 0; i < 8; ++i) others.emplace_back([&] { launcher::start_update_check(status, source()); });
    for (std::thread& t : others) t.join();
    // The whole state must equal the earlier copy, so a refused start may not even touch the text.
    EXPECT_EQ(copy(*status), running);

    // The stalled manifest times out: the failure keeps the bar where it was and the build it had.
    Fields end = wait_until_idle(*status);
    EXPECT_EQ(end, (Fields{"Update server unavailable. Retry when connected.", "0.0.9", std::nullopt, 0.5f, false, true}));
    // One request in total proves that none of the eight other starts reached the server.
    EXPECT_EQ(manifest_requests(), 1);
}

TEST_F(UpdateCheck, AFailureAfterASuccessKeepsBuildAndFullBarButNoExecutable) {
    PublishedBuild build(downloads.path, {{"Quillmere.exe", "x"}}, "2.0");
    launcher::start_update_check(status, source());
    ASSERT_EQ(wait_until_idle(*status).status, "Up to date");

    server.set("/launcher-manifest.json", Reply{.status = 503});
    launcher::start_update_check(status, source());
    // The executable known from the first check is gone, while build "2.0" and the full bar
    // remain.
    EXPECT_EQ(wait_until_idle(*status), (Fields{"Update server unavailable. Retry when connected.", "2.0", std::nullopt, 1.0f, false, true}));

    // A check that starts clears the failure; once it succeeds the game is known again.
    server.set("/launcher-manifest.json", Reply{.body = read_text(downloads / "launcher-manifest.json")});
    launcher::start_update_check(status, source());
    // This holds whether the new check is still running or has already succeeded, so the timing of
    // the copy does not matter.
    EXPECT_FALSE(copy(*status).failed);
    Fields end = wait_until_idle(*status);
    EXPECT_EQ(end.status, "Up to date");
    EXPECT_TRUE(end.executable);
}

TEST_F(UpdateCheck, WithNothingToDownloadTheBarIsFullBeforeVerifyingStarts) {
    PublishedBuild build(downloads.path, {{"Quillmere.exe", "x"}, {"b", "y"}, {"c", "z"}}, "3.0");
    // The first pass installs everything and reports to nobody, which leaves the recorded second
    // pass with nothing to download.
    ASSERT_TRUE(launcher::check_and_install(data.path, server.base() + "/", [](auto...) {}));
    std::vector<std::pair<std::string, float>> seen;
    // Each report goes through report_progress and is read back, so the list holds the text and
    // fraction the status really showed.
    auto recorder = [&](std::string_view message, std::uint64_t done, std::uint64_t total) {
        launcher::report_progress(*status, message, done, total);
        Fields now = copy(*status);
        seen.emplace_back(now.status, now.progress);
    };
    ASSERT_TRUE(launcher::check_and_install(data.path, server.base() + "/", recorder));
    // Nothing to download means a total of 0 and thus a full bar. Verifying then counts the three
    // files as 0/3, 1/3 and 2/3, and the full bar comes with "Ready", not with a 3/3 report.
    std::vector<std::pair<std::string, float>> expected = {{"Updating game", 1.0f},
                                                           {"Verifying game files", 0.0f},
                                                           {"Verifying game files", 1.0f / 3.0f},
                                                           {"Verifying game files", 2.0f / 3.0f},
                                                           {"Ready", 1.0f}};
    EXPECT_EQ(seen, expected);
}

TEST(UpdateSource, BuiltInLooksInTheDataFolderAtTheBuiltInBaseWithTheLongTimeOut) {
    auto source = launcher::builtin_update_source();
    EXPECT_EQ(source.data_folder.filename(), "live");
    EXPECT_EQ(source.data_folder.parent_path().filename(), "QuillmereLauncher");
    // The base ends in a slash, as the one built by the fixture's source() does.
    EXPECT_EQ(source.base_address, "http://127.0.0.1:48780/downloads/");
    EXPECT_EQ(source.request_timeout, std::chrono::seconds(120));
}

}  // namespace
