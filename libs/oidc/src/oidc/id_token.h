#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "oidc/jwks.h"
#include "oidc/jwt.h"

// ID-token checks for one client: signature with the provider's published keys, issuer, audience (this
// client alone, and as the authorized party when one is named), expiry, not-before and issue time, and a
// nonce rule of the caller's.
namespace oidc {

// How far the provider's clock may run ahead of ours: a token that is valid only from later than that
// (`nbf`), or claims to be issued later than that (`iat`), is refused.
inline constexpr std::chrono::seconds clock_skew_leeway{60};

struct IdTokenVerifier {
    std::string issuer;
    std::string client_id;
    Jwks keys;
};

// Gets the token's `nonce` claim (none when absent) and says whether it is acceptable.
using NonceCheck = std::function<bool(const std::optional<std::string>& nonce)>;

struct IdTokenClaims {
    std::string subject;
    std::int64_t expires = 0;  // `exp`, seconds since 1970-01-01 UTC (a later one than fits is the latest)
    std::optional<std::string> nonce;
    std::optional<std::string> access_token_hash;  // `at_hash`
};

std::expected<IdTokenClaims, std::string> verify_id_token(const Jwt& token, const IdTokenVerifier& verifier,
                                                          const NonceCheck& nonce_check,
                                                          std::chrono::system_clock::time_point now);

// `at_hash` of an access token: the left half of its digest under the token's algorithm, base64url.
// The key is asked for because some algorithms' digests depend on it (none of the allowed ones do).
std::expected<std::string, std::string> access_token_hash(std::string_view access_token, Algorithm algorithm,
                                                          const Jwk& key);

// Compares two secrets through their SHA-256 digests in constant time, so the time taken tells nothing
// about how much of a guess was right.
bool same_by_digest(std::string_view a, std::string_view b);

}  // namespace oidc
