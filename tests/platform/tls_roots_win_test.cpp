#include "platform/tls_roots.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace {

// OpenSSL alone trusts nothing on Windows; the system's ROOT store fills the context.
TEST(WindowsTlsRoots, AContextTrustsTheSystemRootStore) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))), 0);
    auto trusted = platform::trust_system_roots(context);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))), 10);
    SSL_CTX_free(context);
}

}  // namespace
