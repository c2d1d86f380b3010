// The identity provider's answers as the HTTP client receives them from a loopback peer. The first byte
// picks:
//   0: the rest is the whole raw answer (status line, headers, body) to one request, sent twice: once
//      collected, once handed to a body callback; both must end the same way;
//   1: discovery: the rest is "<configuration>\0\0<key set>", the two answer bodies in turn;
//   2: the token endpoint: the rest is the answer body of a code exchange and of a refresh grant.
// In modes 1 and 2 the second byte picks the status, and "{peer}" in a body stands for the peer's
// address, so a document can point at it.
#include "check.h"
#include "loopback_peer.h"
#include "oidc/client.h"
#include "oidc/provider.h"
#include "platform/http_client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint64_t raw_limit = 4096;
const int statuses[] = {200, 200, 200, 201, 204, 301, 400, 401, 404, 500, 503};

fuzz::LoopbackPeer& peer() {
    static fuzz::LoopbackPeer instance;
    return instance;
}

std::string with_peer(std::string_view text) {
    std::string out;
    for (std::size_t at = 0;;) {
        std::size_t found = text.find("{peer}", at);
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return out;
        out += peer().base();
        at = found + 6;
    }
}

std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Answers the requests of one input in turn; the last answer repeats.
void answer_in_turn(std::vector<std::string> answers) {
    auto next = std::make_shared<std::size_t>(0);
    peer().answer_with([answers = std::move(answers), next](const std::string&, const std::string&) {
        return answers[std::min(answers.size() - 1, (*next)++)];
    });
}

platform::HttpSession session() {
    auto http = platform::HttpSession::create(oidc::provider_http_settings(std::chrono::seconds(5), {}));
    fuzz::check(http.has_value(), "an HTTP session can be made");
    return std::move(*http);
}

void raw(std::string_view bytes) {
    answer_in_turn({std::string(bytes)});
    auto url = platform::parse_http_url(peer().base() + "/raw");
    platform::HttpRequest request{*url, {}, std::nullopt, raw_limit};
    platform::HttpSession http = session();
    auto collected = http.send(request);
    std::string pieces;
    auto streamed = session().send(request, [&](std::string_view piece) {
        pieces.append(piece);
        return true;
    });
    fuzz::check(collected.has_value() == streamed.has_value(), "collected and streamed bodies end alike");
    if (!collected) {
        fuzz::check(collected.error().kind == streamed.error().kind, "collected and streamed bodies fail alike");
        fuzz::check(!collected.error().message.empty(), "a failure carries a message");
        if (collected.error().kind == platform::HttpFailureKind::status)
            fuzz::check(collected.error().status < 200 || collected.error().status > 299, "a status failure has no success status");
        return;
    }
    fuzz::check(collected->status >= 200 && collected->status <= 299, "an accepted answer has a success status");
    fuzz::check(collected->body.size() <= raw_limit, "an accepted body is within the limit");
    fuzz::check(collected->body == pieces && streamed->body.empty(), "the callback gets the body the collector keeps");
}

void discovery(int status, std::string_view rest) {
    const std::size_t split = rest.find(std::string_view("\0\0", 2));
    const std::string configuration = with_peer(rest.substr(0, split));
    const std::string keys = split == std::string_view::npos ? std::string() : with_peer(rest.substr(split + 2));
    answer_in_turn({answer(status, configuration), answer(200, keys)});
    const std::string issuer = peer().base() + "/auth/realms/quillmere-game";
    platform::HttpSession http = session();
    auto provider = oidc::discover(http, issuer);
    if (!provider) {
        fuzz::check(!provider.error().empty(), "a failed discovery carries a message");
        return;
    }
    fuzz::check(status == 200, "discovery succeeds only on status 200");
    fuzz::check(provider->metadata.issuer == issuer, "the discovered provider is the issuer asked for");
    for (const std::string& endpoint : {provider->metadata.authorization_endpoint, provider->metadata.jwks_uri})
        fuzz::check(platform::parse_http_url(endpoint).has_value(), "discovered endpoints are http addresses");
    for (const oidc::Jwk& key : provider->keys.keys) fuzz::check(key.key != nullptr, "every discovered key can verify");
}

void token_answer(int status, std::string_view rest) {
    answer_in_turn({answer(status, with_peer(rest))});
    const std::string endpoint = peer().base() + "/token";
    auto client = oidc::make_public_client("quillmere-launcher", "http://127.0.0.1:48765/callback");
    platform::HttpSession http = session();
    auto exchanged = oidc::exchange_code(http, endpoint, *client, "code", "verifier");
    auto refreshed = oidc::refresh_grant(http, endpoint, *client, "refresh");
    fuzz::check(exchanged.has_value() == refreshed.has_value(), "a code exchange and a refresh read answers alike");
    if (!exchanged) return;
    fuzz::check(status == 200, "a token answer is taken only on status 200");
    fuzz::check(exchanged->access_token == refreshed->access_token && exchanged->id_token == refreshed->id_token &&
                    exchanged->refresh_token == refreshed->refresh_token,
                "both grants take the same tokens from the same answer");
    const nlohmann::json document = nlohmann::json::parse(with_peer(rest));
    fuzz::check(!document.contains("error"), "an error answer is never taken");
    fuzz::check(document.at("access_token").get<std::string>() == exchanged->access_token, "the access token is the answer's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int status = statuses[data[1] % std::size(statuses)];
    switch (data[0] % 3) {
        case 0: raw(fuzz::text(data + 1, size - 1)); break;
        case 1: discovery(status, fuzz::text(data + 2, size - 2)); break;
        default: token_answer(status, fuzz::text(data + 2, size - 2)); break;
    }
    return 0;
}
