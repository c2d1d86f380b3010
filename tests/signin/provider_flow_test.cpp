// Starts the identity provider peer as a POSIX process; not part of the Windows build.
#ifndef _WIN32
// The whole road against a real OpenID provider (npm oidc-provider with Keycloak's routes): sign in
// through a scripted browser, remember the login, renew it with short token lifetimes, start again.
#include "peer_fixture.h"

namespace accounts {
namespace {

using namespace signin_testing;
using namespace std::chrono_literals;

// Each test calls start_provider() first, since the issuer is unknown until the peer runs. It is
// kept out of SetUp so that a test can pass its own environment. The sign-in runs on the test's
// thread, because the scripted browser completes the callback from its own process.
class ProviderFlow : public ::testing::Test {
protected:
    void start_provider(std::map<std::string, std::string> environment = {}) {
        // Overrides any port the caller passed. The issuer is read back from the running peer
        // below, so tests never depend on a fixed number.
        environment["OIDC_PORT"] = "0";
        auto peer = testing_support::NodePeer::start("identity_provider/provider.mjs", {}, environment);
        ASSERT_TRUE(peer) << peer.error();
        provider_peer = std::move(*peer);
        settings.provider.issuer = provider_peer.issuer();
        settings.wait = 60s;
    }
    void SetUp() override {
        // These variables belong to the whole process and outlive a test. Setting the account
        // again and clearing the extra arguments undoes what the registration test leaves behind.
        use_browser(peers_dir() + "/identity_provider/open-headless.sh");
        ::setenv("OIDC_BROWSER_LOG", (browser_log.path / "browser.log").c_str(), 1);
        ::setenv("OIDC_TEST_USERNAME", "player1", 1);
        ::setenv("OIDC_TEST_PASSWORD", "player1-pass", 1);
        ::unsetenv("OIDC_BROWSER_ARGS");
        listen = "127.0.0.1:" + std::to_string(free_port());
        redirect = "http://" + listen + "/callback";
    }

    std::string admin(const std::string& what) { return origin(settings.provider.issuer) + "/__admin/" + what; }

    std::expected<SignInSession, std::string> sign_in(bool register_page = false) {
        return sign_in_with_browser("quillmere-launcher", listen, redirect, register_page, shutdown, settings);
    }

    // What the worker does right after a browser sign-in.
    void remember(SignInSession& session) {
        // The result has two layers: the outer one tells whether the record could be reached, the
        // inner one whether the save worked. The assertion needs both.
        auto saved = with_saved_login(*session.login, [&](SavedLogin& login) {
            login.persist = true;
            return save_login(login, settings.provider.issuer);
        });
        ASSERT_TRUE(saved && *saved);
    }

    std::string file_refresh_token() {
        // A failed load and a missing login both give an empty string, so comparing with a known
        // token catches either.
        auto loaded = load_saved_login(login_file_path("quillmere-launcher", settings.provider.issuer));
        return loaded && *loaded ? (*loaded)->refresh_token : "";
    }

