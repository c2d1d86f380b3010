#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oidc/provider.h"
#include "platform/url.h"

// A public OAuth 2.0 / OpenID Connect client (no secret): the authorization address of the code flow
// with PKCE, the code exchange and the refresh grant.
namespace oidc {

struct PublicClient {
    std::string client_id;
    std::string redirect_uri;  // empty for a client that only refreshes
};

// Fails when the redirect address does not parse as an http(s) URL.
std::expected<PublicClient, std::string> make_public_client(std::string_view client_id, std::string_view redirect_uri);

// base64url (no padding) of `bytes` random bytes from the operating system.
std::expected<std::string, std::string> random_text(std::size_t bytes);

struct Pkce {
    std::string verifier;   // 43 characters from 32 random bytes
    std::string challenge;  // S256: base64url of the verifier's SHA-256
};
std::expected<Pkce, std::string> make_pkce();

struct AuthorizationRequest {
    std::vector<std::string> scopes;
    std::string state;
    std::string nonce;
    std::string code_challenge;
    platform::QueryParameters extra;
};

// The authorization endpoint with the code-flow parameters added to whatever query it already has. The
// text is kept as encoded here: a normalised form could decode "%2B" into "+", which reads as a space.
std::expected<std::string, std::string> authorization_url(const ProviderMetadata& provider,
                                                            const PublicClient& client,
                                                            const AuthorizationRequest& request);

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
};

// Both fail on any request failure, an error answer of the provider, or an answer that is not a token
// answer.
std::expected<TokenResponse, std::string> exchange_code(platform::HttpSession& http, std::string_view token_endpoint,
                                                        const PublicClient& client, std::string_view code,
                                                        std::string_view verifier);
std::expected<TokenResponse, std::string> refresh_grant(platform::HttpSession& http, std::string_view token_endpoint,
                                                        const PublicClient& client, std::string_view refresh_token);

}  // namespace oidc
