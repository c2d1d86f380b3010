#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oidc/jwks.h"
#include "platform/http_client.h"

// Provider discovery: the configuration document below the issuer and the signing keys it points to.
namespace oidc {

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::string jwks_uri;
};

struct Provider {
    ProviderMetadata metadata;
    Jwks keys;
};

// The document must name exactly `issuer` as its issuer: a provider answering for another one is
// refused (mix-up defence). With an https issuer every endpoint must be https too.
std::expected<Provider, std::string> discover(platform::HttpSession& http, std::string_view issuer);

// Settings of every request to the provider: no redirects, the given time-out for the whole request, and
// the authorities trusted for https (empty: the system's store).
platform::HttpSettings provider_http_settings(std::chrono::milliseconds timeout, std::string ca_file);

// The most bytes read of any provider answer.
inline constexpr std::uint64_t provider_answer_limit = 1 << 20;

}  // namespace oidc
