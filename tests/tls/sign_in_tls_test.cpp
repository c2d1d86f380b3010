// Browser sign-in and renewal over https from the test identity provider, and the certificates they
// must refuse.
// The Node peers start as POSIX processes: Linux only.
#ifndef _WIN32
#include "signin/peer_fixture.h"
#include "test_certificates.h"

namespace accounts {
namespace {

using namespace signin_testing;
using testing_support::test_certificate;

// start_provider must run before sign_in, since it fills in the issuer. SetUp prepares the
// environment for the scripted browser and picks a free loopback port for the callback.
struct SignInOverTls : ::testing::Test {
    void start_provider(const std::string& certificate) {
        const auto files = test_certificate(certificate);
        auto peer = testing_support::NodePeer::start(
            "identity_provider/provider.mjs", {},
            {{"OIDC_PORT", "0"}, {"OIDC_TLS_CERT", files.certificate.string()}, {"OIDC_TLS_KEY", files.key.string()}});
        ASSERT_TRUE(peer) << peer.error();
        // The move assignment stops the provider of an earlier round before it takes over the new
        // one.
        provider_peer = std::move(*peer);
        // The issuer is read from the peer's ready line, so the port in it need not be known here
        // beforehand.
        settings.provider.issuer = provider_peer.issuer();
        settings.wait = std::chrono::seconds(60);
    }
    void SetUp() override {
        use_browser(peers_dir() + "/identity_provider/open-headless.sh");
        // The scripted browser is a Node program: it trusts the test authority through Node's own setting.
        ::setenv("NODE_EXTRA_CA_CERTS", std::string(builtin::ca_file()).c_str(), 1);
        ::setenv("OIDC_BROWSER_LOG", (browser_log.path / "browser.log").c_str(), 1);
        ::setenv("OIDC_TEST_USERNAME", "player1", 1);
        ::setenv("OIDC_TEST_PASSWORD", "player1-pass", 1);
        ::unsetenv("OIDC_BROWSER_ARGS");
        listen = "127.0.0.1:" + std::to_string(free_port());
    }
    // NodePeer::start copies this process's environment, so a variable left set would reach peers
    // started by later tests.
    void TearDown() override { ::unsetenv("NODE_EXTRA_CA_CERTS"); }

    std::expected<SignInSession, std::string> sign_in() {
        // The callback address is built from listen itself, so both arguments name the same host
        // and port and cannot drift apart.
        return sign_in_with_browser("quillmere-launcher", listen, "http://" + listen + "/callback", false, shutdown,
                                    settings);
    }

    testing_support::NodePeer provider_peer;
    TemporaryFolder browser_log;
    LocalAppData local_app_data;
    SignInSettings settings = built_in_sign_in_settings();
    std::string listen;
    std::atomic<bool> shutdown{false};
};

TEST_F(SignInOverTls, SignsInAndRenewsWithAProviderOfTheTrustedAuthority) {
    start_provider("trusted");
    ASSERT_EQ(settings.provider.issuer.substr(0, 8), "https://");
    auto session = sign_in();
    ASSERT_TRUE(session) << session.error() << "\n" << slurp(browser_log.path / "browser.log");
    EXPECT_EQ(session->login->record.issuer, settings.provider.issuer);

    // Renewal here uses the session just made, so it covers the login that the browser sign-in
    // really produced.
    auto renewal = session->renewer();
    EXPECT_TRUE(renewal) << renewal.error();
}

TEST_F(SignInOverTls, RefusesEveryCertificateItCannotTrust) {
    for (const char* certificate : {"untrusted", "other-host", "expired"}) {
        SCOPED_TRACE(certificate);
        start_provider(certificate);
        auto session = sign_in();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), "Account service is unavailable. Start Keycloak and try again.");
        // browser_log lasts for the whole test, so a log written in one round would still be found
        // in the next.
        EXPECT_FALSE(std::filesystem::exists(browser_log.path / "browser.log")) << "no browser was opened";

        // A refused sign-in leaves no login to renew, so one is written by hand with this
        // provider's issuer. Renewal is checked separately because it reports the failure in other
        // words than sign-in does.
        SavedLogin record{settings.provider.issuer, "quillmere-launcher", "1a1a1a1a-0000-4000-8000-000000000001",
                          "nonce", "refresh-token"};
        auto renewal = renew_saved_login(record, settings.provider);
        ASSERT_FALSE(renewal);
        EXPECT_EQ(renewal.error(), "Account service unavailable");
    }
}

}  // namespace
}  // namespace accounts
#endif
