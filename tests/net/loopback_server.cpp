/*
 * Runs an HTTP server on blocking sockets, with one thread that accepts connections and one worker
 * thread for each connection. A worker loops over its connection: it reads a request, records it,
 * gets a reply from answer() and sends it, cut short or held back if the reply names a fault. The
 * mutex guards the replies, records and socket list that the test's thread shares with these
 * threads. The destructor wakes every blocked thread, joins them and only then closes the
 * connections' sockets.
 */
#include "loopback_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace test_support {

namespace {

#ifdef _WIN32
using socklen_t = int;
constexpr int MSG_NOSIGNAL = 0;  // Winsock raises no signal
constexpr int SHUT_RDWR = SD_BOTH;

// The static initialiser runs WSAStartup once per process, even when several servers are created.
// The no-inherit flag, like SOCK_CLOEXEC in the other branch, keeps child processes from holding
// the port open.
std::intptr_t open_listener() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return -1;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

std::intptr_t accept_one(std::intptr_t listener) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

void close_socket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }
#else
std::intptr_t open_listener() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
std::intptr_t accept_one(std::intptr_t listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
void close_socket(std::intptr_t socket) { ::close(socket); }
#endif

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Also strips a trailing carriage return, because header lines are split at the line feed alone.
std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t");
    auto end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// send() may take only part of the data, so this loops until all of it is handed over.
// MSG_NOSIGNAL makes a client that hung up show as a false result; otherwise SIGPIPE could end the
// test process.
bool send_all(std::intptr_t socket, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Codes without an entry get a placeholder phrase, so 599 goes out as "HTTP/1.1 599 Status".
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

LoopbackServer::LoopbackServer() {
    listener_ = open_listener();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several servers can run side by side;
    // getsockname below reads back which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses listener_ at once and clients need port_.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        // The flag is set and the sockets are shut down under one lock, so accept_loop cannot add
        // a connection between the two. Shutdown wakes workers blocked in recv or send. The lock
        // must be released before the joins, since the threads need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (std::intptr_t socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
    }
    stopped_.notify_all();
#ifdef _WIN32
    // Only closing a Winsock listener ends an accept waiting on it.
    close_socket(listener_);
    acceptor_.join();
#else
    ::shutdown(listener_, SHUT_RDWR);
    // The descriptor stays open until the accepting thread is done, so its number cannot be reused
    // for something else while accept still waits on it.
    acceptor_.join();
    close_socket(listener_);
#endif
    // Only the accepting thread adds to workers_ and open_sockets_. It has been joined, so both
    // lists are final and can be read without the lock.
    for (std::thread& worker : workers_) worker.join();
    for (std::intptr_t socket : open_sockets_) close_socket(socket);
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::set(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
}

void LoopbackServer::set_handler(std::function<std::optional<Reply>(const ReceivedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void LoopbackServer::serve_folder(const std::string& prefix, const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folder_prefix_ = prefix;
    folder_ = folder;
}

// Returns a copy, so the caller can walk through it while workers go on recording.
std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int LoopbackServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void LoopbackServer::accept_loop() {
    for (;;) {
        std::intptr_t socket = accept_one(listener_);
        std::lock_guard lock(mutex_);
        // A connection may be accepted just as the server stops. It is closed here, because the
        // destructor has already gone through open_sockets_ and would not wake a worker started
        // now.
        if (socket < 0 || stopping_) {
            if (socket >= 0) close_socket(socket);
            return;
        }
        open_sockets_.push_back(socket);
        // Incremented before use, so the first connection is number 1.
        int connection = ++connections_;
        workers_.emplace_back([this, socket, connection] { serve(socket, connection); });
    }
}

bool LoopbackServer::wait_for_stop() {
    std::unique_lock lock(mutex_);
    // The predicate covers both a stop that came before the wait and a spurious wake-up.
    stopped_.wait(lock, [this] { return stopping_; });
    return false;
}

// Tries the fixed replies, then the handler, then the folder, and falls back to 404. Every path
// yields a reply, which serve() relies on when it dereferences the result.
std::optional<Reply> LoopbackServer::answer(const ReceivedRequest& request) {
    std::unique_lock lock(mutex_);
    if (auto found = replies_.find(request.target); found != replies_.end()) return found->second;
    // Handler and folder are copied so the lock can be dropped before they are used. The handler
    // may then call set() or requests() without deadlock, and slow work does not hold up other
    // connections.
    auto handler = handler_;
    std::string prefix = folder_prefix_;
    std::filesystem::path folder = folder_;
    lock.unlock();
    if (handler)
        if (auto reply = handler(request)) return reply;
    if (!prefix.empty() && request.target.starts_with(prefix)) {
        std::ifstream file(folder / request.target.substr(prefix.size()), std::ios::binary);
        if (file) {
            std::ostringstream content;
            content << file.rdbuf();
            return Reply{.status = 200, .body = content.str()};
        }
    }
    return Reply{.status = 404, .body = "not found"};
}

void LoopbackServer::serve(std::intptr_t socket, int connection) {
    // Lives across requests, because one recv may bring the end of one request together with the
    // start of the next.
    std::string buffer;
    char piece[65536];
    for (;;) {
        // One request head, then its body by Content-Length.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = ::recv(socket, piece, sizeof piece, 0);
            if (got <= 0) return;
            buffer.append(piece, static_cast<std::size_t>(got));
        }
        ReceivedRequest request;
        request.connection = connection;
        std::istringstream head(buffer.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream request_line(line);
        // Takes the first two words of the request line and ignores the HTTP version.
        request_line >> request.method >> request.target;
        while (std::getline(head, line)) {
            auto colon = line.find(':');
            if (colon != std::string::npos) request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        std::size_t body_size = std::stoul(request.header("Content-Length").value_or("0"));
        // The extra 4 bytes are the blank line's "\r\n\r\n"; what remains is the start of the
        // body.
        buffer.erase(0, head_end + 4);
        while (buffer.size() < body_size) {
            ssize_t got = ::recv(socket, piece, sizeof piece, 0);
            if (got <= 0) return;
            buffer.append(piece, static_cast<std::size_t>(got));
        }
        request.body = buffer.substr(0, body_size);
        buffer.erase(0, body_size);
        {
            // Recorded before the reply is chosen, so a client that has its answer, or is being
            // stalled, can already be found in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }

        Reply reply = *answer(request);
        if (reply.fault == Reply::Fault::stall_before_head) {
            wait_for_stop();
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        bool has_length = false;
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
            has_length = has_length || lower(name) == "content-length";
        }
        // Gives the full body size even when a fault sends less, which is how the client can tell
        // that bytes are missing. A reply that sets its own Content-Length keeps it.
        if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        // Capped at the body size, so a fault_after beyond the end sends the whole body.
        std::size_t body_sent = reply.fault == Reply::Fault::none ? reply.body.size() : std::min(reply.fault_after, reply.body.size());
        out.append(reply.body, 0, body_sent);
        if (!send_all(socket, out.data(), out.size())) return;
        if (reply.fault == Reply::Fault::stall_in_body) {
            wait_for_stop();
            return;
        }
        if (reply.fault == Reply::Fault::cut_body) {
            ::shutdown(socket, SHUT_RDWR);
            return;
        }
        if (lower(request.header("Connection").value_or("")) == "close") return;
    }
}

}  // namespace test_support
