/*
 * Checks the parts of signing in that work on text alone: taking the code out of the browser's
 * callback request, looking up query parameters, the fixed replies, the scopes and the
 * registration address. No socket is opened. parse_sign_in_callback gets a complete request and
 * the expected state, and returns the code or nothing. A refusal carries no reason, so each table
 * row states its own in `what`.
 */
#include <gtest/gtest.h>

#include "accounts/sign_in.h"

namespace accounts {
namespace {

const std::string state = "c3RhdGUtc2VudC13aXRoLWl0";

// The default rest ends with the empty line that closes the headers; tests pass their own to put
// odd bytes or padding there.
std::string get(const std::string& target, const std::string& rest = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
    return "GET " + target + rest;
}

TEST(SignInCallback, TableOfRequests) {
    struct Case {
        const char* what;
        std::string request;
        std::optional<std::string> code;
    };
    // Rows append to this target to build repeats: ok + "&code=other" carries two codes and is
    // refused, so neither the first nor the last one wins.
    const std::string ok = "/callback?code=the-code&state=" + state;
    // Loose spacing, bare line feeds, another order and unknown parameters are accepted. A
    // missing, empty or repeated code or state is refused, as is an error parameter even beside a
    // valid code. "a%2Bb%20c" must give "a+b c" while "a+b" gives "a b", so pluses turn into
    // spaces before escapes are decoded; the other order would lose the escaped plus. Bytes that
    // are not UTF-8 spoil the request even in an unrelated header; \xed\xa0\x80 would be U+D800, a
    // surrogate.
    const Case cases[] = {
        {"valid", get(ok), "the-code"},
        {"provider's extra iss parameter", get(ok + "&iss=http%3A%2F%2F127.0.0.1"), "the-code"},
        {"parameters in another order", get("/callback?state=" + state + "&code=the-code"), "the-code"},
        {"line feeds only", "GET " + ok + " HTTP/1.1\nHost: x\r\n\r\n", "the-code"},
        {"no protocol version", "GET " + ok + "\r\n\r\n", "the-code"},
        {"runs of white space", "GET \t " + ok + "   HTTP/1.1\r\n\r\n", "the-code"},
        {"plus is a space", get("/callback?code=a+b&state=" + state), "a b"},
        {"escapes are decoded", get("/callback?code=a%2Bb%20c&state=" + state), "a+b c"},
        {"escaped state", get("/callback?code=x&state=" + state.substr(0, 4) + "%" + "4E" + state.substr(5)), std::nullopt},
        {"wrong state", get("/callback?code=the-code&state=forged"), std::nullopt},
        {"no state", get("/callback?code=the-code"), std::nullopt},
        {"state twice", get(ok + "&state=" + state), std::nullopt},
        {"empty state", get("/callback?code=the-code&state="), std::nullopt},
        {"error parameter", get(ok + "&error=access_denied"), std::nullopt},
        {"provider's cancel answer",
         get("/callback?error=access_denied&error_description=End-User+aborted+interaction&state=" + state),
         std::nullopt},
        {"no code", get("/callback?state=" + state), std::nullopt},
        {"code twice", get(ok + "&code=other"), std::nullopt},
        {"empty code", get("/callback?code=&state=" + state), std::nullopt},
        {"POST", "POST " + ok + " HTTP/1.1\r\n\r\n", std::nullopt},
        {"lower-case method", "get " + ok + " HTTP/1.1\r\n\r\n", std::nullopt},
        {"no question mark", get("/callback"), std::nullopt},
        {"bare question mark", get("/callback?"), std::nullopt},
        {"page icon", get("/favicon.ico"), std::nullopt},
        {"other path", get("/callbackx?code=the-code&state=" + state), std::nullopt},
        {"bad escape", get("/callback?code=%zz&state=" + state), std::nullopt},
        {"no header end", "GET " + ok + " HTTP/1.1\r\nHost: x\r\n", std::nullopt},
        {"invalid UTF-8", get(ok, " HTTP/1.1\r\nX-Name: \xff\xfe\r\n\r\n"), std::nullopt},
        {"encoded surrogate", get(ok, " HTTP/1.1\r\nX-Name: \xed\xa0\x80\r\n\r\n"), std::nullopt},
        {"too short", "\r\n\r", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_sign_in_callback(c.request, state), c.code) << c.what;
}

TEST(SignInCallback, RequestLimitIsEightKilobytes) {
    const std::string head = get("/callback?code=the-code&state=" + state, " HTTP/1.1\r\nX-Padding: ");
    // The 4 is the closing "\r\n\r\n", which brings the total to exactly 8192.
    std::string at_limit = head + std::string(8192 - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), 8192u);
    EXPECT_EQ(parse_sign_in_callback(at_limit, state), "the-code");
    // Subtracting 3 adds one more 'p': 8193 bytes, otherwise just as valid, so the size alone
    // decides.
    std::string over = head + std::string(8192 - head.size() - 3, 'p') + "\r\n\r\n";
    EXPECT_EQ(parse_sign_in_callback(over, state), std::nullopt);
}

TEST(SignInCallback, QueryParamWantsExactlyOneNonEmptyValue) {
    // "b" is empty, "c" is there twice and "d" is absent: all three read as no value. "a" and "A"
    // are different names.
    QueryPairs pairs = {{"a", "1"}, {"b", ""}, {"c", "x"}, {"c", "y"}, {"A", "2"}};
    EXPECT_EQ(query_param(pairs, "a"), "1");
    EXPECT_EQ(query_param(pairs, "A"), "2");
    EXPECT_EQ(query_param(pairs, "b"), std::nullopt);
    EXPECT_EQ(query_param(pairs, "c"), std::nullopt);
    EXPECT_EQ(query_param(pairs, "d"), std::nullopt);
    EXPECT_FALSE(has_error_parameter(pairs));
    // Unlike query_param, this counts a parameter that is present but empty.
    EXPECT_TRUE(has_error_parameter({{"error", ""}}));
}

TEST(SignInCallback, ResponsesAreExact) {
    EXPECT_EQ(callback_success_response,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n"
              "Content-Length: 54\r\n\r\nAccount response received. You can return to the game.");
    EXPECT_EQ(callback_failure_response.substr(callback_failure_response.find("\r\n\r\n") + 4).size(), 59u);
    // Skipping the 4 bytes of the blank line leaves the body, whose length must agree with the
    // Content-Length of 54 written out by hand above.
    EXPECT_EQ(callback_success_response.substr(callback_success_response.find("\r\n\r\n") + 4).size(), 54u);
}

TEST(SignInRequest, ScopesDependOnTheClient) {
    // offline_access is the OpenID Connect scope that asks for a refresh token. The vectors
    // compare element by element, so the order counts too.
    EXPECT_EQ(sign_in_scopes("quillmere-launcher"), (std::vector<std::string>{"openid", "profile", "offline_access"}));
    EXPECT_EQ(sign_in_scopes("quillmere-desktop"), (std::vector<std::string>{"openid", "profile", "email"}));
}

// "auth" also stands near the start of the path and, escaped, in the query; both must come through
// unchanged.
TEST(SignInRequest, RegistrationReplacesOnlyTheFinalAuthSegment) {
    auto registration =
        registration_address("https://id.example/auth/realms/q/protocol/openid-connect/auth?a=1&b=%2Fauth");
    ASSERT_TRUE(registration);
    EXPECT_EQ(*registration, "https://id.example/auth/realms/q/protocol/openid-connect/registrations?a=1&b=%2Fauth");
    // Near misses: a last segment that only begins with "auth", a host named auth with no path,
    // and "/auth" in the query alone.
    for (const char* other : {"https://id.example/auth/realms/q/protocol/openid-connect/authorize?a=1",
                              "https://auth?a=1", "https://id.example/auth/x?b=/auth"})
        EXPECT_EQ(registration_address(other).error(), "Unexpected Keycloak authorization endpoint") << other;
}

}  // namespace
}  // namespace accounts
