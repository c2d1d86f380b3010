/*
 * Keeps an OpenSSL digest context behind an incremental hasher, with one-shot functions and a
 * hexadecimal writer around it. The context is ready for input from construction on, and finish
 * initialises it again after taking the digest, so one hasher can serve several inputs in turn.
 */
#include "platform/sha256.h"

#include <new>
#include <openssl/evp.h>

namespace platform {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;

    Context() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            // No destructor runs for a constructor that throws, so the context is freed here;
            // freeing null does nothing.
            EVP_MD_CTX_free(ctx);
            // OpenSSL fails here only when it cannot allocate.
            throw std::bad_alloc();
        }
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// A moved-from hasher holds no context: it may be assigned to or destroyed, but not finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
    EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
    return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::span<const std::byte> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Sha256Digest sha256(std::string_view bytes) { return sha256(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

std::string sha256_hex(std::span<const std::byte> bytes) { return to_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // The high half comes first: 0xa5 gives "a", then "5".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace platform
