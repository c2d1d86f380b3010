// Addresses from outside (the provider's endpoints, download and redirect addresses): parsing and
// normalising, resolving a reference against a base, and the query form the launcher writes. The input
// is "<base>\n<reference or form value>".
#include "accounts/sign_in.h"
#include "check.h"
#include "platform/url.h"

#include <cstddef>
#include <cstdint>

namespace {

bool has_upper(std::string_view text) {
    return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

bool same(const platform::Url& a, const platform::Url& b) {
    return a.text == b.text && a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.query == b.query;
}

void check_normal(const platform::Url& url) {
    fuzz::check(!url.host.empty(), "a parsed address has a host");
    fuzz::check(!has_upper(url.scheme) && !has_upper(url.host), "scheme and host are lower case");
    fuzz::check(url.path.starts_with('/'), "the path is absolute");
    fuzz::check(url.target() == (url.query.empty() ? url.path : url.path + "?" + url.query), "the target is path and query");
    auto again = platform::parse_url(url.text);
    fuzz::check(again.has_value(), "a normalised address parses again");
    fuzz::check(same(*again, url), "normalising is idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    const std::size_t newline = input.find('\n');
    const std::string_view base_text = input.substr(0, newline);
    const std::string_view second = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    // The form the launcher writes decodes back to exactly what it was given.
    const platform::QueryParameters form = {{std::string(base_text), std::string(second)}, {"state", std::string(second)}};
    fuzz::check(accounts::decode_form(platform::form_encode(form)) == form, "a written form decodes to its pairs");

    auto base = platform::parse_url(base_text);
    auto http = platform::parse_http_url(base_text);
    fuzz::check(http.has_value() == (base && (base->scheme == "http" || base->scheme == "https")),
                "an http address is exactly a parsed address of scheme http or https");
    if (!base) return 0;
    check_normal(*base);
    if (base->scheme == "http" || base->scheme == "https") fuzz::check(base->port != 0, "an http address has a port");

    if (auto joined = platform::resolve_url(*base, second)) check_normal(*joined);

    // The new query stays as encoded (normalising would decode "%2B" into "+", which a form reads as a space).
    const platform::Url queried = platform::with_query(*base, form);
    fuzz::check(queried.query == platform::form_encode(form) && queried.text.ends_with("?" + queried.query),
                "the given query replaces the old one, as encoded");
    auto reparsed = platform::parse_url(queried.text);
    fuzz::check(reparsed && reparsed->path == base->path && reparsed->host == base->host,
                "an address with a new query keeps its host and path");
    return 0;
}
