#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

#include <system_error>

namespace platform {

std::expected<std::vector<unsigned char>, std::string> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace platform
