#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for tests: fixed answers per request target, optionally a folder
// served below a prefix, and the faults a real server will not produce on demand (stalls, bodies cut
// short). It records every request and counts the connections it accepted.
namespace test_support {

struct Reply {
    enum class Fault {
        none,
        stall_before_head,  // accept the request, then send nothing until the server stops
        stall_in_body,      // send the head and `fault_after` body bytes, then nothing
        cut_body,           // send the head and `fault_after` body bytes, then close the connection
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    Fault fault = Fault::none;
    std::size_t fault_after = 0;
};

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    int connection = 0;  // which accepted connection carried it, counted from 1

    std::optional<std::string> header(const std::string& name) const;
};

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:<port>"

    // Answers requests for exactly `target` (path and query) with `reply`.
    void set(const std::string& target, Reply reply);
    // Answers with a computed reply; the fixed answers above come first.
    void set_handler(std::function<std::optional<Reply>(const ReceivedRequest&)> handler);
    // Serves the files of `folder` below the path `prefix` ("/downloads/"); missing files get 404.
    void serve_folder(const std::string& prefix, const std::filesystem::path& folder);

    std::vector<ReceivedRequest> requests() const;
    int connections() const;

private:
    void accept_loop();
    void serve(std::intptr_t socket, int connection);
    std::optional<Reply> answer(const ReceivedRequest& request);
    bool wait_for_stop();

    std::intptr_t listener_ = -1;  // a descriptor, or a Winsock socket
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, Reply> replies_;
    std::function<std::optional<Reply>(const ReceivedRequest&)> handler_;
    std::string folder_prefix_;
    std::filesystem::path folder_;
    std::vector<ReceivedRequest> requests_;
    int connections_ = 0;
    std::vector<std::intptr_t> open_sockets_;
    std::vector<std::thread> workers_;
};

}  // namespace test_support
