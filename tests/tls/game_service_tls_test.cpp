// The game-service connection over wss to the fake game service, and the certificates it must refuse.
// The Node peers start as POSIX processes: Linux only.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "accounts/game_connection.h"
#include "game_service_peer.h"
#include "test_certificates.h"

namespace {

using testing_support::test_certificate;

// settings starts from the built-in values and start_service replaces only the address, so a test
// must start a service before it connects. shutdown stays false throughout.
struct GameServiceOverTls : testing::Test {
    std::unique_ptr<testing_support::GameServicePeer> service;
    accounts::GameServiceSettings settings = accounts::built_in_game_service();
    std::atomic<bool> shutdown{false};

    void start_service(const std::string& certificate) {
        const auto files = test_certificate(certificate);
        auto started = testing_support::GameServicePeer::start(
            {"--tls-cert", files.certificate.string(), "--tls-key", files.key.string()});
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
        // The port comes from the running peer, and the host is the address that the trusted
        // certificate is made for.
        settings.address = "wss://127.0.0.1:" + std::to_string(service->port);
    }

    std::size_t upgrades() {
        // An event without the key reads as an empty string and is not counted.
        return service->count([](const nlohmann::json& e) { return e.value("event", "") == "upgrade"; });
    }
};

TEST_F(GameServiceOverTls, ConnectsToAServiceOfTheTrustedAuthority) {
    start_service("trusted");
    auto connection = accounts::connect_game_service("id-token-1", shutdown, settings);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(upgrades(), 1u);
    accounts::SharedAccountState state;
    accounts::refresh_account_snapshot(*connection, state);
    // The name is read after the refresh, so a match shows that account data crossed the
    // connection, not just that the handshake passed.
    EXPECT_EQ(state.value.account, "Quill");
}

TEST_F(GameServiceOverTls, RefusesEveryCertificateItCannotTrust) {
    for (const char* certificate : {"untrusted", "other-host", "expired"}) {
        SCOPED_TRACE(certificate);
        // Assigning the new peer destroys the one from the round before, so the count below asks
        // this certificate's service alone.
        start_service(certificate);
        auto connection = accounts::connect_game_service("id-token-1", shutdown, settings);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "Could not connect to the game server");
        EXPECT_EQ(upgrades(), 0u) << "the token never left over an untrusted connection";
    }
}

}  // namespace
#endif
