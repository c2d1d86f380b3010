#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "temp_folder.h"
#include "test_certificates.h"

// Debian's nginx serving `root` on a free loopback port, through tests/support/serve-nginx: over http,
// or over https with a certificate. Stopped, by its pid, when the value goes.
struct NginxServer {
    TempFolder prefix;
    std::string pid;
    int port = 0;
    bool tls = false;

    explicit NginxServer(const std::filesystem::path& root,
                         const std::optional<testing_support::ServerCertificate>& certificate = std::nullopt)
        : tls(certificate.has_value()) {
        // A port that was free a moment ago may be taken by the time nginx binds it: try a few.
        for (int attempt = 0; attempt < 5 && pid.empty(); ++attempt) {
            port = free_port();
            std::string command = std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/serve-nginx start '" + root.string() +
                                  "' " + std::to_string(port) + " '" + prefix.path.string() + "'";
            if (certificate)
                command += " '" + certificate->certificate.string() + "' '" + certificate->key.string() + "'";
            FILE* out = ::popen(command.c_str(), "r");
            if (out == nullptr) continue;
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr) pid = std::string(line, strcspn(line, "\n"));
            if (::pclose(out) != 0) pid.clear();
        }
        if (pid.empty()) throw std::runtime_error("nginx did not start (is nginx-light installed?)");
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer() {
        std::string command = std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/serve-nginx stop " + pid;
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "stopping nginx %s failed\n", pid.c_str());
    }

    std::string base() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
    }

    // "GET /chunks/… HTTP/1.1 200 1048576", one line per request served so far.
    std::vector<std::string> access_log() const {
        std::vector<std::string> lines;
        std::ifstream in(prefix / "access.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static int free_port() {
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(socket);
        return ntohs(address.sin_port);
    }
};
