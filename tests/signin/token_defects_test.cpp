// Starts the identity provider peer as a POSIX process; not part of the Windows build.
#ifndef _WIN32
// Token answers a real provider would not give, each with the message the player then sees: at a browser
// sign-in and at a renewal.
#include "peer_fixture.h"

namespace accounts {
namespace {

using namespace signin_testing;
using namespace std::chrono_literals;

// Runs the sign-in code against a provider process of its own for each test. A test picks the flaw
// with set_mode and then enters by one of two ways: sign_in for the browser path, or record for a
// stored login that is handed to a renewal. The messages it compares are the complete texts, so
// rewording one in the accounts code means changing it here as well.
class TokenDefects : public ::testing::Test {
protected:
    void SetUp() override {
        auto peer = testing_support::NodePeer::start("identity_provider/fake_provider.mjs");
        // A fatal failure in SetUp keeps the test body from running, so no test works with a peer
        // that did not start.
        ASSERT_TRUE(peer) << peer.error();
        fake = std::move(*peer);
        // The headless browser follows the fake's redirect back to the listener like a real one.
        use_browser(peers_dir() + "/identity_provider/open-headless.sh");
        unsigned short port = free_port();
        // Listener and redirect address are built from the same string, because the browser has to
        // come back to exactly the port that the sign-in listens on.
        listen = "127.0.0.1:" + std::to_string(port);
        redirect = "http://" + listen + "/callback";
        provider.issuer = fake.issuer();
    }

    // A browser sign-in makes its own nonce and the provider learns it from the request. A renewal
    // sends no such request, so those tests pass the nonce that record() carries, and the peer can
    // put it into the new identity token.
    void set_mode(const std::string& mode, const std::string& nonce = "") {
        nlohmann::json body{{"mode", mode}};
        if (!nonce.empty()) body["nonce"] = nonce;
        post_json(origin(fake.issuer()) + "/__fake/mode", body.dump());
    }

    // Read before and after a call, the count shows whether the call sent anything. That works
    // only because the peer leaves these queries themselves out of the count.
    int requests() { return get_json(origin(fake.issuer()) + "/__fake/stats").value("requests", -1); }

    // Blocks until the headless browser has come back to the listener or the sign-in has failed.
    // Calls in a loop use the same address, so one sign-in has to let go of the port before the
    // next begins.
    std::expected<SignInSession, std::string> sign_in() {
        SignInSettings settings{provider};
        settings.wait = 60s;
        return sign_in_with_browser("quillmere-launcher", listen, redirect, false, shutdown, settings);
    }

    // Issuer and subject match what the peer hands out, so a renewal fails only for the flaw under
    // test. The fixed old token shows afterwards whether it was replaced. Tests that expect a file
    // turn persist on themselves.
    SavedLogin record(std::string client_id = "quillmere-launcher") {
        return SavedLogin{fake.issuer(), std::move(client_id), "fake-subject", "the-nonce", "old-refresh-token", false};
    }

