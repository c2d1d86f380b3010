/*
 * Fills a buffer piece by piece from the random generator Windows prefers and reports a failing
 * status as hexadecimal text.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

namespace platform {

std::expected<std::vector<unsigned char>, std::string> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t filled = 0; filled < count;) {
        // The call takes its length as a 32-bit ULONG, so a larger count is split into pieces of
        // at most 1 GiB.
        ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count - filled, 1u << 30));
        NTSTATUS status = BCryptGenRandom(nullptr, bytes.data() + filled, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "BCryptGenRandom failed (status 0x%08lx)", static_cast<unsigned long>(status));
            return std::unexpected(std::string(text));
        }
        filled += piece;
    }
    return bytes;
}

}  // namespace platform
