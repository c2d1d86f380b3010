/*
 * Opens a loopback TCP listener and serves its connections through plain POSIX calls, one function
 * per step. An address text becomes a bound listener, which hands out connections that are then
 * read and written. Nothing is kept between calls, so the socket passed in carries all the state.
 * The listener has to go through set_non_blocking before accept_connection, which otherwise waits
 * for a browser, and a connection needs set_timeouts before its reads and writes are bounded.
 * Failures come back as the text of errno.
 */
#include "platform/loopback_listener.h"

#include "platform/files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

namespace {

// Has to run straight after the failing call, before another one changes errno. In a return
// statement the text is built before local sockets close.
std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

std::optional<sockaddr_in> parse_loopback(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(address.substr(0, colon));
    std::string_view port_text = address.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Parsing stops at the first non-digit, so "80x" ends early and is refused. The wider type
    // lets 70000 be caught here; the cast below would wrap it to 4464.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
        return std::nullopt;
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(static_cast<unsigned short>(port));
    if (::inet_pton(AF_INET, host.c_str(), &socket_address.sin_addr) != 1) return std::nullopt;
    if ((ntohl(socket_address.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    return socket_address;
}

timeval to_timeval(std::chrono::milliseconds duration) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(duration.count() / 1000);
    // Only the remainder goes here, as microseconds must stay below a million: 1500 ms becomes 1 s
    // and 500000 µs.
    value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return value;
}

}  // namespace

std::expected<Socket, std::string> bind_loopback_listener(std::string_view address) {
    auto socket_address = parse_loopback(address);
    if (!socket_address) return std::unexpected("not a loopback address: " + std::string(address));
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.is_open()) return last_error();
    // Lets a new sign-in bind while the previous one's closed connections linger in TIME_WAIT. Unlike
    // SO_REUSEPORT it still refuses a second live listener, which could otherwise take the answer.
    int on = 1;
    if (::setsockopt(listener.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_error();
    if (::bind(listener.native(), reinterpret_cast<const sockaddr*>(&*socket_address), sizeof *socket_address) != 0)
        return last_error();
    if (::listen(listener.native(), 16) != 0) return last_error();
    return listener;
}

std::expected<unsigned short, std::string> local_port(const Socket& listener) {
    sockaddr_in socket_address{};
    socklen_t length = sizeof socket_address;
    if (::getsockname(listener.native(), reinterpret_cast<sockaddr*>(&socket_address), &length) != 0)
        return last_error();
    return ntohs(socket_address.sin_port);
}

std::expected<void, std::string> set_non_blocking(Socket& listener) {
    int flags = ::fcntl(listener.native(), F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    if (flags < 0 || ::fcntl(listener.native(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

std::expected<std::optional<Socket>, std::string> accept_connection(Socket& listener) {
    // The accepted socket is blocking (Linux does not pass O_NONBLOCK on), so its reads wait for the
    // browser's bytes up to the time-out instead of failing before they arrive.
    int descriptor = ::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor >= 0) return std::optional<Socket>(Socket(descriptor));
    // Linux also reports network errors of the waiting connection here. They concern that one
    // peer, so the listener stays usable and the caller just tries again; others, such as running
    // out of descriptors, are real failures.
    switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return std::nullopt;
        default:
            return last_error();
    }
}

std::expected<void, std::string> set_timeouts(Socket& connection, std::chrono::milliseconds read,
                                              std::chrono::milliseconds write) {
    timeval read_value = to_timeval(read);
    timeval write_value = to_timeval(write);
    if (::setsockopt(connection.native(), SOL_SOCKET, SO_RCVTIMEO, &read_value, sizeof read_value) != 0 ||
        ::setsockopt(connection.native(), SOL_SOCKET, SO_SNDTIMEO, &write_value, sizeof write_value) != 0)
        return last_error();
    return {};
}

std::expected<std::size_t, std::string> receive(Socket& connection, std::span<char> buffer) {
    while (true) {
        ssize_t got = ::recv(connection.native(), buffer.data(), buffer.size(), 0);
        // Zero means the peer finished sending, or that the buffer was empty. A time-out arrives
        // as EAGAIN and takes the error path below.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return last_error();
    }
}

std::expected<void, std::string> send_all(Socket& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(connection.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A send may take only part: with 4 of 10 bytes gone, the next round offers the other 6.
        // The write time-out applies to each round, not to the whole text.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace platform
