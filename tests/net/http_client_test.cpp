#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "loopback_server.h"

namespace {

using platform::HttpFailureKind;
using platform::HttpRequest;
using platform::HttpSession;
using test_support::LoopbackServer;
using test_support::Reply;

// EXPECT is used here because ASSERT returns without a value, which a function returning a session
// cannot do. Calling this again for a request gives a fresh session; tests about reuse or leftover
// state keep one client instead.
HttpSession session(platform::HttpSettings settings = {}) {
    auto created = HttpSession::create(settings);
    EXPECT_TRUE(created);
    return std::move(*created);
}

// The default limit of 1 << 20 allows 1,048,576 body bytes, enough for the 300,000-byte reply
// below. Tests with larger bodies, or about the limit itself, pass their own.
HttpRequest get(const LoopbackServer& server, const std::string& target, std::uint64_t limit = 1 << 20) {
    auto url = platform::parse_http_url(server.base() + target);
    EXPECT_TRUE(url) << target;
    return HttpRequest{.url = *url, .limit = limit};
}

TEST(HttpClient, GetsBodyAndHeadersAndKeepsOneConnectionAcrossRequests) {
    LoopbackServer server;
    server.set("/a", Reply{.headers = {{"X-Thing", "yes"}}, .body = "first"});
    server.set("/b", Reply{.body = std::string(300000, 'b')});
    HttpSession client = session();

    auto first = client.send(get(server, "/a"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "first");
    // The server sent X-Thing, so this match shows that header lookup ignores case.
    EXPECT_EQ(first->header("x-thing"), "yes");
    auto second = client.send(get(server, "/b"));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->body.size(), 300000u);

    // Two requests but one accept means the second went over the first one's connection. This
    // holds only while both use the same client object.
    EXPECT_EQ(server.connections(), 1);
    // Nothing of our own is added to a request: no agent, no encodings asked for.
    auto request = server.requests().at(0);
    EXPECT_FALSE(request.header("User-Agent"));
    EXPECT_FALSE(request.header("Accept-Encoding"));
}

TEST(HttpClient, StatusFrom400To599OrUndefinedIsAFailureWithThatStatus) {
    LoopbackServer server;
    // 400 and 599 are the two edges of the range. The server has no reason phrase for 400 or 599
    // and sends the word Status, so the message has to be built from the number.
    for (int status : {400, 404, 500, 503, 599}) {
        server.set("/s", Reply{.status = status, .body = "error page"});
        auto answer = session().send(get(server, "/s"));
        ASSERT_FALSE(answer) << status;
        EXPECT_EQ(answer.error().kind, HttpFailureKind::status);
        EXPECT_EQ(answer.error().status, status);
        EXPECT_EQ(answer.error().message, server.base() + "/s answered with HTTP status " + std::to_string(status));
    }
    // Nor is a status no class of HTTP defines an answer.
    for (int status : {600, 999}) {
        server.set("/s", Reply{.status = status, .body = "{}"});
        auto answer = session().send(get(server, "/s"));
        ASSERT_FALSE(answer) << status;
        EXPECT_EQ(answer.error().kind, HttpFailureKind::status);
        EXPECT_EQ(answer.error().message, server.base() + "/s answered with HTTP status " + std::to_string(status));
    }
    // 399 is the last status below the failures. The session is told to take 3xx bodies as
    // content, so the redirect rule does not decide the result.
    server.set("/s", Reply{.status = 399, .body = "odd but not an error"});
    platform::HttpSettings content_on_3xx{.redirect_body_is_content = true};
    EXPECT_TRUE(session(content_on_3xx).send(get(server, "/s")));
}

TEST(HttpClient, RedirectIsNeverFollowed) {
    LoopbackServer server;
    server.set("/old", Reply{.status = 302, .headers = {{"Location", "/new"}}, .body = "moved body"});
    server.set("/new", Reply{.body = "new body"});

    auto refused = session().send(get(server, "/old"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailureKind::status);
    EXPECT_EQ(refused.error().status, 302);
    // The server sent the relative Location /new; the message must show it resolved against the
    // address that was asked.
    EXPECT_EQ(refused.error().message, server.base() + "/old answered with a redirect (HTTP status 302) to " +
                                           server.base() + "/new, which is not followed");

    // With redirect_body_is_content the same 302 counts as a success and hands over its own body,
    // still without a visit to /new.
    auto taken = session({.redirect_body_is_content = true}).send(get(server, "/old"));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->status, 302);
    EXPECT_EQ(taken->body, "moved body");

    // Both sends must have asked for /old; a followed redirect would have left a request for /new
    // in this record.
    for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/old");
}

TEST(HttpClient, BodyLimitAcceptsExactlyTheLimitAndRefusesOneByteMore) {
    LoopbackServer server;
    server.set("/exact", Reply{.body = std::string(1000, 'x')});
    server.set("/over", Reply{.body = std::string(1001, 'x')});
    server.set("/empty", Reply{});
    HttpSession client = session();
    EXPECT_EQ(client.send(get(server, "/exact", 1000))->body.size(), 1000u);
    // One byte past the limit fails the whole request instead of returning the first 1000 bytes.
    auto over = client.send(get(server, "/over", 1000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, HttpFailureKind::too_large);
    EXPECT_EQ(over.error().message, server.base() + "/over sent more than 1000 bytes");
    // A limit of 0 still accepts an empty body. The same client is used, so this also shows that
    // the session works after a refused body.
    EXPECT_TRUE(client.send(get(server, "/empty", 0)));
}

TEST(HttpClient, SinkReceivesTheBodyInPiecesAndMayStopIt) {
    LoopbackServer server;
    std::string big(2500000, '\0');
    // The bytes step by 7 modulo 256 (0, 7, 14 and so on) and pass through all 256 values before
    // repeating, so the sink also sees zero bytes and values above 127.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    server.set("/big", Reply{.body = big});
    HttpSession client = session();

    std::string gathered;
    int pieces = 0;
    // The body exceeds the default limit of get(), so its own size is passed as the limit. With a
    // sink the pieces go there and the answer's body stays empty.
    auto answer = client.send(get(server, "/big", big.size()), [&](std::string_view piece) {
        gathered.append(piece);
        ++pieces;
        return true;
    });
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(gathered, big);
    EXPECT_GT(pieces, 1);

    // Returning false from the sink ends the transfer, which is reported as its own kind of
    // failure and not as a broken body.
    auto stopped = client.send(get(server, "/big", big.size()), [](std::string_view) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpFailureKind::stopped);
}

TEST(HttpClient, TellsNoAnswerFromABodyThatDidNotComeWhole) {
    LoopbackServer server;
    server.set("/stall-head", Reply{.fault = Reply::Fault::stall_before_head});
    // The head promises 100 bytes in both body faults; fault_after sets how many really follow,
    // here 7 and then silence.
    server.set("/stall-body", Reply{.body = std::string(100, 'x'), .fault = Reply::Fault::stall_in_body, .fault_after = 7});
    server.set("/cut", Reply{.body = std::string(100, 'x'), .fault = Reply::Fault::cut_body, .fault_after = 50});
    // A stalled connection stays silent until the server is destroyed, so this timeout is what
    // lets the two stall cases finish.
    platform::HttpSettings short_wait{.timeout = std::chrono::milliseconds(1500)};

    auto head = session(short_wait).send(get(server, "/stall-head"));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, HttpFailureKind::no_response);
    EXPECT_NE(head.error().message.find("timed out"), std::string::npos) << head.error().message;

    auto body = session(short_wait).send(get(server, "/stall-body"));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpFailureKind::body);
    // The head arrived before the stall, so the status is known and the failure concerns the body,
    // unlike the first case.
    EXPECT_EQ(body.error().status, 200);
    EXPECT_NE(body.error().message.find("7 out of 100 bytes"), std::string::npos) << body.error().message;

