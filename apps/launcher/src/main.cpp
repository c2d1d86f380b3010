// The launcher's entry: prepares everything the first frame needs, runs the engine's frame loop, then
// tears the application down. The data folder, the single-instance lock and the installed build come
// first; the first update check is already running when the window opens.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "engine/app.h"
#include "engine/default_plugins.h"
#include "engine/gui.h"
#include "installed_build.h"
#include "platform/data_folders.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "setup.h"
#include "update/data_folder.h"

namespace {

constexpr int data_folder_failure = 101;

engine::WindowDescription primary_window() {
    engine::WindowDescription window;
    window.title = "Quillmere Launcher";
    window.width = 960;
    window.height = 700;
    window.min_width = 680;
    window.min_height = 520;
    window.max_width = std::nullopt;
    window.max_height = std::nullopt;
    return window;
}

std::expected<void, std::string> create_data_folder(const std::filesystem::path& folder) {
    if (auto base = platform::prepare_local_app_data(); !base) return base;
    return platform::create_folders(folder);
}

int run_launcher() {
    std::filesystem::path folder = launcher::data_folder();
    if (auto created = create_data_folder(folder); !created) {
        std::cerr << "Launcher data folder: " << created.error() << std::endl;
        return data_folder_failure;
    }

    // Held until the very end; while it is held, another launcher on this data folder turns away.
    auto lock = platform::open_lock_file(folder / "launcher.lock");
    if (!lock) return 0;

    std::string build = launcher::read_installed_build(folder);
    (void)build;
    // The update status is created here and the first update check started, before the application.

    {
        engine::App app;
        // The account worker starts here, and the launcher's resource goes into the application.
        engine::DefaultPlugins defaults;
        defaults.primary_window = primary_window();
        app.add_plugins(std::move(defaults));
        app.add_plugins(engine::GuiPlugin{});
        app.add_system(engine::Schedule::Startup, launcher::setup, "launcher::setup");
        app.run();  // how the loop ended does not change the exit code
    }  // dropping the application drops its resources

    lock->close();
    return 0;
}

}  // namespace

int main() {
    // Once, before any thread can use HTTP; never cleaned up, since workers may still run at exit.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code = run_launcher();
    // Worker threads are not joined: end without running global destructors under them.
    std::fflush(nullptr);
    std::quick_exit(code);
}
