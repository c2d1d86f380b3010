#include "platform/lock_file.h"

#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

bool take_lock(int descriptor) {
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

std::expected<LockFile, std::string> open_lock_file(const std::filesystem::path& path) {
    // Close-on-exec keeps a started child (the game) from inheriting the lock.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return std::unexpected(error_text(errno));
    if (!take_lock(descriptor)) {
        int error = errno;
        ::close(descriptor);
        return std::unexpected(error_text(error));
    }
    return LockFile(descriptor);
}

bool is_lock_held(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return errno != ENOENT;
    bool free = take_lock(descriptor);
    ::close(descriptor);  // also releases the lock just taken
    return !free;
}

}  // namespace platform
