// What a connection holds and for how long: descriptors and threads come back after every kind of end, a
// close during a long write is safe, releasing never waits, and connecting is bounded, name lookup included.
#include "fake_game_service.h"
#include "pump.h"
#include "spacetimedb/websocket.h"

#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace module_bindings;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A name lookup that takes 4 s for one name, as a slow resolver does; every other name is looked up as usual.
constexpr const char* slow_name = "slow-lookup.test";
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node && std::strcmp(node, slow_name) == 0) {
    std::this_thread::sleep_for(4s);
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace {

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// ThreadSanitizer starts a helper thread of its own at the first thread start of the process: start one
// first, so that the counts before and after see the same helpers.
const bool sanitizer_helpers_started = [] {
  std::thread([] {}).join();
  return true;
}();

struct Held {
  std::size_t descriptors = entries("/proc/self/fd");
  std::size_t threads = entries("/proc/self/task");
  bool operator==(const Held&) const = default;
};

// Sockets end on their own threads: waits (up to 15 s) until what the process holds is back to `before`.
Held settled_back_to(const Held& before) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  Held now;
  while (!(now == before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = Held{};
  }
  return now;
}

ConnectionContext greeted_connection(FakeGameService& service) {
  auto greeted = std::make_shared<bool>(false);
  DbConnectionCallbacks callbacks;
  callbacks.on_connect = [greeted](const ConnectionContext&, const spacetimedb::Identity&, const std::string&) { *greeted = true; };
  auto connection = build_db_connection(settings_for(service.address()), std::move(callbacks));
  EXPECT_TRUE(connection.has_value());
  if (!connection) return {};
  EXPECT_EQ(pump_until(*connection, [&] { return *greeted; }), "");
  return std::move(*connection);
}

}  // namespace

TEST(ConnectionResources, EveryKindOfEndGivesBackDescriptorsAndThreads) {
  struct Case {
    std::string name;
    Json end;  // what the service does; null: the client releases the handle
  };
  const std::vector<Case> cases{
      {"client closes", nullptr},
      {"service closes", {{"cmd", "close"}, {"code", 1000}}},
      {"service drops", {{"cmd", "drop"}}},
      {"service restarts", {{"cmd", "restart"}}},
  };
  FakeGameService service;
  const Held before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 25; ++i) {
      ConnectionContext connection = greeted_connection(service);
      if (!c.end.is_null()) {
        service.command(c.end);
        pump_until(connection, [&] { return !is_active(connection); });
      }
    }
    const Held after = settled_back_to(before);
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
  }
  // Opens that fail give everything back too.
  service.command({{"cmd", "set"}, {"upgrade", "reject-401"}});
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(build_db_connection(settings_for(service.address()), {}));
  const Held after = settled_back_to(before);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
}

// A 32 MiB call (more than the loopback socket buffers hold) is still being written to a slow reader when
// the handle goes: the socket's thread must not touch the message after the close (AddressSanitizer
// watches this test).
TEST(ConnectionResources, ReleasingDuringALongWriteIsSafe) {
  FakeGameService service;
  service.command({{"cmd", "set"}, {"read", "slow"}});
  const Held before;
  {
    ConnectionContext connection = greeted_connection(service);
    ASSERT_TRUE(call_reducer(connection.reducers, EditorSaveDraft{std::string(32u << 20, 'x'), 1}, {}));
    ASSERT_TRUE(advance_one_message(connection));  // the write starts
    std::this_thread::sleep_for(100ms);
  }
  // The close grace runs out while the write is still going; then everything is given back.
  const Held after = settled_back_to(before);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
}

TEST(ConnectionResources, ReleasingTheHandleReturnsAtOnce) {
  FakeGameService service;
  service.command({{"cmd", "set"}, {"read", "none"}});  // the close is never answered
  ConnectionContext connection = greeted_connection(service);
  const auto started = std::chrono::steady_clock::now();
  connection = ConnectionContext{};
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "the close grace is the socket thread's, not the caller's";
}

TEST(ConnectionResources, TheConnectTimeOutCoversNameLookup) {
  const Held before;
  spacetimedb::WebSocketSettings settings;
  settings.host = slow_name;
  settings.port = "80";
  settings.target = "/";
  settings.subprotocol = std::string(spacetimedb::subprotocol);
  settings.connect_timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto socket = spacetimedb::open_websocket(settings, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().find("timed out"), std::string::npos) << socket.error();
  EXPECT_LT(took, 2s);
  // The lookup finishes in the background and its thread ends.
  const Held after = settled_back_to(before);
  EXPECT_EQ(after.threads, before.threads);
}
