#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/session.h"
#include "oidc/client.h"

// The checks of a token answer that a browser sign-in and a renewal share; each passes its own texts.
namespace accounts {

struct TokenCheckMessages {
    std::string_view no_id_token;
    std::string_view claims_rejected;
    std::string_view changed_subject;  // only used with `required_subject`
    std::string_view bad_algorithm;
    std::string_view bad_key;
    std::string_view bad_hash;
    std::string_view hash_differs;
    std::string_view expired;
};

struct CheckedToken {
    std::string id_token;
    oidc::IdTokenClaims claims;
    RenewalSchedule schedule;
};

std::expected<CheckedToken, std::string> check_token_answer(const oidc::TokenResponse& answer,
                                                            const oidc::Provider& provider,
                                                            std::string_view client_id,
                                                            const oidc::NonceCheck& nonce_check,
                                                            std::optional<std::string_view> required_subject,
                                                            const TokenCheckMessages& messages);

}  // namespace accounts