    testing_support::NodePeer provider_peer;
    TemporaryFolder browser_log;
    LocalAppData local_app_data;
    SignInSettings settings;
    std::string listen;
    std::string redirect;
    std::atomic<bool> shutdown{false};
};

TEST_F(ProviderFlow, SignInRememberRenewAndRestoreAfterARestart) {
    start_provider();
    auto session = sign_in();
    ASSERT_TRUE(session) << session.error() << "\n" << slurp(browser_log.path / "browser.log");
    // A reference into the live session, not a copy: it follows later renewals and must not be
    // used once the session is replaced below.
    const SavedLogin& login = session->login->record;
    EXPECT_EQ(login.issuer, settings.provider.issuer);
    EXPECT_EQ(login.client_id, "quillmere-launcher");
    EXPECT_EQ(login.subject, "1a1a1a1a-0000-4000-8000-000000000001");
    EXPECT_FALSE(login.persist);
    EXPECT_FALSE(login.refresh_token.empty());
    // The provider's tokens live 300 s: renewal one minute before the end.
    auto until_refresh = session->refresh_at - std::chrono::steady_clock::now();
    // 300 minus 60 gives the ceiling of 240 seconds. Time passed since the token was issued lowers
    // the figure, and the bound of 200 leaves 40 seconds for a slow machine.
    EXPECT_GT(until_refresh, 200s);
    EXPECT_LE(until_refresh, 240s);
    EXPECT_NE(slurp(browser_log.path / "browser.log").find("Account response received. You can return to the game."),
              std::string::npos);

    auto seen = get_json(admin("state"))["seen"];
    ASSERT_EQ(seen.size(), 1u);
    std::string query = seen[0]["query"];
    EXPECT_EQ(query_value("?" + query, "scope"), "openid profile offline_access");
    EXPECT_EQ(query_value("?" + query, "prompt"), "login");
    EXPECT_EQ(query_value("?" + query, "nonce"), login.nonce);

    remember(*session);
    // Changed after the sign-in, so the first token keeps its long life and the renewals below get
    // 4 seconds.
    post_json(admin("config"), R"({"idTokenTtl":4,"accessTokenTtl":4})");
    // Copied, because the reference would show the new token after a renewal and the comparison
    // would mean nothing.
    std::string previous = login.refresh_token;
    for (int round = 0; round < 2; ++round) {
        auto renewal = session->renewer();
        ASSERT_TRUE(renewal) << "round " << round << ": " << renewal.error();
        // A 4-second token is renewed halfway.
        auto half = renewal->refresh_at - std::chrono::steady_clock::now();
        EXPECT_LE(half, 2s);
        EXPECT_GT(half, 0s);
        // The gap between renewal and expiry is the time left for a renewal to finish: half of 4
        // seconds gives at most 2.
        auto margin = renewal->expires_at - renewal->refresh_at;
        EXPECT_GT(margin, 500ms);
        EXPECT_LE(margin, 2s);
        std::string current = with_saved_login(*session->login, [](SavedLogin& l) { return l.refresh_token; }).value();
        EXPECT_NE(current, previous) << "the provider rotates refresh tokens";
        EXPECT_EQ(file_refresh_token(), current) << "the file holds the newest token";
        previous = current;
    }

    // A new start of the launcher: only the file is left.
    session = std::unexpected("launcher ended");
    auto loaded = load_saved_login(login_file_path("quillmere-launcher", settings.provider.issuer));
    ASSERT_TRUE(loaded && *loaded);
    auto restored = restore_remembered_session(std::move(**loaded), settings.provider);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->login->record.subject, "1a1a1a1a-0000-4000-8000-000000000001");
    EXPECT_EQ(file_refresh_token(), restored->login->record.refresh_token);
    // Restoring is itself a renewal: the file's token has moved on from the last one and matches
    // the restored record.
    EXPECT_NE(file_refresh_token(), previous);
}

TEST_F(ProviderFlow, CreateAccountGoesToTheRegistrationPageWithTheSameQuery) {
    start_provider();
    ::setenv("OIDC_TEST_USERNAME", "newcomer", 1);
    ::setenv("OIDC_TEST_PASSWORD", "newcomer-pass", 1);
    ::setenv("OIDC_BROWSER_ARGS", "--register --email newcomer@example.test", 1);
    // The flag selects the registration page and the browser arguments make the script fill it in;
    // the two have to agree.
    auto session = sign_in(true);
    ASSERT_TRUE(session) << session.error() << "\n" << slurp(browser_log.path / "browser.log");
    auto state = get_json(admin("state"));
    ASSERT_EQ(state["seen"].size(), 1u);
    EXPECT_EQ(state["seen"][0]["route"], "registrations");
    std::string query = state["seen"][0]["query"];
    EXPECT_TRUE(query.starts_with("response_type=code&client_id=quillmere-launcher&redirect_uri=")) << query;
    // The provider assigns the new account's subject, so it is looked up by user name. If the
    // account was not created this stays empty and the comparison fails.
    std::string created;
    for (const auto& user : state["users"])
        if (user["username"] == "newcomer") created = user["sub"];
    EXPECT_EQ(session->login->record.subject, created);
}

TEST_F(ProviderFlow, SecondSignInRightAfterTheFirstBindsTheSamePort) {
    start_provider();
    // Each session ends with its loop pass, but the address stays the same. Connections of the
    // first sign-in may still linger in the system, and the second bind must succeed regardless.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto session = sign_in();
        ASSERT_TRUE(session) << "attempt " << attempt << ": " << session.error();
    }
}

