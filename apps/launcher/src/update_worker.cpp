/*
 * Carries out one update check and publishes how it ended. The install pass reports progress
 * through a callback, and its result, or the text of an exception, is gathered in one value that
 * is written to the status at the end.
 */
#include <exception>

#include "builtin/settings.h"
#include "update/data_folder.h"
#include "update/install_pass.h"
#include "update_status.h"

namespace launcher {

UpdateSource builtin_update_source() {
    return UpdateSource{data_folder(), std::string(builtin::download_base()), update_request_timeout};
}

// The temporary source lives until the inner call returns, so the reference stays valid throughout
// the check.
void run_update_worker(std::shared_ptr<UpdateStatus> status) { run_update_worker(std::move(status), builtin_update_source()); }

void run_update_worker(std::shared_ptr<UpdateStatus> status, const UpdateSource& source) {
    std::expected<InstalledBuild, std::string> result;
    // A worker that died on an exception would leave the status checking for ever.
    try {
        // Each report locks the status mutex, so it must not be held around the install pass.
        auto reporter = [&status](std::string_view message, std::uint64_t done, std::uint64_t total) {
            report_progress(*status, message, done, total);
        };
        result = check_and_install(source.data_folder, source.base_address, reporter, source.request_timeout);
    } catch (const std::exception& error) {
        result = std::unexpected(std::string("Update failed: ") + error.what());
    } catch (...) {
        result = std::unexpected(std::string("Update failed"));
    }

    // The final fields change under one lock, so a reader cannot see the check ended with its
    // outcome still unset.
    std::lock_guard lock(status->mutex);
    status->checking = false;
    if (result) {
        status->build = std::move(result->build);
        status->executable = std::move(result->executable);
        status->status = "Up to date";
        status->progress = 1.0f;
    } else {
        status->status = std::move(result.error());
        status->failed = true;
    }
}

}  // namespace launcher
