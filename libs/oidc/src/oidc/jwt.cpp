/*
 * Turns a compact token string into a checked Jwt in separate steps. parse_jwt only splits and
 * decodes, so its header and claims are unproven until verify_signature succeeds on the same Jwt.
 * That call takes the algorithm from the header, limits it to the three enum values, picks one
 * fitting key from the given Jwks and runs OpenSSL over the stored signing input. Failures come
 * back as error text, and the steps keep no state between calls.
 */
#include "oidc/jwt.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "oidc/base64url.h"

namespace oidc {

namespace {

// Bad base64url, bad JSON and JSON that is not an object all give nullopt. The final false makes
// the parser return a discarded value instead of throwing, so hostile text cannot raise an
// exception here.
std::optional<nlohmann::json> decode_object(std::string_view part) {
    auto bytes = base64url_decode(part);
    if (!bytes) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Ties the header's algorithm to the key's own type, so a token cannot have an RSA key used for
// ES256. A key without an alg serves both RS256 and PS256; one marked "RS256" is refused for
// PS256.
bool key_fits(const Jwk& key, Algorithm algorithm) {
    bool type_fits = algorithm == Algorithm::es256 ? key.kty == "EC" : key.kty == "RSA";
    return type_fits && (key.alg.empty() || key.alg == algorithm_name(algorithm));
}

// JWS carries an ECDSA signature as the two 32-byte numbers side by side; OpenSSL wants DER.
std::optional<std::vector<unsigned char>> ecdsa_der(const std::vector<unsigned char>& raw) {
    // Bytes 0 to 31 are r and 32 to 63 are s. The exact size keeps both reads inside the buffer.
    if (raw.size() != 64) return std::nullopt;
    ECDSA_SIG* signature = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed
    // separately on this path alone. The free functions accept null, which covers a partly failed
    // allocation.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(signature);
        return std::nullopt;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
    // with OPENSSL_free after the copy. The DER length varies with the numbers' leading bits.
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);
    if (length <= 0) return std::nullopt;
    std::vector<unsigned char> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::optional<Algorithm> algorithm_from_name(std::string_view name) {
    if (name == "RS256") return Algorithm::rs256;
    if (name == "PS256") return Algorithm::ps256;
    if (name == "ES256") return Algorithm::es256;
    return std::nullopt;
}

std::string_view algorithm_name(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::rs256: return "RS256";
        case Algorithm::ps256: return "PS256";
        case Algorithm::es256: return "ES256";
    }
    return "";
}

std::expected<Jwt, std::string> parse_jwt(std::string_view compact) {
    std::size_t first = compact.find('.');
    // With no first dot, npos is carried over, so the next test catches zero and one dot alike.
    // For "a.b.c" the dots are at 1 and 3, and the payload is one character from position 2.
    std::size_t second = first == std::string_view::npos ? first : compact.find('.', first + 1);
    if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
        return std::unexpected("not a compact signed token");
    auto header = decode_object(compact.substr(0, first));
    auto claims = decode_object(compact.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(compact.substr(second + 1));
    if (!header || !claims || !signature) return std::unexpected("token parts do not decode");
    // Encrypted or detached forms, and critical extensions we do not know, are not for us.
    if (header->contains("crit") || header->contains("enc")) return std::unexpected("unsupported token header");
    // The signature covers the encoded text, so that text is kept: writing the JSON out again
    // could change spacing or member order and break verification.
    return Jwt{std::move(*header), std::move(*claims), std::string(compact.substr(0, second)), std::move(*signature)};
}

std::expected<Algorithm, std::string> signing_algorithm(const Jwt& token) {
    auto alg = token.header.find("alg");
    if (alg == token.header.end() || !alg->is_string()) return std::unexpected("token names no algorithm");
    auto algorithm = algorithm_from_name(alg->get_ref<const std::string&>());
    if (!algorithm) return std::unexpected("token algorithm is not allowed");
    return *algorithm;
}

std::expected<Jwk, std::string> signing_key(const Jwt& token, const Jwks& keys) {
    auto algorithm = signing_algorithm(token);
    if (!algorithm) return std::unexpected(algorithm.error());
    auto kid = token.header.find("kid");
    // A kid that is present is binding: if no key has both that id and a fitting type, the token
    // is refused without trying others. Keys sharing an id are passed over until one fits.
    if (kid != token.header.end()) {
        if (!kid->is_string()) return std::unexpected("token key id is not a string");
        for (const Jwk& key : keys.keys)
            if (key.kid == kid->get_ref<const std::string&>() && key_fits(key, *algorithm)) return key;
        return std::unexpected("no published key with the token's key id");
    }
    const Jwk* only = nullptr;
    for (const Jwk& key : keys.keys) {
        if (!key_fits(key, *algorithm)) continue;
        // A second fitting key ends the search, as the choice would otherwise depend on the order
        // of the key set.
        if (only) return std::unexpected("token names no key and several keys fit");
        only = &key;
    }
    if (!only) return std::unexpected("no published key fits the token");
    return *only;
}

std::expected<void, std::string> verify_signature(const Jwt& token, const Jwks& keys) {
    auto algorithm = signing_algorithm(token);
    if (!algorithm) return std::unexpected(algorithm.error());
    auto key = signing_key(token, keys);
    if (!key) return std::unexpected(key.error());

    // RSA signatures go to OpenSSL as received; only ES256 needs the conversion.
    std::vector<unsigned char> signature = token.signature;
    if (*algorithm == Algorithm::es256) {
        auto der = ecdsa_der(token.signature);
        if (!der) return std::unexpected("malformed signature");
        signature = std::move(*der);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* key_context = nullptr;
    if (!context || EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr, key->key.get()) != 1)
        return std::unexpected("signature check could not start");
    // The padding can be set only after EVP_DigestVerifyInit has supplied key_context, which
    // belongs to context and is not freed here. RS256 keeps OpenSSL's default PKCS #1 v1.5
    // padding. For PS256 the salt must be as long as the digest, 32 bytes with SHA-256.
    if (*algorithm == Algorithm::ps256 &&
        (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha256()) != 1))
        return std::unexpected("signature check could not start");
    // The result is 0 for a mismatch and may be negative for an error, so success is tested as
    // exactly 1.
    if (EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(token.signing_input.data()),
                         token.signing_input.size()) != 1)
        return std::unexpected("signature does not match");
    return {};
}

}  // namespace oidc
