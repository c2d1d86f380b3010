#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "accounts/remembered.h"
#include "builtin/settings.h"
#include "oidc/id_token.h"

// A signed-in player: the current ID token, when to renew it, the shared remembered login and the
// renewer that keeps the token fresh with the refresh grant.
namespace accounts {

struct TokenRenewal {
    std::string id_token;
    std::chrono::steady_clock::time_point refresh_at;
    std::chrono::steady_clock::time_point expires_at;
};

// The remembered login shared by a session and its renewer. Lock `mutex` to read or change `record`
// (`with_saved_login` does). `abandoned` is set when a holder left by an exception while it held the
// lock, so the record may be half changed. The record is overwritten when the last holder lets go.
struct SharedLogin {
    std::mutex mutex;
    SavedLogin record;
    bool abandoned = false;

    ~SharedLogin() { wipe(record); }
};
using LoginHandle = std::shared_ptr<SharedLogin>;

using Renewer = std::function<std::expected<TokenRenewal, std::string>()>;

struct SignInSession {
    std::string id_token;
    std::chrono::steady_clock::time_point refresh_at;
    std::chrono::steady_clock::time_point expires_at;
    LoginHandle login;
    Renewer renewer;
};

// Where the identity provider is and how long each request to it may take.
struct IdentityProviderSettings {
    std::string issuer;  // the built-in issuer address
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
    std::string ca_file{builtin::ca_file()};  // the built-in trusted authorities for https
};
inline IdentityProviderSettings built_in_identity_provider() {
    return IdentityProviderSettings{std::string(builtin::issuer())};
}

inline constexpr std::string_view accepted_client_ids[] = {"quillmere-launcher", "quillmere-desktop",
                                                           "quillmere-editor"};

struct RenewalSchedule {
    std::chrono::steady_clock::time_point refresh_at;
    std::chrono::steady_clock::time_point expires_at;
};
// Renews a minute before expiry, or at half the lifetime when that is shorter.
RenewalSchedule renewal_schedule(std::chrono::steady_clock::duration lifetime);
RenewalSchedule renewal_schedule(std::chrono::steady_clock::duration lifetime, std::chrono::steady_clock::time_point now);

// One refresh grant for `record`, changed in place only once the new token has passed every check.
std::expected<TokenRenewal, std::string> renew_saved_login(SavedLogin& record, const IdentityProviderSettings& provider);

// The standard checks, where a nonce, when the token carries one, must equal the record's.
std::expected<oidc::IdTokenClaims, std::string> verify_renewed_claims(const oidc::Jwt& token,
                                                                      const oidc::IdTokenVerifier& verifier,
                                                                      std::string_view nonce);

std::expected<SignInSession, std::string> restore_remembered_session(SavedLogin login,
                                                                     const IdentityProviderSettings& provider);
inline std::expected<SignInSession, std::string> restore_remembered_session(SavedLogin login) {
    return restore_remembered_session(std::move(login), built_in_identity_provider());
}

std::expected<TokenRenewal, std::string> renew_locked_session(const LoginHandle& login,
                                                              const IdentityProviderSettings& provider);

// A renewer bound to `login`: what every session stores.
Renewer make_renewer(LoginHandle login, IdentityProviderSettings provider);

// Runs `use` on the record while holding its lock; "Session lock failed" when an earlier holder left it
// abandoned. An exception out of `use` abandons the record and goes on to the caller.
template <typename Use>
auto with_saved_login(SharedLogin& login, Use&& use)
    -> std::expected<std::invoke_result_t<Use, SavedLogin&>, std::string> {
    std::lock_guard lock(login.mutex);
    if (login.abandoned) return std::unexpected("Session lock failed");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Use, SavedLogin&>>) {
            use(login.record);
            return {};
        } else {
            return use(login.record);
        }
    } catch (...) {
        login.abandoned = true;
        throw;
    }
}

}  // namespace accounts
