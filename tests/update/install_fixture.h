/*
 * Gives each test its own download server, an empty data folder and a progress log, and runs
 * update passes against them. A test publishes a build into downloads, calls install or
 * error_of_install, then examines the result, the requests received and the files in data.
 */
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "published_build.h"
#include "update/install_pass.h"

using test_support::LoopbackServer;
using test_support::Reply;

inline const std::string unavailable = "Update server unavailable. Retry when connected.";
inline const std::string too_large = "Update response exceeded its size limit";
inline const std::string bad_chunk = "Downloaded update chunk failed verification; retry the update";

// A download server of our own serving one published build below /downloads/, and an empty data folder.
struct InstallFixture : ::testing::Test {
    TempFolder downloads;
    TempFolder data;
    LoopbackServer server;
    std::string base;
    ProgressLog progress;

    InstallFixture() {
        server.serve_folder("/downloads/", downloads.path);
        base = server.base() + "/downloads/";
    }

    std::expected<launcher::InstalledBuild, std::string> install(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // Cleared first, so the log holds the reports of the latest pass only.
        progress.reports.clear();
        return launcher::check_and_install(data.path, base, progress.reporter(), timeout);
    }

    // Success becomes the text "installed", so one string comparison covers both outcomes.
    std::string error_of_install(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto result = install(timeout);
        return result ? "installed" : result.error();
    }

    // Pass the request count taken before a pass to get only that pass's targets.
    std::vector<std::string> targets_since(std::size_t first) const {
        std::vector<std::string> targets;
        auto requests = server.requests();
        for (std::size_t i = first; i < requests.size(); ++i) targets.push_back(requests[i].target);
        return targets;
    }

    void serve_manifest(const std::string& document) {
        server.set("/downloads/launcher-manifest.json", Reply{.body = document});
    }
};

