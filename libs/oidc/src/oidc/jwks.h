#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// The provider's published signing keys (a JWK set). Only keys this client can verify with are kept:
// RSA keys of at least 2048 bits and P-256 keys; others are skipped.
namespace oidc {

struct Jwk {
    std::string kid;  // may be empty
    std::string kty;  // "RSA" or "EC"
    std::string alg;  // may be empty: then any allowed algorithm of its type
    std::shared_ptr<EVP_PKEY> key;
};

struct Jwks {
    std::vector<Jwk> keys;
};

std::expected<Jwks, std::string> parse_jwks(std::string_view json);

}  // namespace oidc
