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

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "platform/tls_roots.h"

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

// The I/O context of one socket. It is shared by the socket's thread and the handle, never owned by the
// session that runs on it: destroying it destroys the handlers still queued in it, and with them the last
// references to the session.
struct WebSocket::Loop {
  asio::io_context io;
};

namespace {

// What the caller of open_websocket waits for: the result of the connect, which the socket's thread
// hands over. A caller that stopped waiting leaves `abandoned`, and a late success is then undone.
struct Handshake {
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  bool abandoned = false;
  std::string failure;
  std::shared_ptr<WebSocket::Loop> loop;
  std::shared_ptr<WebSocket::Impl> impl;
};

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(asio::io_context& io, WebSocketSettings s, WebSocketEvents e)
      : io(io), settings(std::move(s)), events(std::move(e)), resolver(io), grace(io), connect_deadline(io) {
    if (settings.tls) {
      // No file of its own: what the system trusts (on Windows its ROOT store).
      if (settings.ca_file.empty()) {
        if (auto trusted = platform::trust_system_roots(tls.native_handle()); !trusted)
          throw std::runtime_error(trusted.error());
      } else {
        tls.load_verify_file(settings.ca_file);
      }
      tls.set_verify_mode(ssl::verify_peer);
      stream.emplace<TlsStream>(io, tls);
    } else {
      stream.emplace<PlainStream>(io);
    }
  }

  asio::io_context& io;
  const WebSocketSettings settings;
  WebSocketEvents events;
  ssl::context tls{ssl::context::tls_client};
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  tcp::resolver resolver;
  beast::flat_buffer buffer;
  std::deque<std::vector<std::uint8_t>> outbox;
  bool open = false;  // the upgrade succeeded: from here on exactly one on_closed comes
  bool writing = false;
  bool closing = false;
  bool closed = false;
  asio::steady_timer grace;
  asio::steady_timer connect_deadline;
  std::shared_ptr<Handshake> handshake;
  std::weak_ptr<WebSocket::Loop> loop;  // handed to the caller with a socket that opened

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

  // Ends the socket's work: nothing more runs on its I/O context, and the thread ends.
  void stop() {
    closed = true;
    grace.cancel();
    connect_deadline.cancel();
    resolver.cancel();
    outbox.clear();
    shut_socket();
    // Beast's keep-alive timer would hold the thread until it fires; nothing is left to do.
    io.stop();
  }

  void report_closed(bool clean, std::string reason) {
    if (closed) return;
    stop();
    try {
      if (open && events.on_closed) events.on_closed(clean, std::move(reason));
    } catch (...) {
    }
  }

  // ---- Connecting ----

  // Hands the connect's result to the waiting caller; a success that nobody waits for any more is undone.
  void finish_connect(std::string failure) {
    connect_deadline.cancel();
    if (!handshake) return;
    const auto waiting = std::exchange(handshake, nullptr);
    {
      std::lock_guard lock(waiting->mutex);
      waiting->finished = true;
      if (failure.empty() && waiting->abandoned) failure = "given up";
      waiting->failure = failure;
      if (failure.empty()) {
        waiting->impl = shared_from_this();
        waiting->loop = loop.lock();
      }
    }
    waiting->finished_changed.notify_all();
    if (!failure.empty()) {
      stop();
      return;
    }
    open = true;
    read_next();
  }

