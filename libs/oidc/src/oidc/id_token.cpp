#include "oidc/id_token.h"

#include <openssl/crypto.h>

#include "oidc/base64url.h"
#include "platform/sha256.h"

namespace oidc {

namespace {

std::optional<std::string> text_claim(const nlohmann::json& claims, const char* name) {
    auto found = claims.find(name);
    if (found == claims.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool audience_accepted(const nlohmann::json& claims, const std::string& client_id) {
    auto aud = claims.find("aud");
    if (aud == claims.end()) return false;
    std::size_t audiences = 0;
    bool ours = false;
    if (aud->is_string()) {
        audiences = 1;
        ours = aud->get_ref<const std::string&>() == client_id;
    } else if (aud->is_array()) {
        for (const auto& entry : *aud) {
            if (!entry.is_string()) return false;
            ++audiences;
            ours = ours || entry.get_ref<const std::string&>() == client_id;
        }
    } else {
        return false;
    }
    if (!ours) return false;
    auto azp = claims.find("azp");
    if (azp != claims.end()) return azp->is_string() && azp->get_ref<const std::string&>() == client_id;
    return audiences == 1;
}

}  // namespace

std::expected<IdTokenClaims, std::string> verify_id_token(const Jwt& token, const IdTokenVerifier& verifier,
                                                          const NonceCheck& nonce_check,
                                                          std::chrono::system_clock::time_point now) {
    if (auto signature = verify_signature(token, verifier.keys); !signature)
        return std::unexpected(signature.error());
    const nlohmann::json& claims = token.claims;
    if (text_claim(claims, "iss") != verifier.issuer) return std::unexpected("token from another issuer");
    if (!audience_accepted(claims, verifier.client_id)) return std::unexpected("token for another audience");

    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number_integer()) return std::unexpected("token has no expiry");
    std::int64_t expires = exp->get<std::int64_t>();
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (expires <= seconds) return std::unexpected("token expired");

    auto subject = text_claim(claims, "sub");
    if (!subject || subject->empty()) return std::unexpected("token names no subject");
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
            return base64url_encode(std::span(digest.data(), digest.size() / 2));
        }
    }
    return std::unexpected("no hash for this algorithm");
}

bool same_by_digest(std::string_view a, std::string_view b) {
    platform::Sha256Digest left = platform::sha256(a);
    platform::Sha256Digest right = platform::sha256(b);
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace oidc
