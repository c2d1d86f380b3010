/*
 * Tests the login client's OpenID Connect pieces: base64url, PKCE, the authorization address, the
 * key set, signatures and the claims of an ID token. Most token tests share one path: make_key
 * creates a key pair, key_set passes its public half through parse_jwks, sign_token builds a
 * token, and parse_jwt reads it before a verifier judges it. Positive cases show that the shared
 * setup is valid, so a negative case fails through its one change. Claim cases start from
 * good_claims and are signed again after each change, because an altered payload would fail on its
 * signature first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "oidc/base64url.h"
#include "oidc/client.h"
#include "oidc/id_token.h"
#include "oidc/jwt.h"
#include "platform/sha256.h"
#include "test_signer.h"

namespace oidc {
namespace {

using namespace oidc_testing;

// Compared exactly: the "other issuer" case adds just a slash at the end and must be refused.
const std::string issuer = "https://id.example/auth/realms/quillmere-game";
const std::string client_id = "quillmere-launcher";

// A negative offset gives a time in the past, such as -5 for a token that expired five seconds
// ago.
std::int64_t in_seconds(int offset) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count() + offset;
}

// Built anew on each call, so the expiry lies 300 seconds after the call and not after program
// start.
nlohmann::json good_claims() {
    return {{"iss", issuer}, {"aud", client_id}, {"sub", "player"}, {"exp", in_seconds(300)}, {"nonce", "n"}};
}

// The keys go through JSON text and parse_jwks, so the tests hold what the parser kept. The result
// is dereferenced unchecked, so the document must be one the parser accepts, even if it drops
// single keys from it.
Jwks key_set(std::initializer_list<nlohmann::json> keys) {
    return *parse_jwks(nlohmann::json{{"keys", nlohmann::json::array_t(keys)}}.dump());
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesOnlyCanonicalText) {
    // The last vector reaches both characters in which the URL alphabet differs: bytes fb ff split
    // into the six-bit values 62, 63 and 60, which are '-', '_' and '8'.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64url_encode(std::string_view(plain)), encoded);
        auto decoded = base64url_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // "Zh" would decode to the same "f" as "Zg", but its four spare bits are 0001 instead of zero.
    // "Z" alone carries six bits, too few for a byte. '+' and '/' belong to the ordinary base64
    // alphabet.
    for (const char* bad : {"Zg==", "Z", "Zh", "Zm9v+", "Zm9v/", "Zm 9v"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Pkce, VerifierAndChallengeFollowS256) {
    auto first = make_pkce();
    auto second = make_pkce();
    ASSERT_TRUE(first && second);
    // 43 characters are 32 bytes without padding: 256 bits at six per character, rounded up.
    EXPECT_EQ(first->verifier.size(), 43u);
    EXPECT_NE(first->verifier, second->verifier);
    // The hash covers the verifier's text as sent, not the bytes that text encodes.
    EXPECT_EQ(first->challenge, base64url_encode(platform::sha256(first->verifier)));
    // The example of RFC 7636.
    EXPECT_EQ(base64url_encode(platform::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The argument counts bytes, not characters: 16 bytes are 128 bits, which take 22 characters.
    EXPECT_EQ(random_text(16)->size(), 22u);
}

TEST(AuthorizationUrl, AddsToAnExistingQueryAndKeepsEscapes) {
    // The address already has a query, so the first added parameter must follow '&' and not a
    // second '?'.
    ProviderMetadata provider{issuer, "https://id.example/auth?kc_idp_hint=x", std::nullopt, "https://id.example/certs"};
    AuthorizationRequest request{{"openid", "profile"}, "s+t", "n", "c", {{"prompt", "login"}}};
    auto url = authorization_url(provider, {client_id, "http://127.0.0.1:48765/callback"}, request);
    ASSERT_TRUE(url);
    // The plus in the state must become %2B, since a bare plus in a query is often read as a
    // space. The scopes are joined by one space, written %20, and the extra prompt parameter comes
    // last.
    EXPECT_EQ(*url,
              "https://id.example/auth?kc_idp_hint=x&response_type=code&client_id=quillmere-launcher"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A48765%2Fcallback&scope=openid%20profile&state=s%2Bt&nonce=n"
              "&code_challenge=c&code_challenge_method=S256&prompt=login");
}

TEST(Signature, EveryAllowedAlgorithmVerifiesAndAnyChangeFails) {
    for (std::string alg : {"RS256", "PS256", "ES256"}) {
        Key key = make_key(alg);
        Jwks keys = key_set({public_jwk(key, "k1", alg)});
        std::string token = sign_token(key, {{"alg", alg}, {"kid", "k1"}}, good_claims(), alg);
        auto parsed = parse_jwt(token);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(verify_signature(*parsed, keys)) << alg;

        std::string changed_payload = token;
        // Changes the fifth character of the payload. The claims are written in key order, so the
        // text starts with {"aud" and that character is 'd'; flipping its lowest bit gives 'e',
        // which turns the name into "ayd". The payload is still valid JSON, so the signature has
        // to catch it.
        changed_payload[changed_payload.find('.') + 5] ^= 1;
        auto payload = parse_jwt(changed_payload);
        // Refusal by the parser counts as well as refusal by the signature check.
        EXPECT_FALSE(payload && verify_signature(*payload, keys)) << alg;

        std::string changed_signature = token;
        // The last character also holds spare bits, so changing it could fail as non-canonical
        // text before any signature check. The third from the end carries signature bits alone,
        // and choosing between 'A' and 'B' guarantees a real change within the alphabet.
        changed_signature[changed_signature.size() - 3] = changed_signature[changed_signature.size() - 3] == 'A' ? 'B' : 'A';
        auto signature = parse_jwt(changed_signature);
        EXPECT_FALSE(signature && verify_signature(*signature, keys)) << alg;

        // Without a key id the only key that fits is taken; an unknown key id finds none.
        EXPECT_TRUE(verify_signature(*parse_jwt(sign_token(key, {{"alg", alg}}, good_claims(), alg)), keys)) << alg;
        EXPECT_FALSE(verify_signature(*parse_jwt(sign_token(key, {{"alg", alg}, {"kid", "k2"}}, good_claims(), alg)), keys));
    }
}

TEST(Signature, OnlyTheAllowListedAlgorithmsAreAccepted) {
    Key rsa = make_key("RS256");
    Jwks keys = key_set({public_jwk(rsa, "k1", "RS256")});
    // An RS256 signature presented as PS256, and the same with the key's algorithm left open.
    std::string relabelled = sign_token(rsa, {{"alg", "PS256"}, {"kid", "k1"}}, good_claims(), "RS256");
    EXPECT_FALSE(verify_signature(*parse_jwt(relabelled), keys));
    // Without alg the key entry no longer contradicts the header, yet a PKCS #1 v1.5 signature
    // still does not hold under PSS padding.
    nlohmann::json open_key = public_jwk(rsa, "k1", "RS256");
    open_key.erase("alg");
    EXPECT_FALSE(verify_signature(*parse_jwt(relabelled), key_set({open_key})));

    for (const char* alg : {"none", "HS256", "HS512", "RS512", "rs256", "EdDSA", ""}) {
        // The token ends in a dot, so its signature part is empty. It must still parse: the
        // refusal belongs to signing_algorithm, which matches names by exact case, as "rs256"
        // shows.
        std::string token = base64url_encode(nlohmann::json{{"alg", alg}, {"kid", "k1"}}.dump()) + "." +
                            base64url_encode(good_claims().dump()) + ".";
        auto parsed = parse_jwt(token);
        ASSERT_TRUE(parsed) << alg;
        EXPECT_FALSE(signing_algorithm(*parsed)) << alg;
        EXPECT_FALSE(verify_signature(*parsed, keys)) << alg;
    }
    EXPECT_FALSE(parse_jwt("a.b"));
    EXPECT_FALSE(parse_jwt("a.b.c.d"));
}

TEST(KeySet, KeepsOnlyKeysFitForSigning) {
    Key small = make_key("RS256", 1024);
    Key rsa = make_key("RS256");
    nlohmann::json encryption = public_jwk(rsa, "enc", "RS256");
    encryption["use"] = "enc";
    // Just the curve's label changes; the point is still one from P-256.
    nlohmann::json other_curve = public_jwk(make_key("ES256"), "p384", "ES256");
    other_curve["crv"] = "P-384";
    Jwks keys = key_set({public_jwk(small, "small", "RS256"), encryption, other_curve, public_jwk(rsa, "good", "RS256"),
                         nlohmann::json{{"kty", "oct"}, {"k", "c2VjcmV0"}}});
    ASSERT_EQ(keys.keys.size(), 1u);
    EXPECT_EQ(keys.keys[0].kid, "good");
    EXPECT_FALSE(parse_jwks("{}"));
    EXPECT_FALSE(parse_jwks("not json"));
}

TEST(IdToken, StandardClaimChecks) {
    Key key = make_key("RS256");
    IdTokenVerifier verifier{issuer, client_id, key_set({public_jwk(key, "k1", "RS256")})};
    // Accepts every nonce, so the outcome of each case rests on the other checks. A nonce that is
    // not text is refused all the same.
    auto accept_any = [](const std::optional<std::string>&) { return true; };
    struct Case {
        const char* what;
        nlohmann::json changes;  // merged into the good claims; null removes a claim
        bool valid;
    };
    // Every audience entry must be this client: a second, foreign one fails even when azp names
    // us, while our own id twice passes. Start and issue times get a leeway, so 50 seconds ahead
    // passes and 120 for nbf does not; expiry gets none, as -5 shows. The huge expiries guard the
    // time arithmetic: 9,300,000,000 seconds in nanoseconds exceed a signed 64-bit number. 1e12 is
    // stored as floating point and is refused although its value is whole.
    const Case cases[] = {
        {"good", nlohmann::json::object(), true},
        {"other issuer", {{"iss", issuer + "/"}}, false},
        {"no issuer", {{"iss", nullptr}}, false},
        {"other audience", {{"aud", "someone-else"}}, false},
        {"audience list with us", {{"aud", {client_id}}}, true},
        {"several audiences, no azp", {{"aud", {client_id, "other"}}}, false},
        {"several audiences, azp us", {{"aud", {client_id, "other"}}, {"azp", client_id}}, false},
        {"our audience twice, azp us", {{"aud", {client_id, client_id}}, {"azp", client_id}}, true},
        {"empty audience list", {{"aud", nlohmann::json::array()}}, false},
        {"azp us", {{"azp", client_id}}, true},
        {"azp someone else", {{"azp", "other"}}, false},
        {"expired", {{"exp", in_seconds(-5)}}, false},
        {"expiring in 2264", {{"exp", 9'300'000'000}}, true},
        {"expiring in 5138", {{"exp", 100'000'000'000}}, true},
        {"expiry past what 64 bits hold", {{"exp", std::numeric_limits<std::uint64_t>::max()}}, true},
        {"expiry as a fraction", {{"exp", 1e12}}, false},
        {"valid from now", {{"nbf", in_seconds(0)}}, true},
        {"valid from within the leeway", {{"nbf", in_seconds(50)}}, true},
        {"valid only from later", {{"nbf", in_seconds(120)}}, false},
        {"not-before as text", {{"nbf", "0"}}, false},
        {"issued within the leeway", {{"iat", in_seconds(50)}}, true},
        {"issued far in the future", {{"iat", in_seconds(600)}}, false},
        {"issued long ago", {{"iat", in_seconds(-86400)}}, true},
        {"issue time as text", {{"iat", "0"}}, false},
        {"no expiry", {{"exp", nullptr}}, false},
        {"expiry as text", {{"exp", std::to_string(in_seconds(300))}}, false},
        {"no subject", {{"sub", nullptr}}, false},
        {"empty subject", {{"sub", ""}}, false},
        {"nonce not text", {{"nonce", 5}}, false},
    };
    for (const Case& c : cases) {
        nlohmann::json claims = good_claims();
        claims.merge_patch(c.changes);
        auto token = parse_jwt(sign_token(key, {{"alg", "RS256"}, {"kid", "k1"}}, claims, "RS256"));
        auto verified = verify_id_token(*token, verifier, accept_any, std::chrono::system_clock::now());
        EXPECT_EQ(verified.has_value(), c.valid) << c.what;
    }
}

TEST(IdToken, CallerDecidesOnTheNonce) {
    Key key = make_key("ES256");
    IdTokenVerifier verifier{issuer, client_id, key_set({public_jwk(key, "k1", "ES256")})};
    nlohmann::json claims = good_claims();
    auto token = parse_jwt(sign_token(key, {{"alg", "ES256"}, {"kid", "k1"}}, claims, "ES256"));
    // Proves that the callback ran and which nonce it saw, so the first refusal comes from its
    // answer and not from an earlier check.
    std::optional<std::string> seen;
    auto remember = [&](const std::optional<std::string>& nonce) {
        seen = nonce;
        return nonce == "expected";
    };
    EXPECT_FALSE(verify_id_token(*token, verifier, remember, std::chrono::system_clock::now()));
    EXPECT_EQ(seen, "n");
    claims["nonce"] = "expected";
    auto matching = parse_jwt(sign_token(key, {{"alg", "ES256"}, {"kid", "k1"}}, claims, "ES256"));
    EXPECT_TRUE(verify_id_token(*matching, verifier, remember, std::chrono::system_clock::now()));
}

TEST(IdToken, AccessTokenHashIsTheLeftHalfOfTheDigest) {
    // A default-constructed key is enough, since RS256 and ES256 both name SHA-256. Half of that
    // digest is 16 bytes, hence 22 characters, and both calls give the same text.
    Jwk key;
    // Checked with Python's hashlib.
    EXPECT_EQ(access_token_hash("jHvGVlUNLT8KlZnR0vpDiStmEhQ", Algorithm::rs256, key), "UpP68qcot3-cqW23e_Sf5A");
    EXPECT_EQ(access_token_hash("jHvGVlUNLT8KlZnR0vpDiStmEhQ", Algorithm::es256, key), "UpP68qcot3-cqW23e_Sf5A");
}

TEST(IdToken, SecretsCompareThroughTheirDigests) {
    // Equality stays exact: a change of case or one trailing space makes two texts differ.
    EXPECT_TRUE(same_by_digest("state", "state"));
    EXPECT_FALSE(same_by_digest("state", "State"));
    EXPECT_FALSE(same_by_digest("state", "state "));
    EXPECT_FALSE(same_by_digest("", "x"));
}

}  // namespace
}  // namespace oidc
