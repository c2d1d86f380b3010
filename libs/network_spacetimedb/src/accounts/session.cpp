/*
 * Renews a signed-in player's ID token with the remembered refresh token and builds the session
 * that goes on doing so. renew_saved_login does the work: it checks the record against the
 * provider, discovers the endpoints, sends the refresh grant, checks the answer and only then
 * updates the record. A restored session renews once before its record is shared; later renewals
 * go through the renewer, which takes the record's lock first. The session and its renewer hold
 * the same record, so a replaced refresh token is seen by both.
 */
#include "accounts/session.h"

#include <algorithm>

#include "accounts/token_checks.h"
#include "oidc/client.h"
#include "platform/url.h"

namespace accounts {

namespace {

constexpr TokenCheckMessages renewal_messages{
    .no_id_token = "Account renewal returned no identity",
    .claims_rejected = "Renewed account identity verification failed",
    .changed_subject = "Renewal changed account identity",
    .bad_algorithm = "Invalid renewal algorithm",
    .bad_key = "Invalid renewal key",
    .bad_hash = "Invalid renewal hash",
    .hash_differs = "Renewal access verification failed",
    .expired = "Renewed identity expired",
};

bool accepted_client(std::string_view client_id) {
    return std::ranges::find(accepted_client_ids, client_id) != std::end(accepted_client_ids);
}

// The rule keeps its own copy of the nonce, so it does not depend on the record staying alive or
// unchanged. A renewed token without a nonce passes; one that carries a nonce must match.
oidc::NonceCheck renewal_nonce_rule(std::string nonce) {
    return [nonce = std::move(nonce)](const std::optional<std::string>& claim) {
        return !claim || oidc::same_by_digest(*claim, nonce);
    };
}

}  // namespace

RenewalSchedule renewal_schedule(std::chrono::steady_clock::duration lifetime, std::chrono::steady_clock::time_point now) {
    using namespace std::chrono_literals;
    // A lifetime of 3600 s renews at 3540 s, one of 90 s at 45 s. At exactly 120 s both rules give
    // 60 s, so there is no jump between them.
    std::chrono::steady_clock::duration margin = lifetime < 120s ? lifetime / 2 : std::chrono::steady_clock::duration(60s);
    return RenewalSchedule{now + (lifetime - margin), now + lifetime};
}

RenewalSchedule renewal_schedule(std::chrono::steady_clock::duration lifetime) {
    return renewal_schedule(lifetime, std::chrono::steady_clock::now());
}

std::expected<oidc::IdTokenClaims, std::string> verify_renewed_claims(const oidc::Jwt& token,
                                                                      const oidc::IdTokenVerifier& verifier,
                                                                      std::string_view nonce) {
    // Token times are calendar times, so the check uses the system clock; the schedules use the
    // steady clock, which clock changes do not move.
    return oidc::verify_id_token(token, verifier, renewal_nonce_rule(std::string(nonce)),
                                 std::chrono::system_clock::now());
}

std::expected<TokenRenewal, std::string> renew_saved_login(SavedLogin& record, const IdentityProviderSettings& provider) {
    // Checked before anything is sent: a changed file must not send the refresh token elsewhere.
    if (record.issuer != provider.issuer || !accepted_client(record.client_id))
        return std::unexpected("Login belongs to a different game service");
    auto http =
        platform::HttpSession::create(oidc::provider_http_settings(provider.request_timeout, provider.ca_file));
    if (!http) return std::unexpected("Account connection unavailable");
    if (!platform::parse_http_url(record.issuer)) return std::unexpected("Invalid issuer");
    auto discovered = oidc::discover(*http, record.issuer);
    if (!discovered) return std::unexpected("Account service unavailable");
    oidc::PublicClient client{record.client_id, {}};
    if (!discovered->metadata.token_endpoint) return std::unexpected("Missing renewal endpoint");

    auto answer = oidc::refresh_grant(*http, *discovered->metadata.token_endpoint, client, record.refresh_token);
    if (!answer) return std::unexpected("Remembered login expired. Sign in again.");
    // Passing the record's subject ties the answer to the same account. Until this check succeeds
    // the record stays as it was.
    auto checked = check_token_answer(*answer, *discovered, record.client_id, renewal_nonce_rule(record.nonce),
                                      record.subject, renewal_messages);
    if (!checked) return std::unexpected(checked.error());

    // A provider may replace the refresh token with each grant or leave it out of the answer;
    // without a new one the old token stays in use.
    if (answer->refresh_token) record.refresh_token = *answer->refresh_token;
    // Comes after the update above, because save_login writes out the record itself.
    if (record.persist) {
        if (auto saved = save_login(record, provider.issuer); !saved) return std::unexpected(saved.error());
    }
    return TokenRenewal{std::move(checked->id_token), checked->schedule.refresh_at, checked->schedule.expires_at};
}

std::expected<TokenRenewal, std::string> renew_locked_session(const LoginHandle& login,
                                                              const IdentityProviderSettings& provider) {
    // The lock is held through the network requests and the save, so two renewals of one login
    // cannot send the same refresh token side by side. The outcome is nested: the outer error
    // means the record was abandoned, the inner result is the renewal's own.
    auto outcome = with_saved_login(*login, [&](SavedLogin& record) { return renew_saved_login(record, provider); });
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(*outcome);
}

Renewer make_renewer(LoginHandle login, IdentityProviderSettings provider) {
    // The renewer owns a share of the login and its own copy of the settings, so it still works
    // after the session or the caller's settings are gone.
    return [login = std::move(login), provider = std::move(provider)] { return renew_locked_session(login, provider); };
}

std::expected<SignInSession, std::string> restore_remembered_session(SavedLogin login,
                                                                     const IdentityProviderSettings& provider) {
    // Set before the renewal, so that a refresh token replaced by this first grant already reaches
    // the file.
    login.persist = true;
    auto renewal = renew_saved_login(login, provider);
    if (!renewal) return std::unexpected(renewal.error());
    // No lock is needed up to here, as nobody else can reach the record until it is shared.
    auto shared = std::make_shared<SharedLogin>();
    shared->record = std::move(login);
    return SignInSession{std::move(renewal->id_token), renewal->refresh_at, renewal->expires_at, shared,
                         make_renewer(shared, provider)};
}

}  // namespace accounts
