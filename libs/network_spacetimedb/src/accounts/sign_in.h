#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/session.h"
#include "platform/url.h"

// Browser sign-in: the authorization code flow with PKCE in the user's browser, the answer coming back
// to a small HTTP listener on the loopback address. Also "Create account" (the registration page).
namespace accounts {

struct SignInSettings {
    IdentityProviderSettings provider;
    std::chrono::milliseconds wait{std::chrono::seconds(180)};
    std::chrono::milliseconds idle_pause{10};
    std::chrono::milliseconds connection_timeout{500};
};
inline SignInSettings built_in_sign_in_settings() { return SignInSettings{built_in_identity_provider()}; }

// Blocks until the player finished in the browser (at most the wait), `shutdown` was set, or a step
// failed. Throws std::logic_error("issuer URL") or ("callback URL") when the built-in issuer or redirect
// address does not parse: a broken build, which ends the account worker.
std::expected<SignInSession, std::string> sign_in_with_browser(std::string_view client_id,
                                                               std::string_view listen_address,
                                                               std::string_view redirect_address, bool register_page,
                                                               const std::atomic<bool>& shutdown,
                                                               const SignInSettings& settings);
inline std::expected<SignInSession, std::string> sign_in_with_browser(std::string_view client_id,
                                                                      std::string_view listen_address,
                                                                      std::string_view redirect_address,
                                                                      bool register_page,
                                                                      const std::atomic<bool>& shutdown) {
    return sign_in_with_browser(client_id, listen_address, redirect_address, register_page, shutdown,
                                built_in_sign_in_settings());
}

std::expected<void, std::string> open_sign_in_page(std::string_view address);

// "openid", "profile", then "offline_access" for the launcher or "email" for other clients.
std::vector<std::string> sign_in_scopes(std::string_view client_id);

// The registration page for an authorization address: its final "/auth" becomes "/registrations".
std::expected<std::string, std::string> registration_address(std::string_view authorization);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The authorization code of a valid callback request for `state`; none for anything else.
std::optional<std::string> parse_sign_in_callback(std::string_view request, std::string_view state);

// The value when `name` occurs exactly once with a non-empty value.
std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view name);
bool has_error_parameter(const QueryPairs& pairs);

// A query decoded as a form: "+" is a space, percent escapes are decoded, empty pieces are skipped.
QueryPairs decode_form(std::string_view query);

inline constexpr std::string_view callback_success_response =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n"
    "Content-Length: 54\r\n\r\nAccount response received. You can return to the game.";
inline constexpr std::string_view callback_failure_response =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n"
    "Content-Length: 59\r\n\r\nInvalid sign-in callback. Return to the game and try again.";

}  // namespace accounts
