/*
 * Runs a client connection in two halves joined by a queue. The socket's handlers unpack, decode
 * and parse each frame and push the result into the Inbox; advance_one_message pops one result,
 * updates the row cache and runs the user's callbacks. Calls, subscriptions and disconnects go the
 * other way, as operations in the core's pending queue that the same function runs before and
 * after handling a message. Failures on either side end in end_connection, which acts once per
 * core. build_connection must finish before any of this runs, because the queued operations use
 * the socket it stores.
 */
#include "spacetimedb/connection.h"

#include <cctype>

#include "spacetimedb/compression.h"
#include "spacetimedb/websocket.h"

namespace spacetimedb {

namespace {

// A received message, decoded and parsed on the socket's thread.
struct Connected {
  InitialConnection message;
};
struct Applied {
  std::uint32_t query_set_id;
  ModuleUpdate update;
};
// Has the same fields as Applied but is a type of its own, so that handle can tell rows to insert
// from rows to delete by the variant alternative alone.
struct Unapplied {
  std::uint32_t query_set_id;
  ModuleUpdate update;
};
struct Refused {
  SubscriptionError message;
};
struct Transaction {
  ModuleUpdate update;
};
struct Answered {
  std::uint32_t request_id;
  Timestamp timestamp;
  std::variant<ModuleUpdate, ReducerFailed, ReducerInternalError> outcome;
};
struct Closed {
  std::string reason;
};
struct Broken {
  Error error;
};
using Received = std::variant<Connected, Applied, Unapplied, Refused, Transaction, Answered, Closed, Broken>;

}  // namespace

// Owned jointly by the core and the socket's event handlers, so an event that arrives while the
// core is going away still has a queue to land in. The mutex guards `queue` and `ended`; `active`
// is atomic because it is read and cleared without that lock.
struct Inbox {
  ModuleHooks module;
  std::atomic<bool> active{true};
  std::mutex mutex;
  std::deque<Received> queue;
  bool ended = false;  // a Closed or Broken is queued: nothing follows it

  // The connection stays active until the processing steps reach the end: what arrived before it is
  // still handled.
  void push(Received item) {
    std::lock_guard lock(mutex);
    // The first Closed or Broken wins. If a parse failure queues Broken and the socket then
    // reports its own closing, the second item is dropped and the original reason survives.
    if (ended) return;
    ended = std::holds_alternative<Closed>(item) || std::holds_alternative<Broken>(item);
    queue.push_back(std::move(item));
  }

  // Never waits: an empty queue gives nullopt, which advance_one_message reports as false.
  std::optional<Received> pop() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    Received item = std::move(queue.front());
    queue.pop_front();
    return item;
  }

  // The socket's message handler: false closes the socket.
  bool receive(std::span<const std::uint8_t> frame) {
    // Parsing allocates and runs module hooks, both of which may throw. Catching here turns an
    // exception into a queued Broken item instead of letting it unwind into the socket's code.
    try {
      // The client asks for no compression, yet a packed frame is still read, under the same limit as any
      // other: the tag is the frame's own, and reading it safely costs less than ending the connection.
      std::vector<std::uint8_t> storage;
      auto body = unpack_frame(frame, message_limit, storage);
      if (!body) return fail(Error{"Failed to unpack a message: " + body.error(), nullptr});
      auto message = decode_server_message(*body);
      if (!message) return fail(Error{"Failed to decode a message: " + message.error(), nullptr});
      // Overload resolution picks the parse function for the message type. A false from it means
      // the failure is already queued, so nothing more is pushed here.
      return std::visit([this](auto& m) { return parse(m); }, *message);
    } catch (const std::bad_alloc&) {
      return fail(Error{"Out of memory while parsing a message", nullptr});
    } catch (const std::exception& e) {
      return fail(Error{std::string("Failed to parse a message: ") + e.what(), nullptr});
    }
  }

  // Returns false in every case, so that a handler can queue the error and ask for the socket to
  // be closed in one statement.
  bool fail(Error error) {
    push(Broken{std::move(error)});
    return false;
  }