    auto cut = session().send(get(server, "/cut"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, HttpFailureKind::body);
    // 100 bytes announced less 50 sent leaves 50. The closed connection ends this request, so it
    // needs no short timeout.
    EXPECT_NE(cut.error().message.find("50 bytes remaining"), std::string::npos) << cut.error().message;
}

TEST(HttpClient, NoServerOrAnotherProtocolIsNoAnswer) {
    std::string closed_base;
    {
        // The inner scope destroys the server before the request is sent, which leaves an address
        // where nothing listens any more.
        LoopbackServer gone;
        closed_base = gone.base();
    }
    auto refused = session().send(HttpRequest{.url = *platform::parse_http_url(closed_base + "/x"), .limit = 10});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailureKind::no_response);
    EXPECT_FALSE(refused.error().message.empty());

    LoopbackServer server;
    // parse_url accepts ftp where parse_http_url does not, so this request gets as far as send(),
    // which has to refuse it. The port belongs to a live server, so any HTTP request made by
    // mistake would be recorded.
    auto ftp = platform::parse_url("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x");
    auto other = session().send(HttpRequest{.url = *ftp, .limit = 10});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, HttpFailureKind::no_response);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, PostsAFormWithHeadersAndGoesBackToGetAfterwards) {
    LoopbackServer server;
    server.set("/token", Reply{.body = R"({"ok":true})"});
    server.set("/after", Reply{.body = "plain"});
    HttpSession client = session();

    HttpRequest post = get(server, "/token");
    // Setting form_body is what turns the request into a POST. The space and the ampersand in the
    // value must arrive as %20 and %26, or the value would be split in two.
    post.form_body = platform::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "a b&c"}});
    post.headers = {{"Accept", "application/json"}, {"X-Request", "once"}};
    auto answer = client.send(post);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, R"({"ok":true})");
    ASSERT_TRUE(client.send(get(server, "/after")));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=a%20b%26c");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(requests[1].body.empty());
    // Headers belong to one request: the method, body and X-Request of the POST must not carry
    // over to the next request on the same session.
    EXPECT_FALSE(requests[1].header("X-Request"));
}

}  // namespace
