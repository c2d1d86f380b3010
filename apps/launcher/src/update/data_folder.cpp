/*
 * Appends two fixed folder names to the platform's local application-data path.
 */
#include "update/data_folder.h"

#include "platform/data_folders.h"

namespace launcher {

std::filesystem::path data_folder() { return platform::local_app_data() / "QuillmereLauncher" / "live"; }

}  // namespace launcher
