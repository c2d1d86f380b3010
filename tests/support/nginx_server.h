/*
 * Starts an nginx process through a shell script and takes its pid from the script's output, which
 * the destructor needs to stop it again. The constructor picks a free port, runs the script and
 * repeats both up to five times until a pid is there; it throws if none comes, so a constructed
 * server has one. On Windows the script runs on the Linux side, where only files in the prefix
 * folder tell the test that it has finished and how.
 */
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "system_differences.h"
#include "temp_folder.h"
#include "test_certificates.h"

#ifdef _WIN32
// Under Wine the test runs nginx on the Linux side, which shares the loopback: Wine starts Linux programs
// through CreateProcess.
namespace nginx_on_linux {

// Runs a shell command on the Linux side and waits until it has created `done` (or `limit` passed).
inline bool run(const std::string& command, const std::filesystem::path& done, std::chrono::seconds limit) {
    // The command stands in double quotes, so its own quoting has to use single ones.
    // CreateProcessW may write to the command line, hence the mutable buffer.
    std::wstring line = L"/bin/sh -c \"" + std::filesystem::path(command).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return false;
    // Neither handle is needed: the end is recognised by the `done` file, which the command has to
    // create on failure too, or the caller waits out the limit.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(done)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace nginx_on_linux
#endif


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
#ifdef _WIN32
            const std::string folder = wine_unix_path(prefix.path);
            // A marker left by the previous attempt would end the wait before the new command has
            // run.
            std::filesystem::remove(prefix / "started");
            std::string command = "if " + wine_unix_path(QUILLMERE_SOURCE_DIR "/tests/support/serve-nginx") + " start '" +
                                  wine_unix_path(root) + "' " + std::to_string(port) + " '" + folder + "'";
            if (certificate)
                command += " '" + wine_unix_path(certificate->certificate) + "' '" + wine_unix_path(certificate->key) + "'";
            // The exit status does not reach the test, so a failed start removes the pid file
            // instead. `started` is touched last, when the pid file is final.
            command += " > '" + folder + "/pid'; then :; else rm -f '" + folder + "/pid'; fi; touch '" + folder + "/started'";
            if (nginx_on_linux::run(command, prefix / "started", std::chrono::seconds(60))) {
                std::string line = read_text(prefix / "pid");
                pid = line.substr(0, line.find('\n'));
            }
#else
            std::string command = std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/serve-nginx start '" + root.string() +
                                  "' " + std::to_string(port) + " '" + prefix.path.string() + "'";
            if (certificate)
                command += " '" + certificate->certificate.string() + "' '" + certificate->key.string() + "'";
            FILE* out = ::popen(command.c_str(), "r");
            if (out == nullptr) continue;
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr) pid = std::string(line, strcspn(line, "\n"));
            // A failed script voids whatever it printed, which sends the loop to another port.
            if (::pclose(out) != 0) pid.clear();
#endif
        }
        if (pid.empty()) throw std::runtime_error("nginx did not start (is nginx-light installed?)");
    }
    // A copy would stop the same pid a second time.
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer() {
#ifdef _WIN32
        const std::string folder = wine_unix_path(prefix.path);
        std::string command = wine_unix_path(QUILLMERE_SOURCE_DIR "/tests/support/serve-nginx") + " stop " +
                              pid + "; touch '" + folder + "/stopped'";
        // Reported rather than thrown: an exception leaving a destructor ends the program.
        if (!nginx_on_linux::run(command, prefix / "stopped", std::chrono::seconds(60)))
            std::fprintf(stderr, "stopping nginx %s failed\n", pid.c_str());
#else
        std::string command = std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/serve-nginx stop " + pid;
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "stopping nginx %s failed\n", pid.c_str());
#endif
    }

    std::string base() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
    }

    // "GET /chunks/… HTTP/1.1 200 1048576", one line per request served so far.
    std::vector<std::string> access_log() const {
        // Reads the file afresh on each call; without a file the list is empty.
        std::vector<std::string> lines;
        std::ifstream in(prefix / "access.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static int free_port() {
#ifdef _WIN32
        // Winsock has to be started before the first socket; the static does it once per process.
        static const int started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data);
        }();
        (void)started;
        SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int length = sizeof(sockaddr_in);
#else
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof(sockaddr_in);
#endif
        // Port 0 asks the system to choose a free port, which getsockname then reports.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
#ifdef _WIN32
        ::closesocket(socket);
#else
        ::close(socket);
#endif
        // The port is in network byte order: 8080 is stored as 1f 90 and would read as 36895 on a
        // little-endian machine.
        return ntohs(address.sin_port);
    }
};
