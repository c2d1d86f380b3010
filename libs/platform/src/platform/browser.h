#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Asks the desktop to open an http or https address in the user's default browser. Waits at most
// `early_failure` for the opener to report that it found no browser; an opener still running after that
// counts as success and is reaped in the background.
// Only plain web addresses are opened: `http://` or `https://`, nothing at or below a space, no DEL.
// Openers take any scheme (a file, a program) and may read a leading "-" as an option.
bool is_web_address(std::string_view address);

std::expected<void, std::string> open_in_browser(std::string_view address,
                                                 std::chrono::milliseconds early_failure = std::chrono::seconds(1));

}  // namespace platform
