#include "accounts/token_checks.h"

namespace accounts {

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

    if (claims->access_token_hash) {
        auto algorithm = oidc::signing_algorithm(*token);
        if (!algorithm) return fail(messages.bad_algorithm);
        auto key = oidc::signing_key(*token, provider.keys);
        if (!key) return fail(messages.bad_key);
        auto hash = oidc::access_token_hash(answer.access_token, *algorithm, *key);
        if (!hash) return fail(messages.bad_hash);
        if (*hash != *claims->access_token_hash) return fail(messages.hash_differs);
    }

    auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(std::max<std::int64_t>(claims->expires, 0)));
    auto now = std::chrono::system_clock::now();
    if (expires < now) return fail(messages.expired);
    auto lifetime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(expires - now);
    return CheckedToken{*answer.id_token, std::move(*claims), renewal_schedule(lifetime)};
}

}  // namespace accounts
