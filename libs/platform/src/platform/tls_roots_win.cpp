/*
 * Copies the certificates of the Windows ROOT store, one after the other, into the certificate
 * store of the OpenSSL context.
 */
#include "platform/tls_roots.h"

#include "platform/windows_text.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform {

std::expected<void, std::string> trust_system_roots(ssl_ctx_st* context) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return std::unexpected(windows::last_error_text());
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    const CERT_CONTEXT* certificate = nullptr;
    // Each call frees the certificate passed in, so none is left to free when null ends the walk.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        const unsigned char* bytes = certificate->pbCertEncoded;
        // A certificate OpenSSL cannot read, or one already added, is passed over.
        if (X509* parsed = d2i_X509(nullptr, &bytes, static_cast<long>(certificate->cbCertEncoded))) {
            // The store takes its own reference, so ours is released right after.
            X509_STORE_add_cert(trusted, parsed);
            X509_free(parsed);
        }
    }
    CertCloseStore(store, 0);
    return {};
}

}  // namespace platform
