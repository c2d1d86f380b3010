/*
 * Sends one HTTP request at a time over a reusable curl handle and returns either the whole answer
 * or a typed failure. HttpSession::create sets the options that last for the session; send resets
 * the shared Transfer, adds the request's own options and runs curl, which calls on_header and
 * on_body with that Transfer. The header callback judges the status before any body is taken, and
 * the body callback enforces the size limit. A callback that stops the transfer leaves its reason
 * in the Transfer, and send prefers that reason to curl's own error.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <mutex>

namespace platform {

namespace {

// Compares without regard to ASCII case, as header names require: "Content-Type" equals
// "content-type". The folding is done by hand so that the locale has no say.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

void http_global_init() {
    static std::once_flag once;
    // Concurrent first callers wait here until the setup is complete, so no session gets a handle
    // before it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    // The first match wins when a header is repeated. The result is a view into this response and
    // must not outlive it.
    for (const HttpHeader& h : headers)
        if (same_letters(h.name, name)) return h.value;
    return std::nullopt;
}

// What one request keeps while the library calls back into it.
struct Transfer {
    // The request and the sink belong to the caller of send; these pointers are good only while
    // that call runs.
    const HttpRequest* request = nullptr;
    const HttpBodySink* sink = nullptr;
    bool redirect_body_is_content = false;
    CURL* curl = nullptr;

    HttpResponse response;
    bool head_done = false;  // the final answer's status line and headers are in
    // Counts body bytes whether they go to the sink or into the response, and never exceeds the
    // request's limit.
    std::uint64_t received = 0;
    std::optional<HttpFailure> failure;  // set by a callback that stopped the transfer
};

// Lives on the heap because curl keeps the addresses of `error_buffer` and `transfer`. Moving an
// HttpSession moves only the pointer to it, so those addresses stay valid.
struct HttpSession::State {
    CURL* curl = nullptr;
    HttpSettings settings;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;

    ~State() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

namespace {

// Decides at the end of the final answer's headers whether its body is wanted at all.
std::optional<HttpFailure> judge_status(Transfer& t) {
    long status = t.response.status;
    const std::string& url = t.request->url.text;
    // Errors, and statuses HTTP does not define (a status line curl cannot read gives 0).
    if (status < 200 || status >= 400)
        return HttpFailure{HttpFailureKind::status, status, url + " answered with HTTP status " + std::to_string(status)};
    // With `redirect_body_is_content` set, a 302 passes like a 200 and its body is delivered.
    // Otherwise the failure names the target, resolved against the request's address, or as
    // received if it cannot be resolved.
    if (status >= 300 && status <= 399 && !t.redirect_body_is_content) {
        std::string to = "an unnamed address";
        if (auto location = t.response.header("Location")) {
            auto resolved = resolve_url(t.request->url, *location);
            to = resolved ? resolved->text : std::string(*location);
        }
        return HttpFailure{HttpFailureKind::status, status,
                           url + " answered with a redirect (HTTP status " + std::to_string(status) + ") to " + to +
                               ", which is not followed"};
    }
    return std::nullopt;
}

// curl calls this once per header line. Returning anything but the line's length makes it abort
// the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Trailers follow the body, so they must not change headers that have already been judged.
    if (t.head_done) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) came before, or this is the first one.
        t.response.headers.clear();
        return line.size();
    }
    // An empty line ends a header block. For 100 followed by 200, the first block returns without
    // setting `head_done`, the next status line clears its headers, and only the 200 is judged.
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status <= 199) return line.size();
        t.response.status = status;
        t.head_done = true;
        if (auto failure = judge_status(t)) {
            t.failure = std::move(failure);
            return 0;  // the body is not wanted: stop before it is read
        }
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t.response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view piece(data, size * count);
    // Subtracting from the limit avoids a sum that could overflow. With limit 100 and 90 received,
    // a piece of 11 is refused whole, and none of it reaches the sink or the body.
    if (piece.size() > t.request->limit - t.received) {
        t.failure = HttpFailure{HttpFailureKind::too_large, t.response.status,
                                t.request->url.text + " sent more than " + std::to_string(t.request->limit) + " bytes"};
        return 0;
    }
    t.received += piece.size();
    if (t.sink != nullptr) {
        if (!(*t.sink)(piece)) {
            t.failure = HttpFailure{HttpFailureKind::stopped, t.response.status,
                                    "Receiving the answer from " + t.request->url.text + " was stopped"};
            return 0;
        }
    } else {
        t.response.body.append(piece);
    }
    return piece.size();
}

// curl_easy_setopt is variadic and reads the type each option expects, so callers must pass
// exactly that type: hence the 1L literals and the casts to long and curl_off_t.
template <typename Value>
bool set(CURL* curl, CURLoption option, Value value) {
    return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

}  // namespace

HttpSession::HttpSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because destroying the unique_ptr needs the
// complete State.
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;
HttpSession::~HttpSession() = default;

std::expected<HttpSession, std::string> HttpSession::create(const HttpSettings& settings) {
    http_global_init();
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->curl = curl_easy_init();
    if (state->curl == nullptr) return std::unexpected(std::string("Could not set up the HTTP client"));
    CURL* curl = state->curl;
    // The chain stops at the first option curl refuses. Redirects stay off so that judge_status
    // sees them, and NOSIGNAL keeps timeouts from using signals, which matters in a program with
    // several threads.
    bool ok = set(curl, CURLOPT_ERRORBUFFER, state->error_buffer) && set(curl, CURLOPT_FOLLOWLOCATION, 0L) &&
              set(curl, CURLOPT_PROTOCOLS_STR, "http,https") && set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
              set(curl, CURLOPT_NOSIGNAL, 1L) &&
              set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count())) &&
              set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) &&
              set(curl, CURLOPT_HEADERFUNCTION, &on_header) && set(curl, CURLOPT_HEADERDATA, &state->transfer) &&
              set(curl, CURLOPT_WRITEFUNCTION, &on_body) && set(curl, CURLOPT_WRITEDATA, &state->transfer) &&
              (settings.ca_file.empty() || (set(curl, CURLOPT_CAINFO, settings.ca_file.c_str()) &&
                                            set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr))));
    if (settings.receive_buffer != 0) ok = ok && set(curl, CURLOPT_BUFFERSIZE, static_cast<long>(settings.receive_buffer));
#ifdef _WIN32
    // OpenSSL's default paths hold no roots on Windows: without a file of its own, trust what the
    // system's ROOT store trusts.
    if (settings.ca_file.empty()) ok = ok && set(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // On this and the earlier failure return, State's destructor releases the handle if there is
    // one.
    if (!ok) return std::unexpected(std::string(state->error_buffer[0] ? state->error_buffer : "Could not set up the HTTP client"));
    return HttpSession(std::move(state));
}

std::expected<HttpResponse, HttpFailure> HttpSession::send(const HttpRequest& request) {
    return send(request, HttpBodySink());
}

std::expected<HttpResponse, HttpFailure> HttpSession::send(const HttpRequest& request, const HttpBodySink& sink) {
    State& s = *state_;
    CURL* curl = s.curl;
    // Nothing may carry over from the previous request: an old `failure` or `head_done` would
    // decide the outcome of this one.
    s.transfer = Transfer{};
    s.transfer.request = &request;
    // An empty function becomes a null pointer, which tells on_body to collect the body in the
    // response.
    s.transfer.sink = sink ? &sink : nullptr;
    s.transfer.redirect_body_is_content = s.settings.redirect_body_is_content;
    s.transfer.curl = curl;
    s.error_buffer[0] = '\0';

    struct HeaderList {
        curl_slist* list = nullptr;
        ~HeaderList() { curl_slist_free_all(list); }
    } header_list;
    for (const HttpHeader& h : request.headers) {
        // On failure curl_slist_append returns null and leaves the old list intact, so the result
        // is checked before it replaces the pointer that HeaderList frees.
        curl_slist* grown = curl_slist_append(header_list.list, (h.name + ": " + h.value).c_str());
        if (grown == nullptr) return std::unexpected(HttpFailure{HttpFailureKind::no_response, 0, "Out of memory"});
        header_list.list = grown;
    }

    bool ok = set(curl, CURLOPT_URL, request.url.text.c_str()) && set(curl, CURLOPT_HTTPHEADER, header_list.list);
    if (request.form_body) {
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it
        // curl would stop at the first zero byte. Setting the fields also turns the request into a
        // POST.
        ok = ok && set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form_body->size())) &&
             set(curl, CURLOPT_COPYPOSTFIELDS, request.form_body->c_str());
    } else {
        // The handle remembers its last method, so a GET after a form request has to be chosen
        // explicitly.
        ok = ok && set(curl, CURLOPT_HTTPGET, 1L);
    }
    CURLcode code = ok ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
    // The list dies with this call: the handle must not keep pointing at it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    Transfer& t = s.transfer;
    // Checked before `code`, since a callback that stops the transfer also makes curl report an
    // error, and only `failure` knows the real reason.
    if (t.failure) return std::unexpected(std::move(*t.failure));
    if (code != CURLE_OK) {
        // curl does not fill the buffer for every error; the general text for the code stands in
        // when it is empty.
        std::string text = s.error_buffer[0] != '\0' ? std::string(s.error_buffer) : std::string(curl_easy_strerror(code));
        // Once the headers are in, the server did answer and the break came in the body, so the
        // failure carries the received status; before that the status is still the response's
        // initial value.
        HttpFailureKind kind = t.head_done ? HttpFailureKind::body : HttpFailureKind::no_response;
        return std::unexpected(HttpFailure{kind, t.response.status, std::move(text)});
    }
    if (!t.head_done) {
        // A body without headers cannot happen over HTTP/1.x or 2; treat it as no answer at all.
        return std::unexpected(HttpFailure{HttpFailureKind::no_response, 0, request.url.text + " sent no answer"});
    }
    return std::move(t.response);
}

}  // namespace platform
