/*
 * Runs one browser sign-in on the calling thread, from binding the callback listener to returning
 * a session with a checked identity token and a renewer. One PKCE pair, state and nonce are made
 * per call and tie its steps together: the state picks out the right callback, the verifier goes
 * with the code exchange, and the nonce must come back in the identity token. Requests on the
 * listener go through read_callback_request and then parse_sign_in_callback, and the loop goes on
 * until one of them yields a code. Failures the user may meet come back as message texts;
 * unparsable configured addresses throw.
 */
#include "accounts/sign_in.h"

#include <stdexcept>
#include <thread>

#include "accounts/token_checks.h"
#include "oidc/client.h"
#include "platform/browser.h"
#include "platform/loopback_listener.h"

namespace accounts {

namespace {

// Used twice: reading stops once this many bytes are collected, and the parser refuses a request
// that is longer.
constexpr std::size_t request_limit = 8192;
constexpr std::size_t read_size = 1024;
constexpr std::string_view header_end = "\r\n\r\n";

constexpr TokenCheckMessages sign_in_messages{
    .no_id_token = "Account service returned no identity token",
    .claims_rejected = "Account identity verification failed",
    .changed_subject = "",
    .bad_algorithm = "Invalid token algorithm",
    .bad_key = "Invalid signing key",
    .bad_hash = "Invalid access token hash",
    .hash_differs = "Access token verification failed",
    .expired = "Account identity is already expired",
};

// Strict check that decodes each character, so overlong forms, surrogates and values above
// 0x10ffff are refused along with broken sequences. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >>
        // 4 is 0xe, so 3. A stray continuation byte such as 0x80 matches no case and gets 0, which
        // is refused below.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The shift leaves just the payload bits of the lead byte: 0x1f for length 2, 0x0f for 3,
        // 0x07 for 4. For C3 A9 this starts at 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t code = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Indexed by length: the lowest code point that needs that many bytes. C0 AF decodes to
        // 0x2F, below 0x80, so it is refused as overlong.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

// Splits on runs of ASCII whitespace and yields no empty words. The views point into the caller's
// text, so they are valid no longer than it is.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a single name or value. It must run after the query was split, or an escaped "&" or "="
// would be taken for a separator.
std::string form_decode_part(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // A "%" without two hex digits after it falls through to the last branch and is kept
            // as it stands: "%4" stays "%4", while "%41" becomes 4 * 16 + 1 = 65, "A".
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each read waits at most the connection's time-out; the whole request gets a few of those, so a peer
// trickling one byte at a time cannot hold the sign-in past its wait or past a shutdown.
std::string read_callback_request(platform::Socket& connection, std::chrono::steady_clock::time_point deadline,
                                  const std::atomic<bool>& shutdown) {
    std::string collected;
    char buffer[read_size];
    // The whole text is searched after each read, because the blank line that ends the headers may
    // be split across two reads.
    while (collected.find(header_end) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || shutdown.load()) break;
        auto got = platform::receive(connection, std::span(buffer, sizeof buffer));
        // A failed read or a closed peer ends the reading without an error of its own. The partial
        // text is returned, and the parser turns it down for lack of the header end.
        if (!got || *got == 0) break;
        collected.append(buffer, *got);
        // Checked after appending, so the text can reach 8191 + 1024 = 9215 bytes at most;
        // anything above 8192 is then refused by the parser.
        if (collected.size() >= request_limit) break;
    }
    return collected;
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::vector<std::string> sign_in_scopes(std::string_view client_id) {
    return {"openid", "profile", client_id == launcher_client_id ? "offline_access" : "email"};
}

// Cuts the address at the first "?" or "#" and swaps the end of the path before it, so the query
// with its state and challenge is carried over unchanged: "/auth?a=b" becomes
// "/registrations?a=b".
std::expected<std::string, std::string> registration_address(std::string_view authorization) {
    constexpr std::string_view login_path = "/auth";
    auto url = platform::parse_url(authorization);
    std::string text(authorization);
    std::size_t path_end = text.find_first_of("?#");
    // Both the parsed path and the raw text must end in "/auth". The cut below counts characters
    // in the raw text, so a match in the parsed path alone would not make it correct.
    if (!url || !url->path.ends_with(login_path) || !text.substr(0, path_end).ends_with(login_path))
        return fail("Unexpected Keycloak authorization endpoint");
    if (path_end == std::string::npos) path_end = text.size();
    return text.substr(0, path_end - login_path.size()) + "/registrations" + text.substr(path_end);
}

// Splits first and decodes afterwards, keeping order and duplicates so that query_param can detect
// repeats. "a=1&&b" gives ("a", "1") and ("b", "").
QueryPairs decode_form(std::string_view query) {
    QueryPairs pairs;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(form_decode_part(name), form_decode_part(value));
    }
    return pairs;
}

std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view name) {
    auto first = std::ranges::find_if(pairs, [&](const auto& pair) { return pair.first == name; });
    if (first == pairs.end() || first->second.empty()) return std::nullopt;
    // A repeated name counts as absent, even with equal values, so it never matters which
    // occurrence another reader would have picked.
    if (std::find_if(first + 1, pairs.end(), [&](const auto& pair) { return pair.first == name; }) != pairs.end())
        return std::nullopt;
    return first->second;
}

bool has_error_parameter(const QueryPairs& pairs) {
    return std::ranges::any_of(pairs, [](const auto& pair) { return pair.first == "error"; });
}

// Takes the raw request text and checks from the outside in: size and completeness, encoding,
// request line, path, then parameters. Each failure gives the same empty result, so the caller
// can't tell a stray request from a refused sign-in.
std::optional<std::string> parse_sign_in_callback(std::string_view request, std::string_view state) {
    if (request.size() < 4 || request.size() > request_limit || request.find(header_end) == std::string_view::npos)
        return std::nullopt;
    if (!is_valid_utf8(request)) return std::nullopt;
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parts = words(line);
    if (parts.size() < 2 || parts[0] != "GET") return std::nullopt;
    std::string_view target = parts[1];
    if (target.size() < 10 || !target.starts_with("/callback?")) return std::nullopt;
    // The target is joined to a fixed loopback origin just to see whether it forms a valid URL;
    // the parsed result is dropped.
    if (!platform::parse_url("http://127.0.0.1" + std::string(target))) return std::nullopt;
    // Decoded from the target as sent: a normalised form may already have turned "%2B" into "+".
    std::string_view query = target.substr(target.find('?') + 1);
    query = query.substr(0, query.find('#'));
    QueryPairs pairs = decode_form(query);
    auto sent_back = query_param(pairs, "state");
    // The state links the request to this sign-in. Without this check a code from some other
    // sign-in attempt could be taken for ours.
    if (!sent_back || !oidc::same_by_digest(*sent_back, state)) return std::nullopt;
    if (has_error_parameter(pairs)) return std::nullopt;
    // A missing, empty or repeated code gives none, so a returned code is never empty; the waiting
    // loop in sign_in_with_browser relies on that.
    return query_param(pairs, "code");
}

std::expected<void, std::string> open_sign_in_page(std::string_view address) {
    if (!platform::open_in_browser(address)) return fail("Could not open sign-in");
    return {};
}

std::expected<SignInSession, std::string> sign_in_with_browser(std::string_view client_id,
                                                               std::string_view listen_address,
                                                               std::string_view redirect_address, bool register_page,
                                                               const std::atomic<bool>& shutdown,
                                                               const SignInSettings& settings) {
    // Bound before the browser opens, so the redirect finds a listener however quickly it comes,
    // and a busy port is reported before any provider traffic.
    auto listener = platform::bind_loopback_listener(listen_address);
    if (!listener) return fail("Sign-in callback port is busy. Finish the other login first.");
    // A blocking accept would keep the loop below from noticing shutdown or the end of the wait.
    if (!platform::set_non_blocking(*listener)) return fail("Could not initialize sign-in");
    auto http = platform::HttpSession::create(
        oidc::provider_http_settings(settings.provider.request_timeout, settings.provider.ca_file));
    if (!http) return fail("Could not initialize account connection");
    const std::string& issuer = settings.provider.issuer;
    if (!platform::parse_http_url(issuer)) throw std::logic_error("issuer URL");
    auto provider = oidc::discover(*http, issuer);
    if (!provider) return fail("Account service is unavailable. Start Keycloak and try again.");
    auto client = oidc::make_public_client(client_id, redirect_address);
    if (!client) throw std::logic_error("callback URL");

    auto pkce = oidc::make_pkce();
    // State and nonce are drawn separately since they return by different ways: the state in the
    // callback's query, the nonce inside the identity token.
    auto state = oidc::random_text(16);
    auto nonce = oidc::random_text(16);
    if (!pkce || !state || !nonce) return fail("Could not initialize sign-in");
    auto authorization = oidc::authorization_url(
        provider->metadata, *client, {sign_in_scopes(client_id), *state, *nonce, pkce->challenge, {{"prompt", "login"}}});
    if (!authorization) return fail("Account service is unavailable. Start Keycloak and try again.");
    std::string address = *authorization;
    if (register_page) {
        auto registration = registration_address(*authorization);
        if (!registration) return std::unexpected(registration.error());
        address = *registration;
    }
    // Discovery may have taken a while, so shutdown is looked at again before a browser window
    // appears.
    if (shutdown.load()) return fail("Sign-in cancelled");
    if (auto opened = open_sign_in_page(address); !opened) return std::unexpected(opened.error());

    // The wait is counted from here, so discovery and opening the browser do not use up the user's
    // time.
    auto started = std::chrono::steady_clock::now();
    std::string code;
    while (code.empty()) {
        if (shutdown.load()) return fail("Sign-in cancelled");
        if (std::chrono::steady_clock::now() - started > settings.wait) return fail("Sign-in timed out. Please try again.");
        auto connection = platform::accept_connection(*listener);
        if (!connection) return fail("Account callback failed");
        // The outer result tells of a listener failure, which ends the sign-in; an empty inner
        // value means nobody has connected yet, so pause and poll again.
        if (!*connection) {
            std::this_thread::sleep_for(settings.idle_pause);
            continue;
        }
        platform::Socket& socket = **connection;
        (void)platform::set_timeouts(socket, settings.connection_timeout, settings.connection_timeout);
        // With the default 500 ms time-out one connection gets about 2 s. Connections are handled
        // one after another, so this also bounds how long one of them holds up the next.
        auto deadline = std::chrono::steady_clock::now() + 4 * settings.connection_timeout;
        // A request that does not parse gets the failure page and the loop goes on, so a browser's
        // extra request, such as one for an icon, does not end the sign-in.
        auto callback = parse_sign_in_callback(read_callback_request(socket, deadline, shutdown), *state);
        (void)platform::send_all(socket, callback ? callback_success_response : callback_failure_response);
        socket.close();
        // The reply's result is ignored above: once the code is in hand, a browser that has gone
        // away does not matter.
        if (callback) code = std::move(*callback);
    }

    if (!provider->metadata.token_endpoint) return fail("Missing token endpoint");
    auto answer = oidc::exchange_code(*http, *provider->metadata.token_endpoint, *client, code, pkce->verifier);
    if (!answer) return fail("Could not exchange account response. Please sign in again.");
    // A token without a nonce fails as well as one with a different nonce. The lambda refers to
    // the local nonce, so it must not outlive this call.
    oidc::NonceCheck nonce_rule = [&](const std::optional<std::string>& claim) {
        return claim && oidc::same_by_digest(*claim, *nonce);
    };
    // No subject is required because a fresh sign-in has no earlier account to match.
    auto checked = check_token_answer(*answer, *provider, client_id, nonce_rule, std::nullopt, sign_in_messages);
    if (!checked) return std::unexpected(checked.error());
    // The saved login is built around the refresh token, so an answer without one fails even when
    // its identity token is good.
    if (!answer->refresh_token) return fail("No remembered session provided");

    // The session and its renewer share this one object, so both see the same login record.
    auto login = std::make_shared<SharedLogin>();
    login->record = SavedLogin{issuer, std::string(client_id), checked->claims.subject, *nonce, *answer->refresh_token, false};
    return SignInSession{std::move(checked->id_token), checked->schedule.refresh_at, checked->schedule.expires_at, login,
                         make_renewer(login, settings.provider)};
}

}  // namespace accounts
