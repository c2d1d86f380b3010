#include "platform/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

enum class Taken { yes, held_elsewhere, failed };

// On `failed`, errno tells why.
Taken take_lock(const File& file) {
    for (;;) {
        if (::flock(file.native(), LOCK_EX | LOCK_NB) == 0) return Taken::yes;
        if (errno == EWOULDBLOCK) return Taken::held_elsewhere;
        if (errno != EINTR) return Taken::failed;
    }
}

}  // namespace

std::expected<std::optional<LockFile>, std::string> open_lock_file(const std::filesystem::path& path) {
    // Close-on-exec keeps a started child (the game) from inheriting the lock; non-blocking keeps a pipe
    // put in the file's place from stalling the open.
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!file.is_open()) return std::unexpected(error_text(errno));
    switch (take_lock(file)) {
        case Taken::yes: return LockFile{std::move(file)};
        case Taken::held_elsewhere: return std::nullopt;
        case Taken::failed: break;
    }
    return std::unexpected(error_text(errno));
}

std::expected<bool, std::string> is_lock_held(const std::filesystem::path& path) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open() && errno == ENOENT) return false;
    if (!file.is_open()) return std::unexpected(error_text(errno));
    switch (take_lock(file)) {
        case Taken::yes: return false;  // closing the file releases the lock just taken
        case Taken::held_elsewhere: return true;
        case Taken::failed: break;
    }
    return std::unexpected(error_text(errno));
}

}  // namespace platform
