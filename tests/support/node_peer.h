/*
 * Runs a child process that belongs to one movable value. start builds the child's environment and
 * arguments, spawns it with its standard output on a pipe, and reads until a line is complete, the
 * output ends or 60 seconds pass. The parsed line stays in ready, which issuer and port read. pid_
 * marks ownership: above zero there is a child to end, and -1 means none. Moves hand it over and
 * stop clears it, so a child is ended by one value only.
 */
#pragma once
// Starts a Node test peer from tests/peers, waits for the one JSON line it prints when ready, and ends
// it (by its own pid) when the value goes away.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testing_support {

class NodePeer {
public:
    NodePeer() = default;
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;
    // Leaves -1 behind, so the destructor of the moved-from value ends nothing.
    NodePeer(NodePeer&& other) noexcept : pid_(std::exchange(other.pid_, -1)), ready(std::move(other.ready)) {}
    NodePeer& operator=(NodePeer&& other) noexcept {
        if (this != &other) {
            // The child held so far is ended before its pid is overwritten, as nothing else would
            // end or reap it.
            stop();
            pid_ = std::exchange(other.pid_, -1);
            ready = std::move(other.ready);
        }
        return *this;
    }
    ~NodePeer() { stop(); }

    // `script` relative to tests/peers; `environment` is added to this process's own.
    static std::expected<NodePeer, std::string> start(const std::string& script, std::vector<std::string> arguments = {},
                                                      const std::map<std::string, std::string>& environment = {},
                                                      const std::string& log_path = "/dev/null") {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            std::string name = text.substr(0, text.find('='));
            // A name given in `environment` replaces the inherited entry, so the child does not
            // get two entries for it.
            if (!environment.contains(name)) env_text.push_back(text);
        }
        for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        // The pointers are taken only once env_text is complete: growing the vector could move the
        // strings and leave them dangling. argv below keeps the same order.
        for (auto& text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text = {"node", std::string(QUILLMERE_PEERS_DIR) + "/" + script};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : argv_text) argv.push_back(text.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The copy on descriptor 1 stays open across exec, while the original ends, marked
        // O_CLOEXEC, close in the child. The parent closes its own write end after the spawn, so
        // the child's exit shows up as end of file.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        NodePeer peer;
        int error = posix_spawnp(&peer.pid_, "node", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        if (error != 0) {
            ::close(pipe_ends[0]);
            peer.pid_ = -1;
            return std::unexpected(std::string("spawn failed: ") + std::strerror(error));
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd wanted{pipe_ends[0], POLLIN, 0};
            // Waits at most 200 ms at a time, so the deadline is looked at again even when the
            // child prints nothing.
            if (::poll(&wanted, 1, 200) <= 0) continue;
            char buffer[4096];
            ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_ends[0]);
        // With exceptions turned off, empty or malformed text gives a discarded value. On the
        // failure return below, the destructor of peer ends the child.
        peer.ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
        if (peer.ready.is_discarded() || !peer.ready.value("ready", false))
            return std::unexpected("peer " + script + " did not report ready: " + line);
        return peer;
    }

    std::string issuer() const { return ready.at("issuer").get<std::string>(); }
    int port() const { return ready.at("port").get<int>(); }

    void stop() {
        // kill with -1 would signal every process it may, so a value without a child must not get
        // that far. Clearing pid_ afterwards makes a second stop harmless.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;

public:
    nlohmann::json ready;
};

}  // namespace testing_support
