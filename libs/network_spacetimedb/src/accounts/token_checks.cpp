/*
 * Turns a token answer into an identity token with verified claims and a renewal schedule, or into
 * the caller's text for the first check that failed. The order matters: the claims are used for
 * the subject, hash and expiry checks only after verify_id_token accepted them. The access token
 * is compared with the hash in the identity token when there is one, and the remaining lifetime is
 * worked out last.
 */
#include "accounts/token_checks.h"

#include <algorithm>

namespace accounts {

namespace {

// A token that claims to live longer is renewed as if it lived this long.
constexpr std::chrono::seconds longest_lifetime = std::chrono::days(365);

}  // namespace

std::expected<CheckedToken, std::string> check_token_answer(const oidc::TokenResponse& answer,
                                                            const oidc::Provider& provider,
                                                            std::string_view client_id,
                                                            const oidc::NonceCheck& nonce_check,
                                                            std::optional<std::string_view> required_subject,
                                                            const TokenCheckMessages& messages) {
    auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
    if (!answer.id_token) return fail(messages.no_id_token);
    auto token = oidc::parse_jwt(*answer.id_token);
    if (!token) return fail(messages.claims_rejected);
    oidc::IdTokenVerifier verifier{provider.metadata.issuer, std::string(client_id), provider.keys};
    auto claims = oidc::verify_id_token(*token, verifier, nonce_check, std::chrono::system_clock::now());
    if (!claims) return fail(messages.claims_rejected);
    if (required_subject && claims->subject != *required_subject) return fail(messages.changed_subject);

    // The hash claim is optional; without it the access token is accepted unchecked against the
    // identity token. With it, failing to find the algorithm or key is an error, not a reason to
    // skip the comparison.
    if (claims->access_token_hash) {
        auto algorithm = oidc::signing_algorithm(*token);
        if (!algorithm) return fail(messages.bad_algorithm);
        auto key = oidc::signing_key(*token, provider.keys);
        if (!key) return fail(messages.bad_key);
        auto hash = oidc::access_token_hash(answer.access_token, *algorithm, *key);
        if (!hash) return fail(messages.bad_hash);
        if (*hash != *claims->access_token_hash) return fail(messages.hash_differs);
    }

    // Counted in whole seconds first: `exp` may lie further ahead than a clock's own ticks can count.
    auto now = std::chrono::system_clock::now();
    auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    // Raising a negative `exp` to 0 keeps the subtraction from overflowing; such a token still
    // comes out as expired.
    std::int64_t remaining = std::max<std::int64_t>(claims->expires, 0) - now_seconds.time_since_epoch().count();
    if (remaining < 0) return fail(messages.expired);
    // The fraction dropped by the floor is taken off again. At 1000.4 s with `exp` 1001, remaining
    // is 1 and the lifetime 0.6 s; with `exp` 1000, remaining is 0 and the lifetime -0.4 s, which
    // the next line refuses.
    auto lifetime = std::chrono::seconds(std::min<std::int64_t>(remaining, longest_lifetime.count())) - (now - now_seconds);
    if (lifetime < std::chrono::steady_clock::duration::zero()) return fail(messages.expired);
    return CheckedToken{*answer.id_token, std::move(*claims),
                        renewal_schedule(std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime))};
}

}  // namespace accounts
