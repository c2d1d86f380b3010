#pragma once
// What the sign-in tests against live peers share: starting a peer, talking to its control routes, a
// stand-in browser chosen through xdg-open's BROWSER, and free loopback ports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/sign_in.h"
#include "platform/http_client.h"
#include "platform/loopback_listener.h"
#include "support/node_peer.h"
#include "temporary_folder.h"

namespace signin_testing {

inline std::string post_json(const std::string& address, const std::string& json) {
    auto http = platform::HttpSession::create(platform::HttpSettings{std::chrono::seconds(10)});
    auto url = platform::parse_http_url(address);
    auto response = http->send(platform::HttpRequest{*url, {}, json, 1 << 20});
    return response ? response->body : response.error().message;
}

inline nlohmann::json get_json(const std::string& address) {
    auto http = platform::HttpSession::create(platform::HttpSettings{std::chrono::seconds(10)});
    auto response = http->send(platform::HttpRequest{*platform::parse_http_url(address), {}, std::nullopt, 1 << 20});
    return response ? nlohmann::json::parse(response->body, nullptr, false) : nlohmann::json();
}

inline unsigned short free_port() {
    auto listener = platform::bind_loopback_listener("127.0.0.1:0");
    return *platform::local_port(*listener);
}

inline std::string origin(const std::string& issuer) { return issuer.substr(0, issuer.find('/', 8)); }

// The browser xdg-open runs: `script` gets the address. Without a display xdg-open uses BROWSER.
inline void use_browser(const std::string& script) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("BROWSER", script.c_str(), 1);
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Waits (bounded) for a file the stand-in browser writes.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                                std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return slurp(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

inline std::string query_value(const std::string& address, const std::string& name) {
    auto pairs = accounts::decode_form(address.substr(address.find('?') + 1));
    return accounts::query_param(pairs, name).value_or("");
}

inline std::string peers_dir() { return QUILLMERE_PEERS_DIR; }
inline std::string source_dir() { return QUILLMERE_SOURCE_DIR; }

}  // namespace signin_testing
