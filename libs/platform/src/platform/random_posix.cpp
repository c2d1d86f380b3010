/*
 * Fills a buffer of the requested size from the kernel's getrandom, going round until it is full.
 */
#include "platform/random.h"

#include "platform/files.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

std::expected<std::vector<unsigned char>, std::string> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error_text(errno));
        }
        // A call may deliver fewer bytes than asked; the next one continues behind them.
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace platform