  void start_connect() {
    connect_deadline.expires_after(settings.connect_timeout);
    connect_deadline.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish_connect("timed out connecting to " + self->settings.host + ":" + self->settings.port);
    });
    resolver.async_resolve(settings.host, settings.port,
                           [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                             if (ec) return self->finish_connect("name lookup failed: " + ec.message());
                             self->with_stream([&](auto& s) { self->connect(s, results); });
                           });
  }

  template <class S>
  void connect(S& s, const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(s).expires_after(settings.connect_timeout);
    beast::get_lowest_layer(s).async_connect(results, [self = shared_from_this(), &s](beast::error_code ec,
                                                                                       const tcp::endpoint&) {
      if (ec) return self->finish_connect("connect failed: " + ec.message());
      if constexpr (std::is_same_v<S, TlsStream>) {
        auto& tls = s.next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), self->settings.host.c_str()))
          return self->finish_connect("TLS: cannot set the server name");
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(self->settings.host));
        tls.async_handshake(ssl::stream_base::client, [self, &s](beast::error_code ec) {
          if (ec) return self->finish_connect("TLS handshake failed: " + ec.message());
          self->upgrade(s);
        });
      } else {
        self->upgrade(s);
      }
    });
  }

  template <class S>
  void upgrade(S& s) {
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
                      [self = shared_from_this(), response](beast::error_code ec) {
                        if (ec) {
                          return self->finish_connect(response->result_int() != 0 && response->result_int() != 101
                                                          ? "upgrade refused: HTTP " + std::to_string(response->result_int())
                                                          : "upgrade failed: " + ec.message());
                        }
                        // Beast accepts an answer that leaves out the offered subprotocol: check it here.
                        if ((*response)[http::field::sec_websocket_protocol] != self->settings.subprotocol)
                          return self->finish_connect("the service did not choose the subprotocol " +
                                                      self->settings.subprotocol);
                        self->finish_connect({});
                      });
  }

  static std::string host_header(const WebSocketSettings& s) {
    std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    bool default_port = (s.tls && s.port == "443") || (!s.tls && s.port == "80");
    return default_port ? host : host + ":" + s.port;
  }

  // ---- Open ----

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
        const bool normal = r.code == websocket::close_code::normal || r.code == websocket::close_code::none;
        report_closed(closing || normal, text + ")");
      } else {
        report_closed(closing, closing ? "closed" : ec.message());
      }
      return;
    }
    if (!s.got_binary()) {
      report_closed(false, "text message on a binary protocol");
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

  // The message being written is owned by its write handler, so nothing that empties the outbox can pull
  // it from under the write.
  void write_next() {
    writing = true;
    auto message = std::make_shared<std::vector<std::uint8_t>>(std::move(outbox.front()));
    outbox.pop_front();
    with_stream([&](auto& s) {
      s.async_write(asio::buffer(*message), [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
        self->writing = false;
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

WebSocket::WebSocket(std::shared_ptr<Loop> loop, std::shared_ptr<Impl> impl)
    : loop_(std::move(loop)), impl_(std::move(impl)) {}

WebSocket::~WebSocket() { close(); }

void WebSocket::send(std::vector<std::uint8_t> message) {
  asio::post(loop_->io, [impl = impl_, m = std::move(message)]() mutable {
    if (impl->closing || impl->closed) return;
    impl->outbox.push_back(std::move(m));
    if (!impl->writing) impl->write_next();
  });
}

void WebSocket::close() {
  asio::post(loop_->io, [impl = impl_] { impl->begin_close(); });
}

std::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const WebSocketSettings& settings,
                                                                       WebSocketEvents events) {
  auto handshake = std::make_shared<Handshake>();
  const auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
  try {
    // The thread owns the I/O context; the caller gets a share of it only with a socket that opened, so a
    // failed or abandoned connect never makes the caller wait for what is still running (a name lookup).
    std::thread([handshake, settings, events = std::move(events)]() mutable {
      auto loop = std::make_shared<WebSocket::Loop>();
      {
        std::shared_ptr<WebSocket::Impl> impl;
        try {
          impl = std::make_shared<WebSocket::Impl>(loop->io, settings, std::move(events));
          impl->handshake = handshake;
          impl->loop = loop;
          impl->start_connect();
        } catch (const std::exception& e) {
          std::lock_guard lock(handshake->mutex);
          handshake->finished = true;
          handshake->failure = std::string("WebSocket: ") + e.what();
          handshake->finished_changed.notify_all();
          return;
        }
        std::weak_ptr<WebSocket::Impl> session = impl;
        impl.reset();  // from here the session lives in its handlers (and the handle)
        for (;;) {
          try {
            loop->io.run();
            break;
          } catch (const std::exception& e) {
            if (auto s = session.lock()) s->report_closed(false, std::string("socket thread failed: ") + e.what());
          } catch (...) {
            if (auto s = session.lock()) s->report_closed(false, "socket thread failed");
          }
        }
      }
      // Dropping the thread's share last (when the handle has gone) destroys the queued handlers here.
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("WebSocket: ") + e.what());
  }
  std::unique_lock lock(handshake->mutex);
  if (!handshake->finished_changed.wait_until(lock, deadline, [&] { return handshake->finished; })) {
    handshake->abandoned = true;
    return std::unexpected("timed out connecting to " + settings.host + ":" + settings.port);
  }
  if (!handshake->failure.empty()) return std::unexpected(handshake->failure);
  return std::make_unique<WebSocket>(std::move(handshake->loop), std::move(handshake->impl));
}

}  // namespace spacetimedb
