#include "platform/sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <memory>

namespace platform {

std::expected<FileDigest, std::string> sha256_file(const std::filesystem::path& path, std::uint64_t limit) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(std::system_category().message(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{descriptor};

    Sha256 hasher;
    FileDigest result;
    // One buffer per thread, kept: files are hashed many at a time, one after the other. Each read fills
    // it before it is used, so it is never cleared.
    constexpr std::size_t buffer_size = 1 << 20;
    thread_local const auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
    for (;;) {
        ssize_t got = ::read(descriptor, buffer.get(), buffer_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::system_category().message(errno));
        }
        if (got == 0) break;
        result.size += static_cast<std::uint64_t>(got);
        if (result.size > limit) return std::unexpected(std::system_category().message(EFBIG));
        hasher.update(std::span(buffer.get(), static_cast<std::size_t>(got)));
    }
    result.sha256 = hasher.finish_hex();
    return result;
}

}  // namespace platform
