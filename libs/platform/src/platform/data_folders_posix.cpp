#include "platform/data_folders.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

bool from_environment() {
    const char* value = std::getenv("LOCALAPPDATA");
    return value != nullptr && *value != '\0';
}

std::filesystem::path temporary_folder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

}  // namespace

std::filesystem::path local_app_data() {
    if (from_environment()) return std::filesystem::path(std::getenv("LOCALAPPDATA"));
    return temporary_folder() / ("quillmere-" + std::to_string(::getuid()));
}

std::expected<void, std::string> prepare_local_app_data() {
    if (from_environment()) return {};
    std::filesystem::path folder = local_app_data();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
    // Checked through a handle, so what is checked is what a later chmod changes.
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(error_text(errno == ELOOP ? ENOTDIR : errno));
    File handle(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::unexpected(error_text(errno));
    if (status.st_uid != ::getuid()) return std::unexpected(error_text(EPERM));
    if ((status.st_mode & 077) != 0 && ::fchmod(descriptor, 0700) != 0) return std::unexpected(error_text(errno));
    return {};
}

}  // namespace platform
