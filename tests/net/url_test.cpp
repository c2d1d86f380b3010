/*
 * Pins down how addresses are parsed, normalised, resolved against a base and given a query. Most
 * tests are tables of input and expected result, with the failing input printed. Later tests feed
 * the output of parse_url into the other functions, so they depend on its normalised form.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

using platform::parse_url;

struct Parsed {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
};

TEST(Url, ParsesAndNormalisesAbsoluteAddresses) {
    // Scheme and host come out in lower case, an empty path becomes "/", and a missing or empty
    // port becomes the scheme's default. In "/a/./b/../c?x=1" the "." vanishes and ".." removes
    // "b", which leaves "/a/c?x=1". "%6C" is the letter l, so that host is localhost.
    const Parsed cases[] = {
        {"https://download.example/downloads/", "https", "download.example", 443, "/downloads/"},
        {"HTTP://LocalHost:8080", "http", "localhost", 8080, "/"},
        {"http://127.0.0.1:48780/a/./b/../c?x=1", "http", "127.0.0.1", 48780, "/a/c?x=1"},
        {"http://[::1]:99/", "http", "[::1]", 99, "/"},
        {"http://h:/", "http", "h", 80, "/"},
        {"http://h:65535/", "http", "h", 65535, "/"},
        {"http://h:00080/", "http", "h", 80, "/"},
        {"wss://game.example", "wss", "game.example", 443, "/"},
        {"http://%6Cocalhost/", "http", "localhost", 80, "/"},
    };
    for (const Parsed& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->target(), c.target) << c.text;
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteAddressWithAUsablePort) {
    // The port cases mark the edges: 65535 is accepted above, while 65536 and 0 are refused here.
    // Stray characters after the digits, as in "80x", refuse the address instead of being dropped.
    const char* refused[] = {
        "",     "not a url", "/relative/only", "https://exa mple.com/", "http://h:99999999/", "http://h:65536/",
        "http://h:0/", "http:///nohost", "mailto:someone@example", "http://h/%zz", "http://127.0.0.1:4876=/callback",
        "http://h:80x",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_url(text)) << text;
}

TEST(Url, HttpParserTakesOnlyHttpAndHttps) {
    EXPECT_TRUE(platform::parse_http_url("http://h/"));
    EXPECT_TRUE(platform::parse_http_url("HTTPS://h/"));
    EXPECT_FALSE(platform::parse_http_url("ftp://localhost/"));
    EXPECT_FALSE(platform::parse_http_url("ws://h/"));
}

TEST(Url, ResolvesReferencesAgainstABase) {
    auto base = parse_url("https://cdn.example/downloads/");
    ASSERT_TRUE(base);
    struct {
        const char* reference;
        const char* expected;
    } cases[] = {
        {"launcher-manifest.json", "https://cdn.example/downloads/launcher-manifest.json"},
        {"chunks/ab12", "https://cdn.example/downloads/chunks/ab12"},
        {"../x", "https://cdn.example/x"},
        {"/top", "https://cdn.example/top"},
        {"http://other/", "http://other/"},
    };
    // The base ends in a slash, so plain names are added below /downloads/, "../x" climbs out of
    // it, "/top" replaces the path and a full address replaces everything.
    for (const auto& c : cases) {
        auto joined = platform::resolve_url(*base, c.reference);
        ASSERT_TRUE(joined) << c.reference;
        EXPECT_EQ(joined->text, c.expected);
    }
    // Without the trailing slash the last segment is replaced.
    auto bare = parse_url("https://cdn.example/live");
    EXPECT_EQ(platform::resolve_url(*bare, "chunks/ab")->text, "https://cdn.example/chunks/ab");
    // A full address given as a reference must pass the same port check as in parse_url.
    EXPECT_FALSE(platform::resolve_url(*base, "http://h:99999999/"));
}

TEST(Url, LoopbackIsExactlyTheLoopbackAddressOrLocalhost) {
    // The capitals match because parse_url has already put the host in lower case.
    EXPECT_TRUE(platform::is_loopback_host(parse_url("http://LOCALHOST/")->host));
    EXPECT_TRUE(platform::is_loopback_host(parse_url("http://127.0.0.1:5/")->host));
    for (const char* other : {"http://[::1]/", "http://127.0.0.2/", "http://localhost.example/", "http://127.1/"})
        EXPECT_FALSE(platform::is_loopback_host(parse_url(other)->host)) << other;
}

TEST(Url, QueryValuesAreEncodedSoTheyComeBackExactly) {
    platform::QueryParameters parameters = {
        {"redirect_uri", "http://127.0.0.1:48765/callback"},
        {"scope", "openid offline_access"},
        {"odd", "a+b&c=d/é"},
    };
    // A space becomes %20 and a literal plus %2B, so the two cannot be confused when decoded. The
    // accented letter is two bytes in UTF-8 and gives two escapes, %C3%A9.
    EXPECT_EQ(platform::form_encode(parameters),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A48765%2Fcallback&scope=openid%20offline_access&"
              "odd=a%2Bb%26c%3Dd%2F%C3%A9");
    // The new parameters replace the old query instead of adding to it, and the fragment is
    // dropped.
    auto url = platform::with_query(*parse_url("https://id.example/auth?old=1#frag"), {{"a", "1 2"}});
    EXPECT_EQ(url.text, "https://id.example/auth?a=1%202");
    EXPECT_EQ(url.target(), "/auth?a=1%202");
}

}  // namespace
