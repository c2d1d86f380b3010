/*
 * Decides whether a parsed ID token may be accepted for one client. The signature is checked
 * first, then issuer, audience, times, subject and nonce, and the first failure ends the check
 * with its reason. The access token's hash is only handed back: a caller that holds an access
 * token computes its hash here and compares the two itself.
 */
#include "oidc/id_token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "oidc/base64url.h"
#include "platform/sha256.h"

namespace oidc {

namespace {

std::optional<std::string> text_claim(const nlohmann::json& claims, const char* name) {
    auto found = claims.find(name);
    if (found == claims.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Every audience must be this client: the token is for no one else too.
bool audience_accepted(const nlohmann::json& claims, const std::string& client_id) {
    auto aud = claims.find("aud");
    if (aud == claims.end()) return false;
    auto ours = [&](const nlohmann::json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == client_id;
    };
    // The claim may be one string or a list. An empty list needs its own test, since all_of is
    // true for it.
    if (aud->is_array()) {
        if (aud->empty() || !std::all_of(aud->begin(), aud->end(), ours)) return false;
    } else if (!ours(*aud)) {
        return false;
    }
    // An authorized party is optional, but when present it must be this client.
    auto azp = claims.find("azp");
    return azp == claims.end() || ours(*azp);
}

// A time claim in whole seconds since 1970: none when absent, an error when it is not an integer. A
// value past the largest the clocks hold counts as that largest.
std::expected<std::optional<std::int64_t>, std::string> seconds_claim(const nlohmann::json& claims, const char* name) {
    auto found = claims.find(name);
    if (found == claims.end()) return std::nullopt;
    // Tested before the signed read below, which would turn such a value negative and make a far
    // expiry look long past.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (!found->is_number_integer()) return std::unexpected(std::string("token ") + name + " is not a number");
    return found->get<std::int64_t>();
}

}  // namespace

std::expected<IdTokenClaims, std::string> verify_id_token(const Jwt& token, const IdTokenVerifier& verifier,
                                                          const NonceCheck& nonce_check,
                                                          std::chrono::system_clock::time_point now) {
    // Claims are read only once the signature holds, so later errors always concern a token the
    // provider signed.
    if (auto signature = verify_signature(token, verifier.keys); !signature)
        return std::unexpected(signature.error());
    const nlohmann::json& claims = token.claims;
    // An absent or non-text issuer compares unequal to any string, so it is refused here too.
    if (text_claim(claims, "iss") != verifier.issuer) return std::unexpected("token from another issuer");
    if (!audience_accepted(claims, verifier.client_id)) return std::unexpected("token for another audience");

    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto exp = seconds_claim(claims, "exp");
    // An unreadable expiry and a missing one are refused alike; unlike the two start times, this
    // claim is required.
    if (!exp || !*exp) return std::unexpected("token has no expiry");
    std::int64_t expires = **exp;
    // No leeway applies here: a token expiring in the current second is already refused.
    if (expires <= seconds) return std::unexpected("token expired");
    // With now at 1000, a start of 1060 passes and 1061 is refused.
    const std::int64_t latest_start = seconds + clock_skew_leeway.count();
    for (const char* name : {"nbf", "iat"}) {
        auto at = seconds_claim(claims, name);
        if (!at) return std::unexpected(at.error());
        if (*at && **at > latest_start) return std::unexpected(std::string("token ") + name + " lies in the future");
    }

    auto subject = text_claim(claims, "sub");
    if (!subject || subject->empty()) return std::unexpected("token names no subject");
    // Without this, a nonce of another type would reach the caller's rule as absent.
    if (claims.contains("nonce") && !claims["nonce"].is_string()) return std::unexpected("token nonce is not text");
    IdTokenClaims result{*subject, expires, text_claim(claims, "nonce"), std::nullopt};
    if (!nonce_check(result.nonce)) return std::unexpected("token nonce refused");
    if (claims.contains("at_hash")) {
        result.access_token_hash = text_claim(claims, "at_hash");
        if (!result.access_token_hash) return std::unexpected("token access-token hash is not text");
    }
    return result;
}

std::expected<std::string, std::string> access_token_hash(std::string_view access_token, Algorithm algorithm,
                                                          const Jwk&) {
    switch (algorithm) {
        case Algorithm::rs256:
        case Algorithm::ps256:
        case Algorithm::es256: {
            platform::Sha256Digest digest = platform::sha256(access_token);
            // The first 16 of the digest's 32 bytes, which encode to 22 characters.
            return base64url_encode(std::span(digest.data(), digest.size() / 2));
        }
    }
    return std::unexpected("no hash for this algorithm");
}

bool same_by_digest(std::string_view a, std::string_view b) {
    platform::Sha256Digest left = platform::sha256(a);
    platform::Sha256Digest right = platform::sha256(b);
    // Both digests have the same length whatever the inputs, so the comparison needs no length
    // check.
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace oidc
