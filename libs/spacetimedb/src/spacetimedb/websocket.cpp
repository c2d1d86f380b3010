// The only user of Boost.Beast: it is slow to compile, so every other file sees websocket.h only.
#include "spacetimedb/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/tls_roots.h"

#include <deque>
#include <thread>
#include <variant>

namespace spacetimedb {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
// asio's TLS stream rather than beast::ssl_stream: clang finds the latter's teardown ambiguous.
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// How long a requested close may wait for the peer's answer before the socket is simply shut.
constexpr auto close_grace = std::chrono::seconds(2);

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  WebSocketEvents events;
  beast::flat_buffer buffer;
  std::deque<std::vector<std::uint8_t>> outbox;
  bool writing = false;
  bool closing = false;
  bool closed = false;
  asio::steady_timer grace{io};
  std::thread thread;

  template <class F>
  void with_stream(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        stream);
  }

  void shut_socket() {
    with_stream([](auto& s) {
      beast::error_code ignored;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(s).close();
    });
  }

  void report_closed(std::string reason) {
    if (closed) return;
    closed = true;
    grace.cancel();
    outbox.clear();
    try {
      if (events.on_closed) events.on_closed(std::move(reason));
    } catch (...) {
    }
    // Beast's keep-alive timer would hold the thread until it fires; nothing is left to do.
    io.stop();
  }

  void read_next() {
    with_stream([this](auto& s) {
      s.async_read(buffer, [self = shared_from_this(), &s](beast::error_code ec, std::size_t) {
        self->on_read(s, ec);
      });
    });
  }

  template <class S>
  void on_read(S& s, beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) {
        auto r = s.reason();
        std::string text = "closed by the peer (code " + std::to_string(r.code);
        if (!r.reason.empty()) text += ": " + std::string(r.reason.c_str());
        report_closed(text + ")");
      } else {
        report_closed(closing ? "closed" : ec.message());
      }
      shut_socket();
      return;
    }
    if (!s.got_binary()) {
      report_closed("text message on a binary protocol");
      shut_socket();
      return;
    }
    auto data = buffer.cdata();
    std::vector<std::uint8_t> message(static_cast<const std::uint8_t*>(data.data()),
                                      static_cast<const std::uint8_t*>(data.data()) + data.size());
    buffer.consume(buffer.size());
    bool keep_open = false;
    try {
      keep_open = !events.on_message || events.on_message(std::move(message));
    } catch (...) {
    }
    if (!keep_open) begin_close();
    read_next();  // also while closing: the peer's close answer ends the read
  }

  void write_next() {
    writing = true;
    with_stream([this](auto& s) {
      s.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing = false;
        if (!self->outbox.empty()) self->outbox.pop_front();
        if (ec) {
          self->shut_socket();
          return;
        }
        if (self->closing) {
          self->send_close();
        } else if (!self->outbox.empty()) {
          self->write_next();
        }
      });
    });
  }

  void send_close() {
    with_stream([this](auto& s) {
      s.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
        // The read side sees the peer's answer (or the grace timer ends it).
      });
    });
  }

  void begin_close() {
    if (closing || closed) return;
    closing = true;
    outbox.clear();
    grace.expires_after(close_grace);
    grace.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->shut_socket();
    });
    if (!writing) send_close();
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  close();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

void WebSocket::send(std::vector<std::uint8_t> message) {
  asio::post(impl_->io, [impl = impl_, m = std::move(message)]() mutable {
    if (impl->closing || impl->closed) return;
    impl->outbox.push_back(std::move(m));
    if (!impl->writing) impl->write_next();
  });
}

void WebSocket::close() {
  asio::post(impl_->io, [impl = impl_] { impl->begin_close(); });
}

