#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The per-user base folder for local application data.
namespace platform {

// `LOCALAPPDATA` when it is set and not empty, used as it stands. Otherwise a folder of this user's own
// below the system temporary folder (`quillmere-<uid>`), never the shared temporary folder itself.
// Only computes the path.
std::filesystem::path local_app_data();

// Makes the base folder safe to use before anything is created below it. For the private folder below the
// temporary folder: creates it with access for this user only, and refuses it when it is a symbolic link,
// not a folder, or owned by another user (other users could then read or plant files). A folder named by
// `LOCALAPPDATA` is the user's own choice and is left as it is.
std::expected<void, std::string> prepare_local_app_data();

}  // namespace platform
