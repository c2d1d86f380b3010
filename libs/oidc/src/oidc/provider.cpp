/*
 * Builds a Provider with two requests in a fixed order: the configuration document, then the key
 * set it points to. The issuer and every endpoint are checked before the second request, so an
 * address from the document is not fetched until it has passed. The first failure ends discovery
 * with its text, and no partly filled Provider is returned.
 */
#include "oidc/provider.h"

#include <nlohmann/json.hpp>

namespace oidc {

namespace {

// Only status 200 counts as an answer; redirects and other success codes become errors. The body
// is returned unparsed, since each caller reads it differently.
std::expected<std::string, std::string> get_json(platform::HttpSession& http, const std::string& address) {
    auto url = platform::parse_http_url(address);
    if (!url) return std::unexpected(url.error());
    platform::HttpRequest request{*url, {{"Accept", "application/json"}}, std::nullopt, provider_answer_limit};
    auto response = http.send(request);
    if (!response) return std::unexpected(response.error().message);
    if (response->status != 200) return std::unexpected(address + " answered with HTTP status " + std::to_string(response->status));
    return std::move(response->body);
}

// A missing member and one that is not a string look the same to the caller.
std::optional<std::string> text_member(const nlohmann::json& document, const char* name) {
    auto found = document.find(name);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool endpoint_fits(const std::optional<std::string>& endpoint, bool https_only) {
    if (!endpoint) return false;
    auto url = platform::parse_http_url(*endpoint);
    return url && (!https_only || url->scheme == "https");
}

}  // namespace

platform::HttpSettings provider_http_settings(std::chrono::milliseconds timeout, std::string ca_file) {
    platform::HttpSettings settings;
    settings.timeout = timeout;
    settings.connect_timeout = timeout;
    settings.ca_file = std::move(ca_file);
    return settings;
}

std::expected<Provider, std::string> discover(platform::HttpSession& http, std::string_view issuer) {
    std::string base(issuer);
    // The slash is dropped only for building the address: an issuer ending in "/tenant/" would
    // otherwise yield "/tenant//.well-known".
    if (base.ends_with('/')) base.pop_back();
    auto body = get_json(http, base + "/.well-known/openid-configuration");
    if (!body) return std::unexpected(body.error());
    nlohmann::json document = nlohmann::json::parse(*body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::unexpected("provider configuration is not JSON");

    Provider provider;
    auto named_issuer = text_member(document, "issuer");
    // Compared with the issuer as given, trailing slash included. An absent issuer is an empty
    // optional, which differs from any string, so it is refused here and can be dereferenced
    // below.
    if (named_issuer != std::string(issuer)) return std::unexpected("provider configuration names another issuer");
    bool https_only = issuer.starts_with("https:");
    auto authorization = text_member(document, "authorization_endpoint");
    auto jwks_uri = text_member(document, "jwks_uri");
    auto token = text_member(document, "token_endpoint");
    if (!endpoint_fits(authorization, https_only) || !endpoint_fits(jwks_uri, https_only))
        return std::unexpected("provider configuration lacks usable endpoints");
    // The token endpoint may be absent, but one that is given must meet the same rules as the
    // others.
    if (token && !endpoint_fits(token, https_only)) return std::unexpected("provider token endpoint is not usable");
    provider.metadata = {*named_issuer, *authorization, token, *jwks_uri};

    auto keys_body = get_json(http, *jwks_uri);
    if (!keys_body) return std::unexpected(keys_body.error());
    auto keys = parse_jwks(*keys_body);
    if (!keys) return std::unexpected(keys.error());
    provider.keys = std::move(*keys);
    return provider;
}

}  // namespace oidc