  // A nullopt result means the error has already been queued; callers just return false and must
  // not report it again.
  std::optional<ModuleUpdate> parsed(std::expected<ModuleUpdate, Error> result, std::string_view kind) {
    if (!result) {
      fail(error_with_cause("Failed to parse " + std::string(kind) + " from " + std::string(kind), std::move(result.error())));
      return std::nullopt;
    }
    return std::move(*result);
  }

  bool parse(InitialConnection& m) {
    push(Connected{std::move(m)});
    return true;
  }
  bool parse(SubscribeApplied& m) {
    auto update = parsed(module.inserts_from_query_rows(std::move(m.rows)), "SubscribeApplied");
    if (!update) return false;
    push(Applied{m.query_set_id, std::move(*update)});
    return true;
  }
  bool parse(UnsubscribeApplied& m) {
    // Rows are only absent when they were not asked for, and this client always asks.
    auto update = m.rows ? parsed(module.deletes_from_query_rows(std::move(*m.rows)), "UnsubscribeApplied")
                         : std::optional<ModuleUpdate>(module.empty_db_update());
    if (!update) return false;
    push(Unapplied{m.query_set_id, std::move(*update)});
    return true;
  }
  bool parse(SubscriptionError& m) {
    push(Refused{std::move(m)});
    return true;
  }
  bool parse(TransactionUpdate& m) {
    auto update =
        parsed(module.parse_database_update(std::move(m.query_sets)), "TransactionUpdate");
    if (!update) return false;
    push(Transaction{std::move(*update)});
    return true;
  }
  bool parse(ReducerResult& m) {
    // The empty ModuleUpdate only fills the variant until one of the three branches below replaces
    // it.
    Answered answer{m.request_id, m.timestamp, ModuleUpdate{}};
    if (auto* ok = std::get_if<ReducerCommitted>(&m.outcome)) {
      // A reducer that committed without touching subscribed rows carries no query sets, so the
      // parser is skipped and an empty update stands in. It still goes through the normal
      // dispatch, and the caller still gets its result.
      auto update = ok->query_sets.empty()
                        ? std::optional<ModuleUpdate>(module.empty_db_update())
                        : parsed(module.parse_database_update(std::move(ok->query_sets)), "ReducerResult");
      if (!update) return false;
      answer.outcome = std::move(*update);
    } else if (auto* failed = std::get_if<ReducerFailed>(&m.outcome)) {
      answer.outcome = std::move(*failed);
    } else {
      answer.outcome = std::move(std::get<ReducerInternalError>(m.outcome));
    }
    push(std::move(answer));
    return true;
  }
  bool parse(IgnoredMessage&) { return true; }
};

Core::Core() : inbox(std::make_shared<Inbox>()) {}
Core::~Core() = default;

bool is_active(const Core& core) { return core.inbox->active.load(); }

