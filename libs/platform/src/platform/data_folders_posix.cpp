/*
 * Chooses the base folder from the environment, the password database or the temporary folder, and
 * prepares it according to where it came from. base makes the choice and records its kind;
 * local_app_data returns just the path, while prepare_local_app_data uses the kind to pick the
 * treatment. Both work the choice out afresh, so they agree only while the environment stays the
 * same.
 */
#include "platform/data_folders.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

enum class Kind { named, home, temporary };

struct Base {
    Kind kind;
    std::filesystem::path folder;
};

// Treats a variable set to empty text as unset.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = variable("HOME")) return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry gives result 0 with found left null, so both are tested. The entry's
    // strings lie in buffer, so the path is copied out before it goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path temporary_folder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    // The error_code overload does not throw; it fails, for example, when TMPDIR names a folder
    // that does not exist.
    return error ? std::filesystem::path("/tmp") : folder;
}

Base base() {
    if (const char* named = variable("LOCALAPPDATA")) return {Kind::named, named};
    // The XDG rules ignore a relative value.
    if (const char* data_home = variable("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/')
        return {Kind::home, data_home};
    if (auto home = home_folder()) return {Kind::home, *home / ".local" / "share"};
    // The user id keeps users apart in a shared folder: user 1000 gets "quillmere-1000".
    return {Kind::temporary, temporary_folder() / ("quillmere-" + std::to_string(::getuid()))};
}

std::unexpected<std::string> refuse(const std::filesystem::path& folder, const std::string& why) {
    return std::unexpected(folder.string() + ": " + why);
}

std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder) {
    // EEXIST is no failure yet: whatever already holds the name is examined below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(folder, error_text(errno));
    // Checked through a handle, so what is checked is what a later chmod changes.
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW refuses a link as the last component. ELOOP is reported as "not a directory",
    // which says more than a message about too many links.
    if (descriptor < 0) return refuse(folder, error_text(errno == ELOOP ? ENOTDIR : errno));
    File handle(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return refuse(folder, error_text(errno));
    // Ownership comes before the mode change, so a folder of another user is refused and not
    // altered.
    if (status.st_uid != ::getuid()) return refuse(folder, "the folder belongs to another user");
    // Any group or other bit triggers the change: 0755 & 077 is 055, so the folder is narrowed to
    // 0700.
    if ((status.st_mode & 077) != 0 && ::fchmod(descriptor, 0700) != 0) return refuse(folder, error_text(errno));
    return {};
}

// Creates the missing folders of `folder` for this user only; existing ones stay as they are.
std::expected<void, std::string> create_home_folders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        // Existing parents, starting with "/", answer EEXIST and are passed over. A plain file at
        // the last name does too, hence the check after the loop.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return refuse(made, error_text(errno));
    }
    struct stat status {};
    // stat follows links, so a home data folder that is a link to a folder is accepted, unlike the
    // private temporary one.
    if (::stat(folder.c_str(), &status) != 0) return refuse(folder, error_text(errno));
    if (!S_ISDIR(status.st_mode)) return refuse(folder, error_text(ENOTDIR));
    return {};
}

}  // namespace

std::filesystem::path local_app_data() { return base().folder; }

std::expected<void, std::string> prepare_local_app_data() {
    Base chosen = base();
    switch (chosen.kind) {
    case Kind::named: return {};
    case Kind::home: return create_home_folders(chosen.folder);
    case Kind::temporary: return prepare_private_folder(chosen.folder);
    }
    return {};
}

}  // namespace platform
