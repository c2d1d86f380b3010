// update_pass_runner DATA_FOLDER BASE_ADDRESS
// Runs one update check the way the launcher's worker does and prints the final status line. Exit code
// 0 when the check ends "Up to date". Tests kill it at random moments to prove an interrupted check
// leaves nothing that the next one cannot use.
#include <iostream>

#include "update_status.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: update_pass_runner DATA_FOLDER BASE_ADDRESS\n";
        return 2;
    }
    auto status = launcher::create_update_status("");
    {
        std::lock_guard lock(status->mutex);
        status->checking = true;
    }
    launcher::run_update_worker(status, {argv[1], argv[2], launcher::UpdateSource{}.request_timeout + std::chrono::seconds(60)});
    std::lock_guard lock(status->mutex);
    std::cout << status->status << std::endl;
    return status->failed ? 1 : 0;
}