namespace {

// Ends the connection's processing: the socket closes, the queue refuses further calls, callbacks of
// calls and subscriptions that can no longer be answered are released unrun, and the disconnect callback
// runs once, with the failure if there was one.
void end_connection(Core& core, const std::optional<Error>& failure) {
  // Several paths can reach this in one step, for example a queued disconnect followed by a Closed
  // item. The flag is set before any callback runs, so a repeated or nested call does nothing.
  if (core.ended) return;
  core.ended = true;
  // Cleared before the disconnect callback, so is_active is already false when the user's code
  // looks.
  core.inbox->active = false;
  if (core.socket) core.socket->close();
  core.pending.close_and_take();
  core.calls_in_flight.clear();
  core.subscriptions.clear();
  // This also runs inside the catch handlers of advance_one_message, where an exception from the
  // callback would escape to the caller, so it is swallowed.
  try {
    if (core.callbacks.on_disconnect) core.callbacks.on_disconnect(core.self.lock(), failure);
  } catch (...) {
  }
}

// A failing operation does not stop the ones after it; the first error is kept and later ones are
// dropped.
std::expected<void, Error> run_pending(Core& core) {
  std::expected<void, Error> result;
  for (auto& op : core.pending.take_all()) {
    auto r = op(core);
    if (!r && result) result = std::unexpected(std::move(r.error()));
  }
  return result;
}

// The cache lock covers only the update itself and is released before any callback, so callbacks
// see the new rows and can take that lock themselves. `between` runs after the rows are in the
// cache and before the row callbacks; subscriptions use it for on_applied. The row callback table
// stays locked for the whole dispatch.
void apply_and_dispatch(Core& core, const ConnectionCore& self, const ModuleUpdate& update, const Event& event,
                        const std::function<void()>& between = {}) {
  std::shared_ptr<void> diff;
  {
    std::lock_guard lock(core.cache.mutex());
    diff = core.module.apply_db_update_to_cache(update.get(), core.cache);
  }
  if (between) between();
  std::lock_guard lock(core.row_callbacks_mutex);
  core.module.dispatch_row_callbacks(diff.get(), self, event, core.row_callbacks);
}

std::expected<void, Error> handle(Core& core, const ConnectionCore& self, Received& item) {
  if (auto* m = std::get_if<Connected>(&item)) {
    core.identity = m->message.identity;
    if (core.callbacks.on_connect) core.callbacks.on_connect(self, m->message.identity, m->message.token);
  } else if (auto* m = std::get_if<Applied>(&item)) {
    // The callback is copied and the entry stays, since the subscription lives on until an
    // Unapplied or Refused item removes it. An unknown id still has its rows applied, just without
    // on_applied.
    auto it = core.subscriptions.find(m->query_set_id);
    std::function<void(const ConnectionCore&)> on_applied;
    if (it != core.subscriptions.end()) on_applied = it->second.on_applied;
    apply_and_dispatch(core, self, m->update, SubscribeAppliedEvent{}, [&] {
      if (on_applied) on_applied(self);
    });
  } else if (auto* m = std::get_if<Unapplied>(&item)) {
    core.subscriptions.erase(m->query_set_id);
    apply_and_dispatch(core, self, m->update, UnsubscribeAppliedEvent{});
  } else if (auto* m = std::get_if<Refused>(&item)) {
    // Without a request id the error is about a subscription already applied: its rows can no longer be
    // kept current, so they leave the cache and the connection ends.
    if (!m->message.request_id) {
      {
        std::lock_guard lock(core.cache.mutex());
        core.cache.clear();
      }
      return std::unexpected(Error{"Subscription failed: " + m->message.error, nullptr});
    }
    auto it = core.subscriptions.find(m->message.query_set_id);
    if (it != core.subscriptions.end()) {
      // Moved out and erased before the call, so the callback may subscribe again without
      // disturbing the entry it is running from.
      auto callbacks = std::move(it->second);
      core.subscriptions.erase(it);
      if (callbacks.on_error) callbacks.on_error(self, Error{m->message.error, nullptr});
    }
  } else if (auto* m = std::get_if<Transaction>(&item)) {
    apply_and_dispatch(core, self, m->update, TransactionEvent{});
  } else if (auto* m = std::get_if<Answered>(&item)) {
    auto it = core.calls_in_flight.find(m->request_id);
    if (it == core.calls_in_flight.end())
      return std::unexpected(Error{"Reducer result for unknown request id " + std::to_string(m->request_id), nullptr});
    // The entry leaves the map before any callback runs, so each request id is answered once; a
    // second answer with the same id ends the connection through the check above.
    CallInFlight call = std::move(it->second);
    core.calls_in_flight.erase(it);
    // Starts as committed, and the two failure branches replace the outcome. On a commit the row
    // callbacks run first and on_result after them, both with this same event.
    ReducerEvent event{call.reducer, m->request_id, m->timestamp, ReducerCommittedOutcome{}};
    if (auto* update = std::get_if<ModuleUpdate>(&m->outcome)) {
      apply_and_dispatch(core, self, *update, event);
    } else if (auto* failed = std::get_if<ReducerFailed>(&m->outcome)) {
      event.outcome = ReducerFailedOutcome{failed->text};
    } else {
      event.outcome = Error{std::get<ReducerInternalError>(m->outcome).text, nullptr};
    }
    if (call.on_result) call.on_result(self, event);
  } else if (std::holds_alternative<Closed>(item)) {
    // A clean close is not an error: advance_one_message still returns true for this item, and the
    // disconnect callback gets no failure.
    end_connection(core, std::nullopt);
  } else if (auto* m = std::get_if<Broken>(&item)) {
    return std::unexpected(m->error);
  }
  return {};
}

}  // namespace

