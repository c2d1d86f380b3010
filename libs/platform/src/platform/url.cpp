/*
 * Parses, normalises and joins absolute URLs with Boost.URL and splits them into the plain fields
 * of Url. parse_url and resolve_url both end in from_view, which normalises the address, checks
 * host and port and fills the fields, so these agree with the stored text. resolve_url and
 * with_query parse that text again, so they rely on a Url that came out of these functions.
 */
#include "platform/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace platform {

namespace {

namespace urls = boost::urls;

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    // An unknown scheme has no default; port_of passes this 0 on as a success, while a written
    // port 0 is an error.
    return 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Boost takes any run of digits as a port and gives 0 when it does not fit: check the range ourselves.
std::expected<std::uint16_t, std::string> port_of(const urls::url_view& view, std::string_view scheme) {
    if (!view.has_port() || view.port().empty()) return default_port(scheme);
    std::uint32_t value = 0;
    for (char c : view.port()) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Stopping at the first value above 65535 keeps the sum from overflowing: "99999999999"
        // ends after five digits, at 99999.
        if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return std::unexpected("port out of range: " + std::string(view.port()));
    return static_cast<std::uint16_t>(value);
}

std::expected<Url, std::string> from_view(urls::url normal) {
    normal.normalize();
    if (!normal.has_scheme()) return std::unexpected("not an absolute URL");
    if (!normal.has_authority() || normal.encoded_host().empty()) return std::unexpected("URL has no host");
    Url url;
    url.scheme = lower(normal.scheme());
    auto port = port_of(normal, url.scheme);
    if (!port) return std::unexpected(port.error());
    url.port = *port;
    url.host = lower(normal.host());
    // Boost ends a port at its last digit and reads what follows ("h:80x/") as a path.
    if (!normal.encoded_path().empty() && !normal.encoded_path().starts_with('/'))
        return std::unexpected("invalid port in " + std::string(normal.buffer()));
    url.path = normal.encoded_path().empty() ? std::string("/") : std::string(normal.encoded_path());
    // A bare "?" leaves this field empty, so target() drops the mark while the text keeps it.
    if (normal.has_query()) url.query = std::string(normal.encoded_query());
    // A fragment stays in the text, though no field holds it.
    url.text = std::string(normal.buffer());
    return url;
}

}  // namespace

std::string Url::target() const { return query.empty() ? path : path + "?" + query; }

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    return from_view(urls::url(*parsed));
}

std::expected<Url, std::string> parse_http_url(std::string_view text) {
    auto url = parse_url(text);
    if (url && url->scheme != "http" && url->scheme != "https")
        return std::unexpected("not an http or https URL: " + std::string(text));
    return url;
}

std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
    auto base_view = urls::parse_uri(base.text);
    if (!base_view) return std::unexpected(base_view.error().message());
    auto reference_view = urls::parse_uri_reference(reference);
    if (!reference_view) return std::unexpected(reference_view.error().message());
    urls::url joined;
    // An absolute reference replaces the base altogether, so the result can have another scheme
    // and host and goes through the checks of from_view again.
    auto resolved = urls::resolve(*base_view, *reference_view, joined);
    if (!resolved) return std::unexpected(resolved.error().message());
    return from_view(std::move(joined));
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

std::string form_encode(const QueryParameters& parameters) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto append = [](std::string& out, std::string_view text) {
        // Taken as unsigned, bytes from 0x80 up give a valid index into the digits: 0xC3 becomes
        // "%C3". A space becomes "%20", not "+".
        for (unsigned char c : text) {
            bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 0x0f]);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : parameters) {
        // After the first pair the text holds at least "=", so even an empty name and value are
        // followed by a separator.
        if (!out.empty()) out.push_back('&');
        append(out, name);
        out.push_back('=');
        append(out, value);
    }
    return out;
}

Url with_query(const Url& url, const QueryParameters& parameters) {
    // This constructor throws when the text is not a valid URL.
    urls::url changed(url.text);
    changed.remove_fragment();
    if (parameters.empty())
        changed.remove_query();
    else
        changed.set_encoded_query(form_encode(parameters));
    // Only the query changed, and it is well formed: the rest was already normal.
    Url result = url;
    result.query = changed.has_query() ? std::string(changed.encoded_query()) : std::string();
    result.text = std::string(changed.buffer());
    return result;
}

}  // namespace platform
