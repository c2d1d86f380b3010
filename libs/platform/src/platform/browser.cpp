/*
 * Holds the address check that both platforms' openers run before passing anything to the desktop.
 */
#include "platform/browser.h"

namespace platform {

bool is_web_address(std::string_view address) {
    if (!address.starts_with("https://") && !address.starts_with("http://")) return false;
    // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fall under the space limit.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace platform
