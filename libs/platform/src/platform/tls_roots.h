#pragma once

#include <expected>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// Trust for TLS peers (wss, https through OpenSSL): the system's own certificate roots.
namespace platform {

// Makes `context` trust what the system trusts: OpenSSL's default paths on POSIX; on Windows, where those
// paths hold nothing, the certificates of the current user's and the machine's ROOT store.
std::expected<void, std::string> trust_system_roots(ssl_ctx_st* context);

}  // namespace platform
