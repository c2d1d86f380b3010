#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The per-user base folder for local application data.
namespace platform {

// `LOCALAPPDATA` when it is set and not empty, used as it stands. Otherwise what a Linux user keeps in
// that place: `$XDG_DATA_HOME` (when set to an absolute path), else `.local/share` in the home folder
// (`HOME`, or the password database's entry when `HOME` is unset or empty). Only when no home folder can
// be had, a folder of this user's own below the system temporary folder (`quillmere-<uid>`), never the
// shared temporary folder itself. Only computes the path.
std::filesystem::path local_app_data();

// Makes the base folder safe to use before anything is created below it. A missing folder of the home
// creates with access for this user only. The private folder below the temporary folder is created so
// too, and refused, with a message that names it, when it is a symbolic link, not a folder, or owned by
// another user (other users could then read or plant files). A folder named by `LOCALAPPDATA` is the
// user's own choice and is left as it is.
std::expected<void, std::string> prepare_local_app_data();

}  // namespace platform
