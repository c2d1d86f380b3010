// The sign-in listener's socket seam on Windows, driven by a Winsock client.
#include "platform/loopback_listener.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Returns a raw handle that the caller must pass to closesocket. A failed connect is recorded but
// the handle is still returned.
SOCKET connect_to(unsigned short port) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
}

// Polls every 5 ms until the deadline. The listener must be non-blocking, or one accept could
// outlast the limit. An accept error and a timeout both give an empty result, but the error also
// records a test failure.
std::optional<platform::Socket> accept_within(platform::Socket& listener, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto accepted = platform::accept_connection(listener);
        EXPECT_TRUE(accepted) << accepted.error();
        if (!accepted) return std::nullopt;
        if (*accepted) return std::move(**accepted);
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

TEST(WindowsListener, ASecondBindIsRefusedEvenWhenItAsksToShareTheAddress) {
    auto listener = platform::bind_loopback_listener("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    const unsigned short port = *platform::local_port(*listener);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_FALSE(platform::bind_loopback_listener(address));

    SOCKET sharer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    // On Windows this option can let a second socket take a port that is in use, unless the owner
    // bound it exclusively. The bind below must fail despite it.
    setsockopt(sharer, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &bound.sin_addr);
    EXPECT_NE(bind(sharer, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    closesocket(sharer);

    // Closing has to free the port at once, as the next bind asks for the same number.
    listener->close();
    auto again = platform::bind_loopback_listener(address);
    EXPECT_TRUE(again) << again.error();
    EXPECT_FALSE(platform::bind_loopback_listener("192.168.1.1:0"));
}

TEST(WindowsListener, AcceptedConnectionsBlockUpToTheirTimeOutsAndAreNotInheritable) {
    auto listener = platform::bind_loopback_listener("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_TRUE(platform::set_non_blocking(*listener));
    auto nobody = platform::accept_connection(*listener);
    ASSERT_TRUE(nobody) << nobody.error();
    // With nobody connecting, accept succeeds and holds an empty value; that is how callers tell
    // "not yet" from an error.
    EXPECT_FALSE(*nobody);

    SOCKET client = connect_to(*platform::local_port(*listener));
    auto connection = accept_within(*listener, 10s);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(platform::set_timeouts(*connection, 300ms, 300ms));
    DWORD flags = 0;
    // A socket is a kernel handle here, so its inherit flag can be read directly; set, it would
    // let child processes receive the connection.
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(connection->native()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    char buffer[64];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::receive(*connection, buffer));  // nothing sent: the read times out
    // The bound sits below the 300 ms timeout to allow for coarse timers, yet still rules out a
    // read that returns immediately.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // Sent after the listener's accept: a blocking read waits for it.
    std::thread late([client] {
        std::this_thread::sleep_for(50ms);
        send(client, "GET /", 5, 0);
    });
    // Raised well above the sender's 50 ms delay, so the read below ends with data and not a
    // timeout.
    ASSERT_TRUE(platform::set_timeouts(*connection, 5000ms, 5000ms));
    auto got = platform::receive(*connection, buffer);
    // Joined before the assertions that follow, because destroying a thread that is still joinable
    // ends the process.
    late.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string(buffer, *got), "GET /");
    ASSERT_TRUE(platform::send_all(*connection, "HTTP/1.1 200 OK\r\n\r\n"));
    connection->close();
    int answered = recv(client, buffer, sizeof buffer, 0);
    // recv returns a negative number on failure, which is turned into length 0 so the comparison
    // fails cleanly.
    EXPECT_EQ(std::string(buffer, answered > 0 ? answered : 0), "HTTP/1.1 200 OK\r\n\r\n");
    closesocket(client);
}

}  // namespace
