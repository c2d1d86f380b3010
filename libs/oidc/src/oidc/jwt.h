#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oidc/jwks.h"

// Signed JWTs in compact form. Only asymmetric algorithms are accepted: a public client shares no
// secret with the provider, so "none" and the HMAC family would let anybody mint tokens.
namespace oidc {

enum class Algorithm { rs256, ps256, es256 };

std::optional<Algorithm> algorithm_from_name(std::string_view name);
std::string_view algorithm_name(Algorithm algorithm);

struct Jwt {
    nlohmann::json header;
    nlohmann::json claims;
    std::string signing_input;  // "<header>.<payload>" as received
    std::vector<unsigned char> signature;
};

std::expected<Jwt, std::string> parse_jwt(std::string_view compact);

// The token's algorithm when it is one of the allowed ones.
std::expected<Algorithm, std::string> signing_algorithm(const Jwt& token);

// The published key the token names (by `kid`; without one, the only key that fits its algorithm).
std::expected<Jwk, std::string> signing_key(const Jwt& token, const Jwks& keys);

std::expected<void, std::string> verify_signature(const Jwt& token, const Jwks& keys);

}  // namespace oidc
