#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

// A blocking HTTP(S) client. Redirects are never followed. A session keeps its connection open between
// requests to the same server. Texts of the underlying library pass through as they are.
namespace platform {

struct HttpSettings {
    // The whole request, from connecting until the last body byte.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // A redirect (status 300 to 399) is a failure unless this is set; then its body is taken as the
    // content like any other answer's. Either way, the new address is never requested.
    bool redirect_body_is_content = false;
    // A PEM file of the certificate authorities to trust instead of the system's store; empty: the
    // system's. The peer's certificate and host name are checked either way.
    std::string ca_file{};
    // How many bytes one receive may take in; 0 keeps the library's own size. Large downloads go faster
    // with a large one.
    std::size_t receive_buffer = 0;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    Url url;
    std::vector<HttpHeader> headers{};
    // A POST with this `application/x-www-form-urlencoded` body; a GET when absent.
    std::optional<std::string> form_body{};
    // The most body bytes accepted; one more ends the request as `too_large`.
    std::uint64_t limit = 0;
};

enum class HttpFailureKind {
    no_response,  // nothing usable came back: no connection, TLS refused, time-out before the status line
    status,       // status 400 to 599, or a redirect that is not taken as content
    body,         // the status line and headers came, the body did not come whole (cut off, time-out)
    too_large,    // more than `limit` body bytes
    stopped,      // the body callback asked to stop
};

// `message` reads "<url> answered with HTTP status 404", "<url> answered with a redirect (HTTP status
// 302) to <location>, which is not followed", "<url> sent more than <limit> bytes", or the library's own
// text for the other kinds.
struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::no_response;
    long status = 0;  // 0 when no status line arrived
    std::string message{};
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, as sent
    std::string body;                 // empty when the body went to a callback

    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the body piece by piece; returning false stops the request (`stopped`).
using HttpBodySink = std::function<bool(std::string_view piece)>;

class HttpSession {
public:
    // Fails only when the library cannot set itself up; the text is the library's.
    static std::expected<HttpSession, std::string> create(const HttpSettings& settings);

    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;
    ~HttpSession();

    // Sends `request` and hands the body to `sink`. The returned response then has an empty body.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, const HttpBodySink& sink);

    // Sends `request` and collects the body.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request);

private:
    struct State;
    explicit HttpSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Sets the library up for the whole process. Sessions do it themselves on first use; a program calls it
// early, before it starts threads, to keep that out of its workers.
void http_global_init();

}  // namespace platform