    testing_support::NodePeer fake;
    std::string listen;
    std::string redirect;
    IdentityProviderSettings provider;
    // Handed to each sign-in and left false throughout, so no sign-in is cut short through it.
    std::atomic<bool> shutdown{false};
    // As a member it is in place before SetUp runs, so whatever a test saves lands in a folder of
    // its own.
    LocalAppData local_app_data;
};

TEST_F(TokenDefects, BrowserSignIn) {
    struct Case {
        const char* mode;
        const char* message;  // empty: the sign-in succeeds
    };
    // Most flaws of the identity token share one message, while missing tokens and a failed
    // exchange have their own. Some pairs mark a boundary: no_at_hash passes but wrong_at_hash
    // fails, so the hash is optional yet binding when present. The within_leeway modes pass where
    // their future counterparts fail, and token_type_lower passes, so letter case does not matter
    // there.
    const Case cases[] = {
        {"ok", ""},
        {"no_at_hash", ""},
        {"bad_signature", "Account identity verification failed"},
        {"alg_none", "Account identity verification failed"},
        {"hs256_public_key", "Account identity verification failed"},
        {"unknown_kid", "Account identity verification failed"},
        {"wrong_iss", "Account identity verification failed"},
        {"wrong_aud", "Account identity verification failed"},
        {"several_aud_no_azp", "Account identity verification failed"},
        {"extra_aud_with_azp", "Account identity verification failed"},
        {"expired", "Account identity verification failed"},
        {"nbf_future", "Account identity verification failed"},
        {"nbf_within_leeway", ""},
        {"iat_future", "Account identity verification failed"},
        {"iat_within_leeway", ""},
        {"exp_2264", ""},
        {"exp_5138", ""},
        {"token_type_lower", ""},
        {"token_type_other", "Could not exchange account response. Please sign in again."},
        {"no_token_type", "Could not exchange account response. Please sign in again."},
        {"no_nonce", "Account identity verification failed"},
        {"wrong_nonce", "Account identity verification failed"},
        {"wrong_at_hash", "Access token verification failed"},
        {"no_id_token", "Account service returned no identity token"},
        {"no_refresh_token", "No remembered session provided"},
        {"grant_error", "Could not exchange account response. Please sign in again."},
        {"token_redirect", "Could not exchange account response. Please sign in again."},
        {"no_token_endpoint", "Missing token endpoint"},
        {"discovery_issuer_mismatch", "Account service is unavailable. Start Keycloak and try again."},
        {"discovery_redirect", "Account service is unavailable. Start Keycloak and try again."},
        {"unavailable", "Account service is unavailable. Start Keycloak and try again."},
    };
    for (const Case& c : cases) {
        set_mode(c.mode);
        auto session = sign_in();
        if (*c.message == '\0') {
            ASSERT_TRUE(session) << c.mode << ": " << session.error();
            const SavedLogin& login = session->login->record;
            EXPECT_EQ(login.issuer, fake.issuer());
            EXPECT_EQ(login.client_id, "quillmere-launcher");
            EXPECT_EQ(login.subject, "fake-subject");
            // The nonce is kept in the record because a later renewal compares it with the one in
            // the new identity token.
            EXPECT_EQ(login.nonce.size(), 22u);
            EXPECT_TRUE(login.refresh_token.starts_with("fake-refresh-"));
            EXPECT_FALSE(login.persist);
            // The exp_ modes must end up about a year ahead, between 364 and 366 days, however
            // late the token says it expires. The others fit a lifetime of 300s: renewal is due
            // after 240s, above the lower bound of 200s, and expiry stays below 301s.
            const bool far_future = std::string_view(c.mode).starts_with("exp_");
            EXPECT_GT(session->refresh_at, std::chrono::steady_clock::now() + (far_future ? 364 * 24h : 200s));
            EXPECT_LE(session->expires_at, std::chrono::steady_clock::now() + (far_future ? 366 * 24h : 301s));
        } else {
            ASSERT_FALSE(session) << c.mode;
            EXPECT_EQ(session.error(), c.message) << c.mode;
        }
    }
}

TEST_F(TokenDefects, Renewal) {
    struct Case {
        const char* mode;
        const char* message;         // empty: the renewal succeeds
        // Kept apart from success, because a renewal without a new refresh token succeeds and
        // leaves the old one in place.
        bool takes_new_refresh_token;
    };
    // Renewal is more lenient than sign-in in two places: a token without a nonce passes, though a
    // wrong one does not, and a missing refresh token is accepted. It is stricter in one: the
    // subject has to be the one in the record.
    const Case cases[] = {
        {"ok", "", true},
        {"no_at_hash", "", true},
        {"no_nonce", "", true},
        {"no_refresh_token", "", false},
        {"wrong_nonce", "Renewed account identity verification failed", false},
        {"bad_signature", "Renewed account identity verification failed", false},
        {"alg_none", "Renewed account identity verification failed", false},
        {"hs256_public_key", "Renewed account identity verification failed", false},
        {"wrong_iss", "Renewed account identity verification failed", false},
        {"wrong_aud", "Renewed account identity verification failed", false},
        {"extra_aud_with_azp", "Renewed account identity verification failed", false},
        {"expired", "Renewed account identity verification failed", false},
        {"nbf_future", "Renewed account identity verification failed", false},
        {"nbf_within_leeway", "", true},
        {"iat_future", "Renewed account identity verification failed", false},
        {"iat_within_leeway", "", true},
        {"exp_2264", "", true},
        {"exp_5138", "", true},
        {"token_type_lower", "", true},
        {"token_type_other", "Remembered login expired. Sign in again.", false},
        {"no_token_type", "Remembered login expired. Sign in again.", false},
        {"other_subject", "Renewal changed account identity", false},
        {"wrong_at_hash", "Renewal access verification failed", false},
        {"no_id_token", "Account renewal returned no identity", false},
        {"grant_error", "Remembered login expired. Sign in again.", false},
        {"token_redirect", "Remembered login expired. Sign in again.", false},
        {"no_token_endpoint", "Missing renewal endpoint", false},
        {"discovery_issuer_mismatch", "Account service unavailable", false},
        {"discovery_redirect", "Account service unavailable", false},
        {"unavailable", "Account service unavailable", false},
    };
    for (const Case& c : cases) {
        set_mode(c.mode, "the-nonce");
        // Renewal changes the record in place, so each case needs a fresh one.
        SavedLogin login = record();
        auto renewal = renew_saved_login(login, provider);
        if (*c.message == '\0') {
            ASSERT_TRUE(renewal) << c.mode << ": " << renewal.error();
            EXPECT_FALSE(renewal->id_token.empty());
        } else {
            ASSERT_FALSE(renewal) << c.mode;
            EXPECT_EQ(renewal.error(), c.message) << c.mode;
        }
        // In each refused case the old token is still there, so the record must not take a new one
        // before the whole answer has passed its checks.
        EXPECT_EQ(login.refresh_token != "old-refresh-token", c.takes_new_refresh_token) << c.mode;
        EXPECT_EQ(login.subject, "fake-subject");
    }
}

TEST_F(TokenDefects, RenewalOfAForeignLoginSendsNothing) {
    SavedLogin other_issuer = record();
    // One added slash makes it another issuer: the addresses are compared as exact text. The
    // client id in the next record differs by a single capital letter and is refused as well.
    other_issuer.issuer = fake.issuer() + "/";
    SavedLogin other_case = record("Quillmere-launcher");
    SavedLogin other_client = record("another-client");
    int before = requests();
    for (SavedLogin* login : {&other_issuer, &other_case, &other_client}) {
        auto renewal = renew_saved_login(*login, provider);
        ASSERT_FALSE(renewal);
        EXPECT_EQ(renewal.error(), "Login belongs to a different game service") << login->client_id;
        EXPECT_EQ(login->refresh_token, "old-refresh-token");
    }
    // The refusal comes before discovery, so the refresh token of a foreign login never leaves the
    // process.
    EXPECT_EQ(requests(), before);

    // The launcher's id is not the only one accepted: logins of the desktop and editor clients
    // renew with the same settings.
    for (const char* client_id : {"quillmere-desktop", "quillmere-editor"}) {
        SavedLogin login = record(client_id);
        set_mode("ok", "the-nonce");
        EXPECT_TRUE(renew_saved_login(login, provider)) << client_id;
    }
}

TEST_F(TokenDefects, UnparseableIssuerIsRefusedBeforeDiscovery) {
    IdentityProviderSettings broken{"no address at all"};
    SavedLogin login = record();
    // The record has to name the same broken issuer, otherwise the ownership check would refuse it
    // first with another message.
    login.issuer = broken.issuer;
    EXPECT_EQ(renew_saved_login(login, broken).error(), "Invalid issuer");
}

TEST_F(TokenDefects, PersistedRenewalSavesTheNewestRefreshToken) {
    set_mode("ok", "the-nonce");
    SavedLogin login = record();
    login.persist = true;
    ASSERT_TRUE(renew_saved_login(login, provider));
    auto saved = load_saved_login(login_file_path(login.client_id, provider.issuer));
    ASSERT_TRUE(saved && *saved);
    // Equality with the record in memory shows that the save comes after the new token has been
    // taken over.
    EXPECT_EQ((*saved)->refresh_token, login.refresh_token);

    // Without a rotated token the record keeps its own and is still saved.
    std::filesystem::remove(login_file_path(login.client_id, provider.issuer));
    set_mode("no_refresh_token", "the-nonce");
    // The earlier file is gone, so what is loaded below can only come from this renewal. The token
    // is copied because the renewal works on login itself.
    std::string kept = login.refresh_token;
    ASSERT_TRUE(renew_saved_login(login, provider));
    saved = load_saved_login(login_file_path(login.client_id, provider.issuer));
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->refresh_token, kept);
}

TEST_F(TokenDefects, FailedSaveFailsTheRenewalButKeepsTheNewTokenInMemory) {
    set_mode("ok", "the-nonce");
    SavedLogin login = record();
    login.persist = true;
    // A folder with content in the file's place makes the last step of the save fail after the
    // provider has already answered.
    std::filesystem::create_directories(login_file_path(login.client_id, provider.issuer) / "inside");
    auto renewal = renew_saved_login(login, provider);
    ASSERT_FALSE(renewal);
    EXPECT_EQ(renewal.error(), "Could not save remembered login");
    // Once a provider has issued a new refresh token it may refuse the old one, so dropping the
    // new one over a disk error could lose the login.
    EXPECT_NE(login.refresh_token, "old-refresh-token");
}

TEST_F(TokenDefects, RestoredSessionRenewsThroughItsRenewer) {
    set_mode("ok", "the-nonce");
    auto session = restore_remembered_session(record(), provider);
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->login->record.persist);
    // Restoring has already renewed once, which is why a refused grant makes the restore itself
    // fail further down. The renewer works on the same shared record, so a second change of token
    // proves that it ran.
    std::string first = session->login->record.refresh_token;
    auto renewal = session->renewer();
    ASSERT_TRUE(renewal) << renewal.error();
    EXPECT_NE(session->login->record.refresh_token, first);

    set_mode("grant_error");
    EXPECT_EQ(restore_remembered_session(record(), provider).error(), "Remembered login expired. Sign in again.");
}

TEST_F(TokenDefects, AbandonedRecordLockRenewsNothing) {
    set_mode("ok", "the-nonce");
    auto session = restore_remembered_session(record(), provider);
    ASSERT_TRUE(session);
    // The exception reaches the caller but also leaves the record marked as abandoned, since its
    // holder may have stopped halfway through a change. From then on the renewer refuses it before
    // sending anything.
    EXPECT_THROW(with_saved_login(*session->login, [](SavedLogin&) { throw std::runtime_error("holder ended"); }),
                 std::runtime_error);
    int before = requests();
    auto renewal = session->renewer();
    ASSERT_FALSE(renewal);
    EXPECT_EQ(renewal.error(), "Session lock failed");
    EXPECT_EQ(requests(), before);
}

}  // namespace
}  // namespace accounts
#endif
