/*
 * Points the context at OpenSSL's default certificate locations and hands back OpenSSL's own error
 * text when that fails.
 */
#include "platform/tls_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace platform {

std::expected<void, std::string> trust_system_roots(ssl_ctx_st* context) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return std::unexpected(std::string(text));
    }
    return {};
}

}  // namespace platform
