/*
 * Runs the client's side of the authorization code flow. A caller makes a client and a PKCE pair,
 * sends the user to the authorization address with the challenge, then exchanges the returned code
 * together with the verifier, and may later use a refresh token. Both grants go through one token
 * request function, which accepts nothing but a complete bearer answer. Failures come back as text
 * in the expected value.
 */
#include "oidc/client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "oidc/base64url.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace oidc {

namespace {

// A member of the wrong type counts as absent, so callers have one case to handle.
std::optional<std::string> text_member(const nlohmann::json& document, const char* name) {
    auto found = document.find(name);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Shared by both grants, which differ just in their form fields. The checks run from transport to
// status to JSON to members, so each error names the first stage that failed.
std::expected<TokenResponse, std::string> token_request(platform::HttpSession& http, std::string_view token_endpoint,
                                                        const platform::QueryParameters& form) {
    auto url = platform::parse_http_url(token_endpoint);
    if (!url) return std::unexpected(url.error());
    platform::HttpRequest request{*url, {{"Accept", "application/json"}}, platform::form_encode(form),
                                  provider_answer_limit};
    auto response = http.send(request);
    if (!response) return std::unexpected(response.error().message);
    if (response->status != 200) return std::unexpected("token endpoint answered with HTTP status " + std::to_string(response->status));
    // With exceptions turned off, malformed JSON gives a discarded value, which the next line
    // tests.
    nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return std::unexpected("token answer is not JSON");
    if (answer.contains("error")) return std::unexpected("token endpoint refused the grant");
    auto access_token = text_member(answer, "access_token");
    if (!access_token) return std::unexpected("token answer has no access token");
    // Only a bearer token is one this client knows how to use (the type's name is case-insensitive).
    auto token_type = text_member(answer, "token_type");
    // Lowering one side is enough, because the literal it is compared with is already lower case.
    auto same_letters = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
    // The four-iterator form also compares lengths, so a longer type that merely starts with
    // "bearer" is refused.
    if (!token_type || !std::equal(token_type->begin(), token_type->end(), "bearer", "bearer" + 6, same_letters))
        return std::unexpected("token answer is not of type Bearer");
    // The ID and refresh tokens are optional here; a caller that needs one must check for it.
    return TokenResponse{*access_token, text_member(answer, "id_token"), text_member(answer, "refresh_token")};
}

}  // namespace

std::expected<PublicClient, std::string> make_public_client(std::string_view client_id, std::string_view redirect_uri) {
    // The parsed URL serves as a check and is dropped. The text is stored as given, since the same
    // redirect address goes into both the authorization request and the code exchange, and
    // providers compare the two.
    if (auto url = platform::parse_http_url(redirect_uri); !url) return std::unexpected(url.error());
    return PublicClient{std::string(client_id), std::string(redirect_uri)};
}

std::expected<std::string, std::string> random_text(std::size_t bytes) {
    auto random = platform::random_bytes(bytes);
    if (!random) return std::unexpected(random.error());
    return base64url_encode(*random);
}

std::expected<Pkce, std::string> make_pkce() {
    auto verifier = random_text(32);
    if (!verifier) return std::unexpected(verifier.error());
    // The digest covers the verifier's base64url text, not the random bytes behind it, because
    // that text is what the provider receives and hashes.
    platform::Sha256Digest digest = platform::sha256(*verifier);
    return Pkce{*verifier, base64url_encode(digest)};
}

std::expected<std::string, std::string> authorization_url(const ProviderMetadata& provider,
                                                            const PublicClient& client,
                                                            const AuthorizationRequest& request) {
    std::string scope;
    // Joins the names with single spaces and no leading one: "openid" and "email" become "openid
    // email". The space is encoded later with the other parameters.
    for (const std::string& name : request.scopes) scope += (scope.empty() ? "" : " ") + name;
    platform::QueryParameters parameters = {
        {"response_type", "code"},
        {"client_id", client.client_id},
        {"redirect_uri", client.redirect_uri},
        {"scope", scope},
        {"state", request.state},
        {"nonce", request.nonce},
        {"code_challenge", request.code_challenge},
        {"code_challenge_method", "S256"},
    };
    // Extra parameters are appended, not merged, so a name already in the list would appear twice.
    parameters.insert(parameters.end(), request.extra.begin(), request.extra.end());
    auto endpoint = platform::parse_http_url(provider.authorization_endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    std::string text = endpoint->text;
    // A fragment must go first, or the parameters would land behind the "#" and never reach the
    // provider. With "/auth?x=1#top" the text becomes "/auth?x=1" and the parameters follow after
    // "&".
    if (auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
    text += (endpoint->query.empty() ? "?" : "&") + platform::form_encode(parameters);
    return text;
}

std::expected<TokenResponse, std::string> exchange_code(platform::HttpSession& http, std::string_view token_endpoint,
                                                        const PublicClient& client, std::string_view code,
                                                        std::string_view verifier) {
    // The verifier must be the one whose challenge went into the authorization address, and the
    // redirect address the same as there.
    return token_request(http, token_endpoint,
                         {{"grant_type", "authorization_code"},
                          {"code", std::string(code)},
                          {"redirect_uri", client.redirect_uri},
                          {"client_id", client.client_id},
                          {"code_verifier", std::string(verifier)}});
}

std::expected<TokenResponse, std::string> refresh_grant(platform::HttpSession& http, std::string_view token_endpoint,
                                                        const PublicClient& client, std::string_view refresh_token) {
    return token_request(http, token_endpoint,
                         {{"grant_type", "refresh_token"},
                          {"refresh_token", std::string(refresh_token)},
                          {"client_id", client.client_id}});
}

}  // namespace oidc
