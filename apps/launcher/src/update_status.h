#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The update status the interface shows, and the background checks that keep it: at most one check runs
// at a time, on a thread of its own, reporting through the status.
namespace launcher {

// Shared between the interface and the update worker. Lock `mutex` only to copy or set fields, never
// across network or disk work.
struct UpdateStatus {
    std::mutex mutex;
    std::string status;  // the line shown with the progress bar
    std::string build;   // the installed or last verified build; empty when none is known
    std::optional<std::filesystem::path> executable;  // the verified game, only after a successful check
    float progress = 0.0f;  // 0.0 to 1.0
    bool checking = false;  // a worker is running
    bool failed = false;    // the last check ended with an error
};

// The record as start-up creates it: nothing checked yet, `build` the installed build (or empty).
std::shared_ptr<UpdateStatus> create_update_status(std::string installed_build);

// Where a check looks: the data folder, the download base address and the time-out of each request.
struct UpdateSource {
    std::filesystem::path data_folder;
    std::string base_address;
    std::chrono::milliseconds request_timeout{};
};

// The launcher's own data folder and built-in download base, with the updater's request time-out.
UpdateSource builtin_update_source();

// Starts a check unless one is running (then nothing changes): marks the status as checking, clears
// `failed` and `executable`, shows "Checking for updates…" and runs the worker on a new detached
// thread. A thread that cannot be started ends the program.
void start_update_check(const std::shared_ptr<UpdateStatus>& status);
void start_update_check(const std::shared_ptr<UpdateStatus>& status, UpdateSource source);

// The body of the worker thread: one install pass, then the final report ("Up to date" with the build
// and its executable, or the failure's text with `failed`). Nothing thrown inside leaves it.
void run_update_worker(std::shared_ptr<UpdateStatus> status);
void run_update_worker(std::shared_ptr<UpdateStatus> status, const UpdateSource& source);

// Sets the status line and the bar: `done` / `total` in single precision, or full when `total` is 0.
void report_progress(UpdateStatus& status, std::string_view message, std::uint64_t done, std::uint64_t total);

}  // namespace launcher
