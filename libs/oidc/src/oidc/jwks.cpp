/*
 * Turns a JSON key set into OpenSSL public keys. Each entry is filtered by use and key type, its
 * numbers are decoded from base64url, and the RSA or P-256 builder packs them into parameters from
 * which one shared function creates the key. A builder that fails returns null, and the entry is
 * then skipped, so one unusable key does not spoil the set. Just a malformed document is an error.
 */
#include "oidc/jwks.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "oidc/base64url.h"

namespace oidc {

namespace {

using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using Builder = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Missing, non-text, undecodable and empty values all give none, so the key builders need a single
// test per member.
std::optional<std::vector<unsigned char>> member_bytes(const nlohmann::json& jwk, const char* name) {
    auto found = jwk.find(name);
    if (found == jwk.end() || !found->is_string()) return std::nullopt;
    auto bytes = base64url_decode(found->get_ref<const std::string&>());
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

// An absent member and one that is not text both read as empty.
std::string member_text(const nlohmann::json& jwk, const char* name) {
    auto found = jwk.find(name);
    return found != jwk.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The caller keeps ownership of the parameters, which have to live until this returns.
std::shared_ptr<EVP_PKEY> key_from(const char* type, OSSL_PARAM* params) {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    // Copies of the Jwk share this key, and the last one to go frees it.
    return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsa_key(const nlohmann::json& jwk) {
    auto n = member_bytes(jwk, "n");
    auto e = member_bytes(jwk, "e");
    // 256 bytes are 2048 bits, but leading zero bytes count towards this length, so the real bit
    // count is tested again below.
    if (!n || !e || n->size() < 256) return nullptr;
    Number modulus(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr), &BN_free);
    Number exponent(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr), &BN_free);
    Builder builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!modulus || !exponent || !builder || BN_num_bits(modulus.get()) < 2048 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
        return nullptr;
    // The builder refers to both numbers until this call, so they must outlive it.
    Params params(OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
    return params ? key_from("RSA", params.get()) : nullptr;
}

std::shared_ptr<EVP_PKEY> p256_key(const nlohmann::json& jwk) {
    if (member_text(jwk, "crv") != "P-256") return nullptr;
    auto x = member_bytes(jwk, "x");
    auto y = member_bytes(jwk, "y");
    if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
    // An uncompressed point: the marker byte 0x04, then x and y of 32 bytes each, 65 in all. Fixed
    // lengths matter, as nothing else marks where x ends.
    std::vector<unsigned char> point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    Builder builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
    return params ? key_from("EC", params.get()) : nullptr;
}

}  // namespace

std::expected<Jwks, std::string> parse_jwks(std::string_view json) {
    // Parsing without exceptions reports bad input as a discarded value.
    nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::unexpected("key set is not a JSON object");
    auto keys = document.find("keys");
    if (keys == document.end() || !keys->is_array()) return std::unexpected("key set has no keys");
    Jwks result;
    for (const auto& jwk : *keys) {
        if (!jwk.is_object()) continue;
        std::string use = member_text(jwk, "use");
        // A key that states no use is kept; one meant for something other than signatures is not.
        if (!use.empty() && use != "sig") continue;
        Jwk entry{member_text(jwk, "kid"), member_text(jwk, "kty"), member_text(jwk, "alg"), nullptr};
        if (entry.kty == "RSA") entry.key = rsa_key(jwk);
        else if (entry.kty == "EC") entry.key = p256_key(jwk);
        // A key type other than the two above leaves the pointer null and is dropped here as well.
        // The result can therefore be a valid but empty set.
        if (entry.key) result.keys.push_back(std::move(entry));
    }
    return result;
}

}  // namespace oidc
