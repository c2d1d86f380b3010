// A client WebSocket of binary messages over TCP or TLS, with its own background thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace spacetimedb {

struct WebSocketSettings {
  bool tls = false;                 // wss: certificate chain, SNI and host name are checked
  std::string ca_file;              // PEM authorities trusted instead of the system's store; empty: the system's
  std::string host;                 // name or address, IPv6 without brackets
  std::string port;                 // decimal
  std::string target;               // path and query of the upgrade request
  std::string subprotocol;          // offered, and required in the answer
  std::string bearer_token;         // empty: no Authorization header
  std::chrono::milliseconds connect_timeout{10'000};  // name lookup, TCP, TLS and upgrade together
  std::chrono::seconds idle_timeout{30};              // a ping after half of it, closed after all of it
  std::size_t read_message_max = 128u * 1024 * 1024;
};

// Called on the socket's thread. `on_message` for each binary message, in order, returning false to
// close the socket; `on_closed` exactly once when the socket is gone, with why (after it no call comes).
// `clean` is true for an orderly end: the close that this side asked for, or the peer's close with the
// normal code or none; every other end (a close with another code, a protocol fault, a reset, the idle
// time-out) is a failure.
struct WebSocketEvents {
  std::function<bool(std::vector<std::uint8_t>)> on_message;
  std::function<void(bool clean, std::string reason)> on_closed;
};

class WebSocket {
 public:
  struct Loop;
  struct Impl;
  WebSocket(std::shared_ptr<Loop> loop, std::shared_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Closes (if still open) and returns at once: the socket's thread finishes the close on its own and
  // then ends, releasing everything the socket held.
  ~WebSocket();

  // Queues one binary message; safe from any thread. Messages leave in the order they were queued.
  void send(std::vector<std::uint8_t> message);
  // Starts the closing handshake at once; safe from any thread, more than once. The socket is torn
  // down after a short grace period if the peer does not answer.
  void close();

 private:
  std::shared_ptr<Loop> loop_;  // before impl_: the socket goes before the I/O context it runs on
  std::shared_ptr<Impl> impl_;
};

// Connects and upgrades on the socket's own thread, blocking the caller up to the connect time-out, name
// lookup included (a lookup still running then ends in the background). The error text says which step
// failed (for a refused upgrade it carries the HTTP status).
std::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const WebSocketSettings& settings,
                                                                       WebSocketEvents events);

}  // namespace spacetimedb