// Returns true when an item was handled, false when none was waiting, and an error when the
// connection has just been ended by a failure. Callbacks run inside this call, on the caller's
// thread.
std::expected<bool, Error> advance_one_message(Core& core) {
  const ConnectionCore self = core.self.lock();
  try {
    auto sent = run_pending(core);
    std::optional<Received> item = core.inbox->pop();
    std::expected<void, Error> handled;
    if (item) handled = handle(core, self, *item);
    // Callbacks run by handle may have queued calls or subscriptions; this second pass sends them
    // now instead of leaving them for the next step.
    auto sent_after = run_pending(core);
    // Checked in the order the work was done, so the earliest failure is the one reported. A
    // failed first pass does not keep the popped message from being handled.
    for (auto* r : {&sent, &handled, &sent_after}) {
      if (!*r) {
        end_connection(core, r->error());
        return std::unexpected(std::move(r->error()));
      }
    }
    return item.has_value();
  } catch (const std::exception& e) {
    Error error{std::string("Message processing failed: ") + e.what(), nullptr};
    end_connection(core, error);
    return std::unexpected(std::move(error));
  } catch (...) {
    Error error{"Message processing failed", nullptr};
    end_connection(core, error);
    return std::unexpected(std::move(error));
  }
}

// Returns what the queue's push returns. Arguments are serialized later, when run_pending runs the
// operation, so a serialization failure surfaces from advance_one_message and ends the connection.
bool queue_reducer_call(Core& core, ReducerCall call) {
  return core.pending.push([call = std::move(call)](Core& c) mutable -> std::expected<void, Error> {
    auto prepared = call.prepare();
    if (!prepared) return std::unexpected(error_with_cause("Failed to BSATN-serialize reducer arguments", prepared.error()));
    // Taken only once the arguments are prepared. Calls, subscribes and unsubscribes draw from
    // this same counter.
    const std::uint32_t id = c.next_request_id++;
    auto message = encode_call_reducer(id, prepared->first, prepared->second);
    if (!message)
      return std::unexpected(error_with_cause("Failed to BSATN-serialize reducer arguments", error_from(message.error())));
    // Recorded before sending, since handle treats an answer with no entry here as fatal.
    c.calls_in_flight.emplace(id, CallInFlight{std::move(prepared->first), std::move(call.on_result)});
    c.socket->send(std::move(*message));
    return {};
  });
}

// The query set id is handed out at once, so the caller can hold it before the request is sent or
// answered. If the queue refuses the operation, that id is simply skipped.
std::optional<std::uint32_t> subscribe(Core& core, std::vector<std::string> queries, SubscriptionCallbacks callbacks) {
  const std::uint32_t query_set_id = core.next_query_set_id++;
  bool queued = core.pending.push(
      [query_set_id, queries = std::move(queries), callbacks = std::move(callbacks)](Core& c) mutable
      -> std::expected<void, Error> {
        const std::uint32_t id = c.next_request_id++;
        c.subscriptions.emplace(query_set_id, std::move(callbacks));
        c.socket->send(encode_subscribe(id, query_set_id, queries));
        return {};
      });
  if (!queued) return std::nullopt;
  return query_set_id;
}

bool unsubscribe(Core& core, std::uint32_t query_set_id) {
  return core.pending.push([query_set_id](Core& c) -> std::expected<void, Error> {
    // The last argument asks for the removed rows to be sent back, which the UnsubscribeApplied
    // parser turns into cache deletes. The subscription entry stays until that answer is handled.
    c.socket->send(encode_unsubscribe(c.next_request_id++, query_set_id, true));
    return {};
  });
}

void disconnect(Core& core) {
  // The exchange lets only the first caller through, and nobody once end_connection has cleared
  // the flag.
  if (!core.inbox->active.exchange(false)) return;
  // The teardown is queued rather than run here, so the disconnect callback runs from
  // advance_one_message like the other callbacks.
  core.pending.push([](Core& c) -> std::expected<void, Error> {
    end_connection(c, std::nullopt);
    return {};
  });
  if (core.socket) core.socket->close();
}

