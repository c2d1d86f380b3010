#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Absolute URLs: parsed, normalised (scheme and host in lower case, dot segments removed), joined with
// relative references and given query parameters. Parser failures carry the parser's own text.
namespace platform {

struct Url {
    std::string text;    // the whole address, normalised
    std::string scheme;  // lower case
    std::string host;    // lower case, percent-decoded; an IPv6 literal keeps its brackets
    std::uint16_t port = 0;  // as written, else the scheme's default (80 or 443), else 0
    std::string path;    // percent-encoded, "/" when empty
    std::string query;   // percent-encoded, without the "?"; empty when there is none

    // What an HTTP request line names: the path and, when there is one, the query.
    std::string target() const;
};

// Any absolute URL with a host. A port, when written, must lie between 1 and 65535.
std::expected<Url, std::string> parse_url(std::string_view text);

// An absolute `http` or `https` URL.
std::expected<Url, std::string> parse_http_url(std::string_view text);

// `reference` (relative or absolute) resolved against `base` the way a browser follows a link. A base
// path without a trailing slash loses its last segment: "https://h/dl" + "x" gives "https://h/x".
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);

// Whether `host`, as `Url::host` gives it, is exactly the loopback address 127.0.0.1 or "localhost".
bool is_loopback_host(std::string_view host);

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// `name=value` pairs joined by "&", every byte outside the unreserved set (letters, digits, "-._~")
// percent-encoded, so names and values come back exactly as given. Serves as a query and as an
// `application/x-www-form-urlencoded` body.
std::string form_encode(const QueryParameters& parameters);

// `url` with its query replaced by `parameters` (and no fragment).
Url with_query(const Url& url, const QueryParameters& parameters);

}  // namespace platform
