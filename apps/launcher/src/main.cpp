#include "platform/data_folders.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "update/data_folder.h"

#include <cstdlib>
#include <iostream>

int main() {
    std::filesystem::path folder = launcher::data_folder();
    auto created = platform::prepare_local_app_data();
    if (created) created = platform::create_folders(folder);
    if (!created) {
        std::cerr << "Launcher data folder: " << created.error() << '\n';
        return 101;
    }
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    if (!lock) return 0;
    return 0;
}
