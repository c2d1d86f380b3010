/*
 * Provides the loopback listener on Winsock, turning an address text into a listening socket and
 * then into connections to read and write. Binding is the step that starts Winsock, so it comes
 * before the other calls, which work on sockets that stem from it. Whether Winsock started is the
 * one piece of state shared by the process. The listener must be made non-blocking before polling
 * it for connections, while accepted ones are switched back to blocking and rely on set_timeouts
 * to bound their waits.
 */
#include "platform/loopback_listener.h"

#include "platform/windows_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>
#include <mutex>

namespace platform {

namespace {

// Winsock keeps its error per thread, and a later call may replace it, so this must directly
// follow the failing one.
std::unexpected<std::string> last_error() { return std::unexpected(windows::error_text(WSAGetLastError())); }

SOCKET socket_of(const Socket& socket) { return static_cast<SOCKET>(socket.native()); }

// Winsock is started once for the whole process and stays up until it ends.
std::expected<void, std::string> start_winsock() {
    static std::once_flag once;
    // Keeps the outcome of the single attempt, so after a failed start every later call reports
    // the same error without trying again. Threads arriving during the attempt wait in call_once
    // and then read the finished value.
    static int error = 0;
    std::call_once(once, [] {
        WSADATA data;
        // WSAStartup returns its error code directly; WSAGetLastError cannot be used before it has
        // succeeded.
        error = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (error != 0) return std::unexpected(windows::error_text(static_cast<unsigned long>(error)));
    return {};
}

std::optional<sockaddr_in> parse_loopback(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(address.substr(0, colon));
    std::string_view port_text = address.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check refuses trailing text such as "80x", and the range check comes before the cast
    // to 16 bits could wrap the number.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
        return std::nullopt;
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(static_cast<unsigned short>(port));
    if (inet_pton(AF_INET, host.c_str(), &socket_address.sin_addr) != 1) return std::nullopt;
    if ((ntohl(socket_address.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    return socket_address;
}

}  // namespace

std::expected<Socket, std::string> bind_loopback_listener(std::string_view address) {
    auto socket_address = parse_loopback(address);
    if (!socket_address) return std::unexpected("not a loopback address: " + std::string(address));
    if (auto started = start_winsock(); !started) return std::unexpected(started.error());
    // Asking for no inheritance at creation leaves no moment in which a process started by another
    // thread could receive the socket.
    SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) return last_error();
    // From here the Socket owns the handle and the early returns below release it; raw is only
    // borrowed.
    Socket listener(static_cast<std::intptr_t>(raw));
    // No other program may bind the same address while this listener lives, not even one that asks to
    // share it (SO_REUSEADDR on Windows would let it): it could otherwise take the browser's answer.
    BOOL on = TRUE;
    // Must be set before bind to have an effect on it.
    if (setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return last_error();
    if (bind(raw, reinterpret_cast<const sockaddr*>(&*socket_address), sizeof *socket_address) != 0) return last_error();
    if (listen(raw, 16) != 0) return last_error();
    return listener;
}

std::expected<unsigned short, std::string> local_port(const Socket& listener) {
    sockaddr_in socket_address{};
    int length = sizeof socket_address;
    if (getsockname(socket_of(listener), reinterpret_cast<sockaddr*>(&socket_address), &length) != 0)
        return last_error();
    // The port is stored in network byte order. After a bind to port 0 this is the one the system
    // picked.
    return ntohs(socket_address.sin_port);
}

std::expected<void, std::string> set_non_blocking(Socket& listener) {
    u_long on = 1;
    if (ioctlsocket(socket_of(listener), FIONBIO, &on) != 0) return last_error();
    return {};
}

std::expected<std::optional<Socket>, std::string> accept_connection(Socket& listener) {
    SOCKET raw = accept(socket_of(listener), nullptr, nullptr);
    if (raw != INVALID_SOCKET) {
        // Ownership is taken first, so a failure in either step below drops the connection instead
        // of leaking it.
        Socket connection(static_cast<std::intptr_t>(raw));
        // An accepted socket takes the listener's non-blocking mode; its reads must wait for the browser's
        // bytes up to the time-out instead, and a started game must not inherit it.
        u_long off = 0;
        if (ioctlsocket(raw, FIONBIO, &off) != 0) return last_error();
        // This is a Win32 call rather than a Winsock one, hence the different error helper.
        if (!SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0))
            return std::unexpected(windows::last_error_text());
        return std::optional<Socket>(std::move(connection));
    }
    // Nobody waiting, or a peer that reset or gave up before being accepted, is no failure of the
    // listener, so polling can go on.
    switch (WSAGetLastError()) {
        case WSAEWOULDBLOCK:
        case WSAEINTR:
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETDOWN:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
            return std::nullopt;
        default:
            return last_error();
    }
}

std::expected<void, std::string> set_timeouts(Socket& connection, std::chrono::milliseconds read,
                                              std::chrono::milliseconds write) {
    // Windows takes these time-outs as whole milliseconds in a DWORD, not as a timeval: 1500 ms is
    // passed as 1500.
    DWORD read_value = static_cast<DWORD>(read.count());
    DWORD write_value = static_cast<DWORD>(write.count());
    if (setsockopt(socket_of(connection), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&read_value),
                   sizeof read_value) != 0 ||
        setsockopt(socket_of(connection), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&write_value),
                   sizeof write_value) != 0)
        return last_error();
    return {};
}

std::expected<std::size_t, std::string> receive(Socket& connection, std::span<char> buffer) {
    // recv takes its length as an int, so a request is capped at 1 GiB; a 3 GiB buffer would not
    // fit. Receiving less than the buffer holds is normal for callers anyway.
    int piece = buffer.size() > (1u << 30) ? (1 << 30) : static_cast<int>(buffer.size());
    int got = recv(socket_of(connection), buffer.data(), piece, 0);
    if (got == SOCKET_ERROR) return last_error();
    return static_cast<std::size_t>(got);
}

std::expected<void, std::string> send_all(Socket& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        int piece = bytes.size() > (1u << 30) ? (1 << 30) : static_cast<int>(bytes.size());
        int sent = send(socket_of(connection), bytes.data(), piece, 0);
        if (sent == SOCKET_ERROR) return last_error();
        // Moves past what was accepted, so both short sends and the 1 GiB cap are handled by going
        // round again: 2.5 GiB needs at least three rounds. After an error the caller cannot tell
        // how much was sent.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace platform