namespace {

std::string host_header(const WebSocketSettings& s) {
  std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  bool default_port = (s.tls && s.port == "443") || (!s.tls && s.port == "80");
  return default_port ? host : host + ":" + s.port;
}

// Runs the connect chain on the caller's thread; `failure` is set on error, `done` on success.
template <class S>
void start_connect(WebSocket::Impl& impl, S& s, const WebSocketSettings& settings, std::shared_ptr<tcp::resolver> resolver,
                   std::string& failure, bool& done) {
  auto upgrade = [&impl, &s, &settings, &failure, &done] {
    s.set_option(websocket::stream_base::decorator(
        [protocol = settings.subprotocol, token = settings.bearer_token](websocket::request_type& req) {
          req.set(http::field::user_agent, "quillmere-launcher");
          req.set(http::field::sec_websocket_protocol, protocol);
          if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = settings.connect_timeout;
    timeouts.idle_timeout = settings.idle_timeout;
    timeouts.keep_alive_pings = true;
    s.set_option(timeouts);
    s.read_message_max(settings.read_message_max);
    s.binary(true);
    beast::get_lowest_layer(s).expires_never();
    auto response = std::make_shared<websocket::response_type>();
    s.async_handshake(*response, host_header(settings), settings.target,
                      [response, &settings, &failure, &done](beast::error_code ec) {
                        if (ec) {
                          failure = response->result_int() != 0 && response->result_int() != 101
                                        ? "upgrade refused: HTTP " + std::to_string(response->result_int())
                                        : "upgrade failed: " + ec.message();
                          return;
                        }
                        // Beast accepts an answer that leaves out the offered subprotocol: check it here.
                        if ((*response)[http::field::sec_websocket_protocol] != settings.subprotocol) {
                          failure = "the service did not choose the subprotocol " + settings.subprotocol;
                          return;
                        }
                        done = true;
                      });
    (void)impl;
  };

  resolver->async_resolve(
      settings.host, settings.port,
      [&impl, &s, &settings, &failure, upgrade, resolver](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) {
          failure = "name lookup failed: " + ec.message();
          return;
        }
        beast::get_lowest_layer(s).expires_after(settings.connect_timeout);
        beast::get_lowest_layer(s).async_connect(
            results, [&impl, &s, &settings, &failure, upgrade](beast::error_code ec, const tcp::endpoint&) {
              if (ec) {
                failure = "connect failed: " + ec.message();
                return;
              }
              if constexpr (std::is_same_v<S, TlsStream>) {
                auto& tls = s.next_layer();
                if (!SSL_set_tlsext_host_name(tls.native_handle(), settings.host.c_str())) {
                  failure = "TLS: cannot set the server name";
                  return;
                }
                tls.set_verify_mode(ssl::verify_peer);
                tls.set_verify_callback(ssl::host_name_verification(settings.host));
                tls.async_handshake(ssl::stream_base::client, [&failure, upgrade](beast::error_code ec) {
                  if (ec) {
                    failure = "TLS handshake failed: " + ec.message();
                    return;
                  }
                  upgrade();
                });
              } else {
                upgrade();
              }
              (void)impl;
            });
      });
}

}  // namespace

std::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const WebSocketSettings& settings,
                                                                       WebSocketEvents events) {
  try {
    auto impl = std::make_shared<WebSocket::Impl>();
    impl->events = std::move(events);
    if (settings.tls) {
      if (auto trusted = platform::trust_system_roots(impl->tls.native_handle()); !trusted)
        return std::unexpected(trusted.error());
      impl->tls.set_verify_mode(ssl::verify_peer);
      impl->stream.emplace<TlsStream>(impl->io, impl->tls);
    } else {
      impl->stream.emplace<PlainStream>(impl->io);
    }
    auto resolver = std::make_shared<tcp::resolver>(impl->io);
    std::string failure;
    bool done = false;
    impl->with_stream([&](auto& s) { start_connect(*impl, s, settings, resolver, failure, done); });
    const auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
    while (!done && failure.empty()) {
      if (impl->io.run_one_until(deadline) == 0) break;
    }
    if (!done) {
      if (failure.empty()) failure = "timed out connecting to " + settings.host + ":" + settings.port;
      // The steps still pending are dropped with the io context, never run.
      resolver->cancel();
      impl->shut_socket();
      impl->io.stop();
      return std::unexpected(failure);
    }
    impl->io.restart();
    impl->read_next();
    impl->thread = std::thread([impl] {
      try {
        impl->io.run();
      } catch (const std::exception& e) {
        impl->report_closed(std::string("socket thread failed: ") + e.what());
      } catch (...) {
        impl->report_closed("socket thread failed");
      }
    });
    return std::make_unique<WebSocket>(impl);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("WebSocket: ") + e.what());
  }
}

}  // namespace spacetimedb
