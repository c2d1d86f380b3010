/*
 * Opens update checks and records their progress in a status shared with the interface. Both
 * start_update_check overloads lead to start_check, which claims the status under its mutex and
 * then hands it to a detached worker thread. `checking` is what keeps a second worker from
 * starting until the first has reported its end.
 */
#include "update_status.h"

#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

namespace launcher {

namespace {

// Without `source` the worker looks where the launcher always looks, deciding that on its own thread.
void start_check(const std::shared_ptr<UpdateStatus>& status, std::optional<UpdateSource> source) {
    {
        // Testing and setting `checking` under one lock stops two callers from both starting a
        // worker.
        std::lock_guard lock(status->mutex);
        if (status->checking) return;
        status->checking = true;
        status->failed = false;
        status->status = "Checking for updates\u2026";
        status->executable.reset();
    }
    try {
        // The thread holds its own shared pointer, so the status outlives a caller that lets go of
        // it.
        std::thread([status, source = std::move(source)] {
            if (source)
                run_update_worker(status, *source);
            else
                run_update_worker(status);
        }).detach();
    } catch (const std::system_error& error) {
        // Without a worker the status would say "checking" for ever.
        std::cerr << "failed to start the update worker thread: " << error.what() << std::endl;
        std::_Exit(101);
    }
}

}  // namespace

std::shared_ptr<UpdateStatus> create_update_status(std::string installed_build) {
    auto status = std::make_shared<UpdateStatus>();
    status->build = std::move(installed_build);
    return status;
}

void report_progress(UpdateStatus& status, std::string_view message, std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(status.mutex);
    status.status = message;
    // The result stays within 0.0 to 1.0 only while `done` is at most `total`: 30 of 120 gives
    // 0.25.
    status.progress = total == 0 ? 1.0f : static_cast<float>(done) / static_cast<float>(total);
}

void start_update_check(const std::shared_ptr<UpdateStatus>& status) { start_check(status, std::nullopt); }

void start_update_check(const std::shared_ptr<UpdateStatus>& status, UpdateSource source) {
    start_check(status, std::move(source));
}

}  // namespace launcher