namespace {

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

// Keeps RFC 3986 unreserved characters and writes every other byte as two hex digits: "my game/1"
// becomes "my%20game%2F1", so a slash in the name cannot split the path.
std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, as both isalnum and the hex index need.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Splits off scheme, authority and path in turn, then builds the subscribe target. For
// "localhost:3000/db" and module "my game" the host is "localhost", the port "3000" and the target
// "/db/v1/database/my%20game/subscribe?compression=None".
std::expected<ServiceAddress, std::string> service_address(std::string_view address, std::string_view module_name) {
  ServiceAddress out;
  std::string_view rest = address;
  if (auto colon = rest.find("://"); colon != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme == "wss" || scheme == "https") out.tls = true;
    else if (scheme != "ws" && scheme != "http") return std::unexpected("unsupported scheme " + std::string(scheme));
    rest.remove_prefix(colon + 3);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected("the address must not carry a query");
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string prefix(slash == std::string_view::npos ? "/" : rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected("the address has no usable host");
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
    // For "[::1]:3000" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port starts at index 6.
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected("bad port");
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty()) return std::unexpected("the address has no usable host");
  // A trailing colon with nothing after it counts as no port and gets the scheme's default.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      // The length test caps the value at 99999, so the sum cannot overflow before the range
      // check.
      if (!std::isdigit(static_cast<unsigned char>(c)) || port.size() > 5) return std::unexpected("bad port");
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return std::unexpected("bad port");
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  // Tokens travel in the clear without TLS: allowed only to a service on this computer.
  if (!out.tls && !is_loopback(out.host)) return std::unexpected("the game service needs wss:// unless it runs on this computer");
  if (prefix.back() != '/') prefix += '/';
  out.target = prefix + "v1/database/" + percent_encoded(module_name) + "/subscribe?compression=None";
  return out;
}

std::expected<ConnectionCore, Error> build_connection(const ModuleHooks& module, const ConnectionSettings& settings,
                                                      ConnectionCallbacks callbacks) {
  auto address = service_address(settings.address, settings.module_name);
  if (!address) return std::unexpected(Error{"Invalid game service address: " + address.error(), nullptr});
  auto core = std::make_shared<Core>();
  // Held weakly, as the lock() calls show; a strong reference would make the core own itself and
  // never be freed.
  core->self = core;
  core->module = module;
  // Set before the socket opens, because its message handler parses with these hooks.
  core->inbox->module = module;
  core->callbacks = std::move(callbacks);
  {
    std::lock_guard lock(core->cache.mutex());
    module.create_table_caches(core->cache);
  }
  WebSocketSettings ws;
  ws.tls = address->tls;
  ws.ca_file = settings.ca_file;
  ws.host = address->host;
  ws.port = address->port;
  ws.target = address->target;
  ws.subprotocol = std::string(subprotocol);
  ws.bearer_token = settings.token;
  ws.connect_timeout = settings.connect_timeout;
  ws.idle_timeout = settings.idle_timeout;
  // One byte above the limit leaves room for the compression tag: 134217728 bytes of body plus 1.
  ws.read_message_max = message_limit + 1;
  WebSocketEvents events;
  // The handlers capture the inbox, not the core, so the socket owned by the core does not keep
  // the core alive in turn. Messages that arrive before the core is returned wait in the queue.
  events.on_message = [inbox = core->inbox](std::vector<std::uint8_t> frame) { return inbox->receive(frame); };
  events.on_closed = [inbox = core->inbox](bool clean, std::string reason) {
    if (clean) {
      inbox->push(Closed{std::move(reason)});
    } else {
      inbox->push(Broken{Error{"The connection to the game service was lost: " + reason, nullptr}});
    }
  };
  auto socket = open_websocket(ws, std::move(events));
  if (!socket) return std::unexpected(Error{"Failed to connect to the game service: " + socket.error(), nullptr});
  core->socket = std::move(*socket);
  return core;
}

}  // namespace spacetimedb