TEST_F(ProviderFlow, EllipticCurveTokensAreVerifiedToo) {
    // The algorithm is passed in the peer's environment, so it has to be chosen before the start.
    // Sign-in and renewal are both run, as each receives tokens of its own.
    start_provider({{"OIDC_ALG", "ES256"}});
    auto session = sign_in();
    ASSERT_TRUE(session) << session.error();
    auto renewal = session->renewer();
    ASSERT_TRUE(renewal) << renewal.error();
}

TEST_F(ProviderFlow, ProviderFaultsReachThePlayerAsTheirMessages) {
    start_provider();
    // A null message skips that phase, an empty renewal message expects success, and other text
    // must match the error exactly. For example, the case that omits the refresh nonce has null
    // and "", so it skips the failing sign-in and requires the renewal to pass.
    struct Case {
        const char* config;
        const char* sign_in_message;
        const char* renewal_message;
    };
    const Case cases[] = {
        {R"({"omitFromCodeResponse":["refresh_token"]})", "No remembered session provided", nullptr},
        {R"({"atHash":"wrong"})", "Access token verification failed", "Renewal access verification failed"},
        {R"({"refreshNonce":"wrong"})", nullptr, "Renewed account identity verification failed"},
        {R"({"refreshNonce":"omit"})", nullptr, ""},
        {R"({"renewedSubject":"someone-else"})", nullptr, "Renewal changed account identity"},
        {R"({"omitFromRefreshResponse":["id_token"]})", nullptr, "Account renewal returned no identity"},
        {R"({"omitFromRefreshResponse":["refresh_token"]})", nullptr, ""},
        {R"({"unavailable":true})", "Account service is unavailable. Start Keycloak and try again.",
         "Account service unavailable"},
    };
    for (const Case& c : cases) {
        // Settings persist in the running peer, so each case starts from a reset; otherwise one
        // fault would carry over into the next.
        post_json(admin("reset"), "{}");
        if (c.sign_in_message) {
            post_json(admin("config"), c.config);
            auto failed = sign_in();
            ASSERT_FALSE(failed) << c.config;
            EXPECT_EQ(failed.error(), c.sign_in_message) << c.config;
            // Clears the fault again, because the renewal phase needs a sign-in that works.
            post_json(admin("reset"), "{}");
        }
        if (!c.renewal_message) continue;
        auto session = sign_in();
        ASSERT_TRUE(session) << c.config << ": " << session.error();
        std::string before = session->login->record.refresh_token;
        // Applied after a good sign-in, so the fault meets the renewal alone.
        post_json(admin("config"), c.config);
        auto renewal = session->renewer();
        // Null was ruled out above, so reading the first character is valid; a terminator there
        // means the empty string.
        if (*c.renewal_message == '\0') {
            EXPECT_TRUE(renewal) << c.config << ": " << renewal.error();
        } else {
            ASSERT_FALSE(renewal) << c.config;
            EXPECT_EQ(renewal.error(), c.renewal_message) << c.config;
            // A refused renewal must leave the stored token as it was, so that the login is not
            // replaced by an answer that failed its checks.
            EXPECT_EQ(session->login->record.refresh_token, before) << c.config;
        }
    }
}

TEST_F(ProviderFlow, RevokedLoginIsExpired) {
    start_provider();
    auto session = sign_in();
    ASSERT_TRUE(session) << session.error();
    // Revoked at the provider while the session still holds its token, so the renewal is where the
    // loss comes to light.
    post_json(admin("revoke"), R"({"username":"player1"})");
    EXPECT_EQ(session->renewer().error(), "Remembered login expired. Sign in again.");
}

}  // namespace
}  // namespace accounts
#endif
