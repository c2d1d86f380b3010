#pragma once
// A peer on 127.0.0.1 that answers each connection with bytes the harness chose: it reads the request
// head (and a body of the stated Content-Length), writes the answer and closes the connection. So the client's real network code meets whatever the input holds, through
// its public functions and without a seam. Connections are served one at a time.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fuzz {

class LoopbackPeer {
public:
    // Given the request head and body, the bytes to send back.
    using Answer = std::function<std::string(const std::string& head, const std::string& body)>;

    LoopbackPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPeer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        while (!stopping_) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            const int on = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::string head, body;
            if (read_request(connection, head, body)) {
                std::string reply;
                {
                    std::lock_guard lock(mutex_);
                    reply = answer_ ? answer_(head, body) : std::string();
                }
                write_all(connection, reply);
            }
            ::close(connection);
        }
    }

    // Acknowledges at once: a client that writes its request in pieces would otherwise wait for the
    // delayed acknowledgement (40 ms) before each further piece.
    static bool wait_readable(int socket) {
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        pollfd poll_fd{socket, POLLIN, 0};
        return ::poll(&poll_fd, 1, 2000) == 1;
    }

    static bool read_request(int socket, std::string& head, std::string& body) {
        std::string data;
        char buffer[4096];
        std::size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > 65536 || !wait_readable(socket)) return false;
            ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        head = data.substr(0, end + 4);
        body = data.substr(end + 4);
        std::size_t wanted = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos) wanted = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        while (body.size() < wanted) {
            if (!wait_readable(socket)) return false;
            ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            body.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    static void write_all(int socket, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return;
            sent += static_cast<std::size_t>(wrote);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    Answer answer_;
    std::thread thread_;
};

}  // namespace fuzz
