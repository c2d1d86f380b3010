#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 with the URL- and file-safe alphabet and no padding, as JWTs, JWKs and PKCE use it.
namespace oidc {

std::string base64url_encode(std::span<const unsigned char> bytes);
std::string base64url_encode(std::string_view bytes);

// None for characters outside the alphabet, padding, or a length no encoder produces.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);

}  // namespace oidc
