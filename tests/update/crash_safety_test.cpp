/*
 * Kills a separate update process at random moments and checks after each kill that the version
 * named by current.json is whole, then that an uninterrupted check completes the update.
 * start_runner leaves the process running so that it can be killed, while run_check waits for its
 * end and returns its output as text. Both branches of the platform switch offer these two
 * functions, so the test body differs only around the kill itself. Each round works on its own
 * copy of one installed old version.
 */
#include <gtest/gtest.h>
#include <random>
#include <thread>
#ifdef _WIN32
#include <windows.h>

#include "platform/process.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

#include "../support/nginx_server.h"
#include "platform/files.h"
#include "published_build.h"
#include "update/installed_version.h"

namespace {

const std::string runner = UPDATE_PASS_RUNNER;

// The version that current.json names is complete: its release.json describes exactly that version and
// every one of its files matches.
void expect_current_is_complete(const std::filesystem::path& data, const std::string& context) {
    // A failed ASSERT returns from this helper only, so the calling test continues with its next
    // line.
    auto version = launcher::read_installed_version(data);
    ASSERT_TRUE(version) << context;
    auto release = platform::read_file(data / "versions" / *version / "release.json", 64 << 20);
    ASSERT_TRUE(release) << context;
    auto manifest = launcher::deserialize_manifest(*release);
    ASSERT_TRUE(manifest) << context;
    // The folder name must follow from the manifest inside it; a release.json belonging to another
    // version would fail here.
    EXPECT_EQ(launcher::version_name(*manifest), *version) << context;
    for (const auto& file : manifest->files)
        EXPECT_TRUE(launcher::file_matches(file, data / "versions" / *version / file.path)) << context << ": " << file.path;
}

#ifdef _WIN32
// The runner started as the launcher starts the game; a kill is TerminateProcess with a code of its own.
constexpr DWORD killed_code = 0xdead;

// started stays false when no process could be created; child must not be used then.
struct Runner {
    platform::ChildProcess child;
    bool started = false;
};

Runner start_runner(const std::filesystem::path& data, const std::string& base) {
    Runner runner_process;
    auto child = platform::start_process({runner, {data.string(), base}, std::filesystem::current_path()});
    if (!child) return runner_process;
    platform::close_stdin(*child);
    runner_process.child = std::move(*child);
    runner_process.started = true;
    return runner_process;
}

// Whether the kill hit a running check.
bool kill_runner(Runner& runner_process) {
    HANDLE process = reinterpret_cast<HANDLE>(runner_process.child.process);
    TerminateProcess(process, killed_code);
    // Termination is asynchronous: without this wait the exit code could still read as that of a
    // running process.
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // A runner that ended before the kill keeps its own exit code, which tells a miss from a hit.
    return code == killed_code;
}

std::string run_check(const std::filesystem::path& data, const std::string& base) {
    // cmd.exe strips one outer pair of quotes, so the whole command gets an extra pair around the
    // quoted arguments.
    std::string command = "\"\"" + runner + "\" \"" + data.string() + "\" \"" + base + "\"\"";
    FILE* out = ::_popen(command.c_str(), "r");
    std::string text;
    char piece[256];
    while (std::fgets(piece, sizeof piece, out) != nullptr) text += piece;
    int status = ::_pclose(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A failed run never equals a plain status line, so a comparison with "Up to date" prints the
    // exit status and the output together.
    return status == 0 ? text : "exit " + std::to_string(status) + ": " + text;
}
#else
// Gives the process id, or -1 when the runner could not be spawned. The caller has to reap it with
// waitpid.
pid_t start_runner(const std::filesystem::path& data, const std::string& base) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string data_text = data.string();
    // argv holds bare pointers, so data_text must live until the spawn, and the list has to end
    // with a null pointer.
    std::vector<char*> argv = {const_cast<char*>(runner.c_str()), data_text.data(), const_cast<char*>(base.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself; zero means that pid was set.
    int failed = posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Runs one whole check in its own process; gives its final status line.
std::string run_check(const std::filesystem::path& data, const std::string& base) {
    std::string command = "'" + runner + "' '" + data.string() + "' '" + base + "'";
    FILE* out = ::popen(command.c_str(), "r");
    std::string text;
    char piece[256];
    while (std::fgets(piece, sizeof piece, out) != nullptr) text += piece;
    int status = ::pclose(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The number is the raw wait status, so an exit code of 1 appears as 256.
    return status == 0 ? text : "exit " + std::to_string(status) + ": " + text;
}
#endif

// A build of many files, most of them small, some of several chunks, two sharing content.
std::map<std::string, std::string> large_build() {
    std::map<std::string, std::string> files = {{"Quillmere.exe", "#!/bin/sh\necho new\n"}};
    for (unsigned i = 0; i < 24; ++i) {
        // Parts 0, 8 and 16 are a little over 2 MiB and need three chunks each; the others range
        // from 19000 bytes (part 1) to 217000 (part 23) and fit in one.
        std::size_t size = i % 8 == 0 ? 2 * 1048576 + i * 1000 : 10000 + i * 9000;
        files["data/pack" + std::to_string(i / 10) + "/part" + std::to_string(i) + ".bin"] = noise(size, 100 + i);
    }
    files["data/copy-of-part0.bin"] = files["data/pack0/part0.bin"];
    // part12 has only 118000 bytes, so the replacement covers all of it and leaves exactly the
    // first 1 MiB of part0: one chunk, shared with that file.
    files["data/pack1/part12.bin"].replace(0, 1048576, files["data/pack0/part0.bin"].substr(0, 1048576));
    return files;
}

TEST(CrashSafety, ACheckKilledAtAnyMomentLeavesOnlyWhatTheNextCheckUses) {
    TempFolder downloads;
    TempFolder installed_old;
    TempFolder rounds;
    NginxServer nginx(downloads.path);

    PublishedBuild old_build(downloads.path, {{"Quillmere.exe", "#!/bin/sh\necho old\n"}, {"data/a.bin", noise(2000000, 1)}}, "1.0");
    // The old version has to be installed before the next build is published into the same folder.
    ASSERT_EQ(run_check(installed_old.path, nginx.base()), "Up to date");
    PublishedBuild new_build(downloads.path, large_build(), "2.0");

    // How long one uninterrupted check takes here; the kills fall anywhere within it.
    auto copy_of_old = [&](const std::string& name) {
        std::filesystem::path folder = rounds / name;
        // Hard links share their content with the original, so writing into an old game file in
        // place would also change it for later rounds.
        std::filesystem::copy(installed_old.path, folder,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
        return folder;
    };
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_check(copy_of_old("timing"), nginx.base()), "Up to date");
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    std::random_device seed_source;
    unsigned seed = seed_source();
    // A failure prints the seed, since the kill moments are drawn from it.
    SCOPED_TRACE("seed " + std::to_string(seed) + ", one check takes " + std::to_string(whole.count()) + " µs");
    std::mt19937 random(seed);
    long window = whole.count();

    // Rounds go on until at least 20 kills have hit a running check (a kill can come after the end).
    int kills = 0;
    // Sixteen rounds make 24 kill attempts (8 rounds of two, 8 of one), so four may miss before
    // more rounds are needed; 60 rounds is the upper bound.
    for (int round = 0; round < 16 || (kills < 20 && round < 60); ++round) {
        std::filesystem::path data = copy_of_old("round" + std::to_string(round));
        // Every other round is interrupted twice before it may finish.
        for (int k = 0; k < (round % 2 == 0 ? 2 : 1); ++k) {
#ifdef _WIN32
            Runner running = start_runner(data, nginx.base());
            ASSERT_TRUE(running.started);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, window)(random)));
            const bool hit = kill_runner(running);
#else
            pid_t pid = start_runner(data, nginx.base());
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, window)(random)));
            ::kill(pid, SIGKILL);
            int status = 0;
            // Waiting makes sure the runner is gone before its folder is read. One that finished
            // earlier stays a zombie until here, so its pid cannot have been reused when the
            // signal was sent.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            const bool hit = WIFSIGNALED(status);
#endif
            kills += hit;
            // A check that ended before the kill ran faster than the first one: aim earlier.
            if (!hit) window = window * 3 / 4;
            // The kill may fall before or after current.json changes, so either version passes as
            // long as it is complete.
            expect_current_is_complete(data, "after the kill in round " + std::to_string(round));
        }
        EXPECT_EQ(run_check(data, nginx.base()), "Up to date") << "round " << round;
        EXPECT_EQ(launcher::read_installed_version(data), new_build.version());
        expect_current_is_complete(data, "after round " + std::to_string(round));
        auto old_files = tree(data / "versions" / old_build.version());
        // The old version keeps its executable, data/a.bin and release.json.
        EXPECT_EQ(old_files.size(), 3u);
    }
    EXPECT_GE(kills, 20);
}

}  // namespace
