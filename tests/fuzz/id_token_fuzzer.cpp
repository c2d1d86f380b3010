// What the identity provider hands over about a sign-in: its signing keys (a JWK set), compact JWTs,
// and the ID token's claims through the checks a sign-in and a renewal make. The first byte picks:
//   0: the bytes are a JWK set;
//   1: the bytes are a compact JWT;
//   2: the bytes are the claims of an ID token, signed here with the provider's key under the header
//      the second byte picks, then checked as a token answer.
#include "accounts/token_checks.h"
#include "check.h"
#include "oidc/base64url.h"
#include "oidc/id_token.h"
#include "oidc/jwks.h"
#include "oidc/jwt.h"
#include "oidc/test_signer.h"
#include "platform/sha256.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::string_view issuer = "https://id.quillmere.example/auth/realms/quillmere-game";
constexpr std::string_view client_id = "quillmere-launcher";
constexpr std::string_view nonce = "bm9uY2Utc2VudC13aXRoLWl0";
constexpr std::string_view access_token = "access-token";

// A provider whose signing key is at hand. The key is made by its initialiser before the
// constructor body runs, and its public half goes through the ordinary key set parser, so
// verification later uses a key read the same way as a fetched one.
struct SigningProvider {
    oidc_testing::Key key = oidc_testing::make_key("ES256");
    oidc::Provider provider;
    SigningProvider() {
        nlohmann::json set = {{"keys", {oidc_testing::public_jwk(key, "k1", "ES256")}}};
        auto keys = oidc::parse_jwks(set.dump());
        fuzz::check(keys && keys->keys.size() == 1, "the provider's own key set reads");
        provider.metadata.issuer = issuer;
        provider.keys = std::move(*keys);
    }
};

// The order matters: the first two entries are the ones that may pass, and claims() tests for an
// index below 2. The others name an unknown key or an algorithm that does not match the key.
const char* const headers[] = {
    R"({"alg":"ES256","kid":"k1","typ":"JWT"})",
    R"({"alg":"ES256"})",
    R"({"alg":"ES256","kid":"other"})",
    R"({"alg":"RS256","kid":"k1"})",
    R"({"alg":"none"})",
    R"({"alg":"HS256","kid":"k1"})",
};

// A set that does not parse is a valid outcome; when it does, the keys kept in it must be usable.
void key_set(std::string_view document) {
    auto keys = oidc::parse_jwks(document);
    if (!keys) return;
    for (const oidc::Jwk& key : keys->keys) {
        fuzz::check(key.key != nullptr, "a kept key can verify");
        fuzz::check(key.kty == "RSA" || key.kty == "EC", "a kept key is RSA or EC");
    }
}

void compact(std::string_view text) {
    auto token = oidc::parse_jwt(text);
    if (!token) return;
    const std::size_t last_dot = text.rfind('.');
    fuzz::check(token->signing_input == text.substr(0, last_dot), "the signing input is the token up to its last dot");
    // Decoding loosely would accept several spellings of the same bytes, such as QQ and QR for the
    // letter A. Encoding the bytes again yields only QQ, so the comparison fails if the parser let
    // the other one in.
    fuzz::check(oidc::base64url_encode(token->signature) == text.substr(last_dot + 1),
                "the signature has exactly one encoding");
    fuzz::check(token->header.is_object() && token->claims.is_object(), "header and claims are objects");
    (void)oidc::signing_algorithm(*token);
}

// The payload is arbitrary text and need not be JSON. The signature is made with the provider's
// ES256 key whatever the header says, so a refusal comes from the header or the claims and not
// from a damaged signature.
void claims(std::uint8_t header_choice, std::string_view payload) {
    // Built on the first call and kept, so the key is not generated again for later inputs.
    static const SigningProvider signer;
    const std::string header = headers[header_choice % std::size(headers)];
    const std::string input = oidc::base64url_encode(header) + "." + oidc::base64url_encode(payload);
    const std::string token = input + "." + oidc::base64url_encode(oidc_testing::sign_bytes(signer.key, "ES256", input));

    // Records that the check was called at all; a token accepted without asking about the nonce
    // breaks the invariant below.
    bool nonce_asked = false;
    auto nonce_check = [&](const std::optional<std::string>& claimed) {
        nonce_asked = true;
        return claimed == nonce;
    };
    const accounts::TokenCheckMessages messages{"no id token", "claims", "subject", "algorithm",
                                                "key",         "hash",   "differs", "expired"};
    auto checked = accounts::check_token_answer({std::string(access_token), token, std::nullopt}, signer.provider,
                                                client_id, nonce_check, std::nullopt, messages);
    if (!checked) {
        fuzz::check(!checked.error().empty(), "a refused token answer carries a message");
        return;
    }
    // Choice 7 maps to header 1 and may pass; choice 8 maps to header 2 and must have been
    // refused.
    fuzz::check(header_choice % std::size(headers) < 2, "only a token signed under the provider's key passes");
    // Reads the payload a second time, independently of the checker, to compare against. Parsing
    // throws on bad JSON, so an accepted payload that is not JSON also ends the run.
    const nlohmann::json parsed = nlohmann::json::parse(payload);
    fuzz::check(parsed.value("iss", "") == issuer, "a passed token is from the issuer");
    fuzz::check(!checked->claims.subject.empty() && parsed.value("sub", "") == checked->claims.subject,
                "a passed token names its subject");
    fuzz::check(parsed.at("exp").get<std::int64_t>() == checked->claims.expires, "the expiry is the token's");
    fuzz::check(nonce_asked && checked->claims.nonce == nonce, "a passed token carries the nonce sent");
    // The claim is optional, but if present it must be the encoded first 16 bytes of the 32-byte
    // SHA-256 digest.
    if (checked->claims.access_token_hash) {
        platform::Sha256Digest digest = platform::sha256(access_token);
        fuzz::check(*checked->claims.access_token_hash == oidc::base64url_encode(std::span(digest.data(), 16)),
                    "a passed token's at_hash is the access token's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes are the least that works: one picks the target, and claims() takes another for its
    // header.
    if (size < 2) return 0;
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: key_set(rest); break;
        case 1: compact(rest); break;
        // The second byte has been used as the header choice, so it is cut from the payload; the
        // size check above keeps substr within range.
        default: claims(data[1], rest.substr(1)); break;
    }
    return 0;
}
