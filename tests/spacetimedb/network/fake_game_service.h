#pragma once

// Runs the fake game service (tests/peers/game_service/server.mjs) as a child process: JSON commands on its
// standard input, JSON events read from its standard output.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeGameService {
 public:
  using Json = nlohmann::json;

  explicit FakeGameService(std::vector<std::string> args = {});
  ~FakeGameService();
  FakeGameService(const FakeGameService&) = delete;
  FakeGameService& operator=(const FakeGameService&) = delete;

  int port() const { return port_; }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Sends one command and waits until the service has carried it out.
  void command(const Json& command);

  // The first event (seen before or arriving within the time-out) that matches; null on time-out.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::seconds timeout = std::chrono::seconds(30));
  Json wait_for_event(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<Json> events();

 private:
  void read_events();

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  bool ended_ = false;
};
