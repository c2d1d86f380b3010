// The launcher's entry: prepares everything the first frame needs, runs the engine's frame loop, then
// tears the application down. The data folder, the single-instance lock and the installed build come
// first; the first update check is already running when the window opens.

#include <curl/curl.h>

#include <chrono>
#include <iostream>

#include "accounts/account_worker.h"
#include "audio/interface_sound_plugin.h"
#include "engine/app.h"
#include "engine/default_plugins.h"
#include "engine/gui.h"
#include "installed_build.h"
#include "launcher.h"
#include "platform/data_folders.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "primary_window.h"
#include "process_end.h"
#include "setup.h"
#include "smoke.h"
#include "ui.h"
#include "update/data_folder.h"
#include "update_status.h"

namespace {

constexpr int data_folder_failure = 101;
// How long the end waits for the account worker, so that a login save under way (a refresh token the
// provider has just rotated) reaches the disk.
constexpr std::chrono::seconds worker_end_wait{2};

int unusable_data_folder(const std::string& why) {
    std::cerr << "Launcher data folder: " << why << std::endl;
    return data_folder_failure;
}

std::expected<void, std::string> create_data_folder(const std::filesystem::path& folder) {
    if (auto base = platform::prepare_local_app_data(); !base) return base;
    return platform::create_folders(folder);
}

int run_launcher() {
    std::filesystem::path folder = launcher::data_folder();
    if (auto created = create_data_folder(folder); !created) return unusable_data_folder(created.error());

    // Held until the very end; while another launcher holds it, this one turns away without a word. A lock
    // file that cannot be opened at all makes the data folder unusable.
    auto opened = platform::open_lock_file(folder / "launcher.lock");
    if (!opened) return unusable_data_folder(opened.error());
    if (!*opened) return 0;
    platform::LockFile lock = std::move(**opened);

    // The first check runs on its own thread before the application exists, and may already report
    // while the window is being created.
    auto status = launcher::create_update_status(launcher::read_installed_build(folder));
    launcher::start_update_check(status);

    std::shared_ptr<accounts::WorkerEnd> worker_end;
    {
        engine::App app;
        accounts::AccountHandle accounts = accounts::start_account_worker();
        worker_end = accounts.ended;
        app.insert_resource(launcher::Launcher(std::move(accounts), std::move(status)));
        engine::DefaultPlugins defaults;
        defaults.primary_window = launcher::primary_window();
        app.add_plugins(std::move(defaults));
        app.add_plugins(engine::GuiPlugin{}, audio::InterfaceSoundPlugin{});
        app.add_system(engine::Schedule::Startup, launcher::setup, "launcher::setup");
        app.add_system(engine::Schedule::Update, launcher::smoke, "launcher::smoke");
        app.add_system(engine::Schedule::Gui, launcher::ui, "launcher::ui");
        app.run();  // how the loop ended does not change the exit code
    }  // dropping the application drops the launcher's resource: the account worker is told to stop

    (void)accounts::wait_for_worker_end(*worker_end, worker_end_wait);
    lock.close();
    return 0;
}

}  // namespace

int main() {
    // Once, before any thread can use HTTP; never cleaned up, since workers may still run at exit.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Worker threads are not joined: end without running global destructors under them.
    launcher::end_process(run_launcher());
}
