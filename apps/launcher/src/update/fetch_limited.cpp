/*
 * Vets the update address and downloads named resources below it into memory, turning common
 * transport failures into messages for the player.
 */
#include "update/install_pass.h"

#include <algorithm>

namespace launcher {

std::expected<platform::Url, std::string> parse_update_address(std::string_view base_address) {
    auto url = platform::parse_url(base_address);
    if (!url) return std::unexpected(std::string("Invalid update address"));
    if (url->scheme != "https" && !platform::is_loopback_host(url->host))
        return std::unexpected(std::string("Updates require HTTPS"));
    return url;
}

std::expected<std::string, std::string> fetch_limited(platform::HttpSession& client, const platform::Url& base,
                                                      std::string_view name, std::uint64_t limit) {
    auto url = platform::resolve_url(base, name);
    if (!url) return std::unexpected(url.error());
    std::string content;
    // Capped at 1 MiB: the manifest's limit of 8388608 reserves 1048576 bytes and the string grows
    // if more arrives.
    content.reserve(std::min<std::uint64_t>(limit, 1 << 20));  // a whole chunk without growing
    // The callback accepts every piece; the size limit is left to the session, which reports
    // `too_large`.
    auto response = client.send(platform::HttpRequest{.url = *url, .limit = limit}, [&](std::string_view piece) {
        content.append(piece);
        return true;
    });
    if (response) return content;
    using Kind = platform::HttpFailureKind;
    switch (response.error().kind) {
    case Kind::no_response:
    case Kind::status: return std::unexpected(std::string("Update server unavailable. Retry when connected."));
    case Kind::too_large: return std::unexpected(std::string("Update response exceeded its size limit"));
    case Kind::body:
    case Kind::stopped: break;
    }
    // Reached for `body` and `stopped`, which keep the session's own message.
    return std::unexpected(response.error().message);
}

}  // namespace launcher
