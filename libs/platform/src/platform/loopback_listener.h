#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

// A TCP listener on the loopback address, for the browser's redirect back to the launcher. Descriptors are
// never inherited by child processes.
namespace platform {

// A socket is held like any other descriptor: closed when the value goes away, move-only.
using Socket = File;

// Binds and listens on `address` ("127.0.0.1:48765"; only IPv4 loopback addresses are taken). The
// address may be bound again right after an earlier listener closed, but never while another one lives.
std::expected<Socket, std::string> bind_loopback_listener(std::string_view address);

// The port a bound listener got (useful when it was asked for port 0).
std::expected<unsigned short, std::string> local_port(const Socket& listener);

std::expected<void, std::string> set_non_blocking(Socket& listener);

// Takes one waiting connection of a non-blocking listener; none when nobody is waiting. Connections that
// vanished before they were taken also count as none waiting.
std::expected<std::optional<Socket>, std::string> accept_connection(Socket& listener);

// Blocking reads and writes of a connection wait at most these time-outs.
std::expected<void, std::string> set_timeouts(Socket& connection, std::chrono::milliseconds read,
                                              std::chrono::milliseconds write);

// Reads up to `buffer.size()` bytes; 0 at the end of the stream. A read that times out fails.
std::expected<std::size_t, std::string> receive(Socket& connection, std::span<char> buffer);

// Writes all of `bytes`; a peer that went away gives an error, never a signal.
std::expected<void, std::string> send_all(Socket& connection, std::string_view bytes);

}  // namespace platform
