/*
 * Supplies the token tests with key pairs, their public halves as JWK entries, and signed tokens.
 * sign_token encodes header and claims, and sign_bytes signs the joined text with the private key
 * whose public_jwk the verifier is given. The header's alg and the algorithm used for signing are
 * separate arguments, so a test can make a token that claims one and carries another.
 */
#pragma once
// Keys made on the spot and tokens signed with them, so the verifier meets every allowed algorithm.

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "oidc/base64url.h"

namespace oidc_testing {

using Key = std::shared_ptr<EVP_PKEY>;

// Any name but ES256 gives an RSA key, so RS256 and PS256 use the same kind; rsa_bits matters for
// RSA alone. It has to stay a size_t, because the variadic EVP_PKEY_Q_keygen reads that type.
inline Key make_key(const std::string& alg, size_t rsa_bits = 2048) {
    EVP_PKEY* key = alg == "ES256" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsa_bits);
    return Key(key, &EVP_PKEY_free);
}

// Writes the number big-endian without leading zero bytes, as JWK wants n and e: 65537 is 01 00 01
// and becomes "AQAB".
inline std::string b64_bn(EVP_PKEY* key, const char* name) {
    // Null makes OpenSSL allocate the number, which is then ours to free.
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    std::vector<unsigned char> bytes(BN_num_bytes(number));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return oidc::base64url_encode(bytes);
}

inline nlohmann::json public_jwk(const Key& key, const std::string& kid, const std::string& alg) {
    if (alg == "ES256") {
        // An uncompressed point: one format byte, then x and y of 32 bytes each, so they start at
        // offsets 1 and 33. Leading zeros stay, as JWK requires full-width coordinates.
        unsigned char point[65];
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        return {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid}, {"alg", alg}, {"use", "sig"},
                {"x", oidc::base64url_encode(std::span(point + 1, 32))},
                {"y", oidc::base64url_encode(std::span(point + 33, 32))}};
    }
    return {{"kty", "RSA"}, {"kid", kid}, {"alg", alg}, {"use", "sig"},
            {"n", b64_bn(key.get(), OSSL_PKEY_PARAM_RSA_N)}, {"e", b64_bn(key.get(), OSSL_PKEY_PARAM_RSA_E)}};
}

inline std::vector<unsigned char> sign_bytes(const Key& key, const std::string& alg, const std::string& input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Belongs to the digest context and is freed with it.
    EVP_PKEY_CTX* key_context = nullptr;
    EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get());
    if (alg == "PS256") {
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING);
        // JWS fixes the PSS salt at the digest's length, 32 bytes here.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t length = 0;
    auto data = reinterpret_cast<const unsigned char*>(input.data());
    // The first call reports the largest possible size, the second the real one. A DER signature
    // varies in length, hence the resize.
    EVP_DigestSign(context.get(), nullptr, &length, data, input.size());
    std::vector<unsigned char> signature(length);
    EVP_DigestSign(context.get(), signature.data(), &length, data, input.size());
    signature.resize(length);
    if (alg != "ES256") return signature;
    // DER to the two fixed-size numbers that JWS carries.
    const unsigned char* der = signature.data();
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate variable.
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    std::vector<unsigned char> raw(64);
    // DER drops leading zeros; padding restores them, so a 31-byte r still fills 32 bytes and s
    // starts at 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), raw.data() + 32, 32);
    ECDSA_SIG_free(parsed);
    return raw;
}

inline std::string sign_token(const Key& key, const nlohmann::json& header, const nlohmann::json& claims,
                              const std::string& signing_alg) {
    std::string input = oidc::base64url_encode(header.dump()) + "." + oidc::base64url_encode(claims.dump());
    return input + "." + oidc::base64url_encode(sign_bytes(key, signing_alg, input));
}

}  // namespace oidc_testing
