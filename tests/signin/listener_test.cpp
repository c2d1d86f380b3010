// Driven over POSIX sockets; the Windows cases are in listener_win_test.cpp.
#ifndef _WIN32
// The loopback listener of a browser sign-in, driven over raw sockets while the call waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include "peer_fixture.h"

namespace accounts {
namespace {

using namespace signin_testing;
using namespace std::chrono_literals;

// Sign-in blocks until its callback arrives, so start() runs it on a second thread while the test
// thread plays the browser. Tests keep the returned future in a local variable, which is destroyed
// before the fixture; the running call uses the fixture's strings, settings and flag, so they must
// outlive it.
class SignInListener : public ::testing::Test {
protected:
    void SetUp() override {
        auto peer = testing_support::NodePeer::start("identity_provider/fake_provider.mjs");
        ASSERT_TRUE(peer) << peer.error();
        fake = std::move(*peer);
        // The browser choice and its folder go into the process environment before a sign-in
        // begins, because a child process gets the environment as it stands when it is started.
        use_browser(source_dir() + "/tests/signin/browsers/record-address.sh");
        ::setenv("QUILLMERE_TEST_BROWSER_DIR", browser_dir.path.c_str(), 1);
        port = free_port();
        listen = "127.0.0.1:" + std::to_string(port);
        redirect = "http://" + listen + "/callback";
        settings.provider.issuer = fake.issuer();
    }

    std::future<std::expected<SignInSession, std::string>> start(bool register_page = false) {
        // The async policy matters: a deferred call would not run until get(), and sent_state()
        // would wait for an address nobody writes. The future's destructor also waits for the call
        // to end, so a test that leaves early still blocks until the sign-in finishes.
        return std::async(std::launch::async, [this, register_page] {
            return sign_in_with_browser("quillmere-launcher", listen, redirect, register_page, shutdown, settings);
        });
    }

    // The state the sign-in sent, read from the address the stand-in browser was given. The fake
    // provider is told the nonce, which it would otherwise learn from the browser's visit.
    std::string sent_state() {
        // The file doubles as a start signal: the port is bound before the browser opens, so once
        // the address exists a client can connect. If it does not appear within 30 seconds the
        // result is an empty string, which callers should check before building a callback from
        // it.
        auto address = wait_for_file(browser_dir.path / "address");
        if (!address) return "";
        // The nonce has to reach the provider before the callback is sent, since the code exchange
        // that follows returns an identity tied to it.
        post_json(origin(fake.issuer()) + "/__fake/mode",
                  nlohmann::json{{"mode", "ok"}, {"nonce", query_value(*address, "nonce")}}.dump());
        return query_value(*address, "state");
    }

    platform::Socket connect_to_listener() {
        platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(socket.native(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A listener that never answers makes the read fail after 10 seconds, so the test reports
        // a wrong answer instead of hanging.
        timeval limit{10, 0};
        ::setsockopt(socket.native(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return socket;
    }

    static std::string read_answer(platform::Socket& socket) {
        std::string answer;
        char buffer[1024];
        // Reads until the peer closes or a read fails, and returns whatever arrived by then. A
        // timeout or reset is not reported separately; it shows as a short or empty answer in the
        // caller's comparison.
        while (true) {
            auto got = platform::receive(socket, std::span(buffer, sizeof buffer));
            if (!got || *got == 0) return answer;
            answer.append(buffer, *got);
        }
    }

    std::string exchange(const std::string& request) {
        platform::Socket socket = connect_to_listener();
        EXPECT_TRUE(platform::send_all(socket, request));
        return read_answer(socket);
    }

    testing_support::NodePeer fake;
    TemporaryFolder browser_dir;
    unsigned short port = 0;
    std::string listen;
    std::string redirect;
    SignInSettings settings;
    // Atomic because the test thread sets it while the sign-in thread reads it.
    std::atomic<bool> shutdown{false};
};

TEST_F(SignInListener, BusyPortFailsAtOnceWithoutOpeningTheBrowser) {
    // Holding this listener to the end of the test keeps the port taken during the sign-in call.
    auto other = platform::bind_loopback_listener(listen);
    ASSERT_TRUE(other);
    auto result = sign_in_with_browser("quillmere-launcher", listen, redirect, false, shutdown, settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign-in callback port is busy. Finish the other login first.");
    EXPECT_FALSE(std::filesystem::exists(browser_dir.path / "address"));
}

TEST_F(SignInListener, SilentConnectionGetsTheFailureAnswerAndTheWaitGoesOn) {
    auto result = start();
    std::string state = sent_state();
    ASSERT_FALSE(state.empty());

    platform::Socket silent = connect_to_listener();
    auto before = std::chrono::steady_clock::now();
    std::string answer = read_answer(silent);
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(answer, callback_failure_response);
    // The lower bound shows that the listener really waited for data before giving up, and the
    // upper one that a silent peer is dropped long before the sign-in itself ends.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 5s);

    EXPECT_EQ(exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"), callback_failure_response);
    // Two failed connections came first, so success here shows that neither the silent peer nor
    // the unrelated path used up the sign-in.
    EXPECT_EQ(exchange("GET /callback?code=fake-code&state=" + state + " HTTP/1.1\r\n\r\n"), callback_success_response);
    auto session = result.get();
    ASSERT_TRUE(session) << session.error();
}

TEST_F(SignInListener, RequestSplitOverSeveralWritesIsReadToItsHeaderEnd) {
    auto result = start();
    std::string state = sent_state();
    platform::Socket socket = connect_to_listener();
    // The cuts fall inside the code value, after the request line's start and between the two line
    // ends that close the header. The third piece ends in one CRLF and the fourth adds the second,
    // so the request is complete only with the last write. The pauses make it likely that the
    // pieces arrive in separate reads.
    for (std::string piece : {std::string("GET /callback?code=fake-co"), "de&state=" + state,
                              std::string(" HTTP/1.1\r\nHost: 127.0.0.1\r\n"), std::string("\r\n")}) {
        ASSERT_TRUE(platform::send_all(socket, piece));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(read_answer(socket), callback_success_response);
    auto session = result.get();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->login->record.subject, "fake-subject");
}

TEST_F(SignInListener, TricklingPeerCannotHoldTheSignIn) {
    auto result = start();
    std::string state = sent_state();
    platform::Socket slow = connect_to_listener();
    auto before = std::chrono::steady_clock::now();
    std::string request = "GET /callback?code=fake-code&state=" + state + " HTTP/1.1\r\n\r\n";
    std::string answer;
    // With a 22-character state the request is 70 bytes, so at 300 ms a byte it would take about
    // 21 seconds. Each gap is shorter than the 400 ms a silent peer is given at least, so a limit
    // restarted by each byte would not fire; the total time has to be bounded.
    for (char byte : request) {
        // Stops once the listener has answered, so the answer is not lost to a reset.
        pollfd answered{static_cast<int>(slow.native()), POLLIN, 0};
        // A zero timeout makes poll a mere check. The 6 second limit ends the loop if no answer
        // comes, leaving the assertions below to fail.
        if (::poll(&answered, 1, 0) > 0 || std::chrono::steady_clock::now() - before > 6s) break;
        ASSERT_TRUE(platform::send_all(slow, std::string_view(&byte, 1)));
        std::this_thread::sleep_for(300ms);
    }
    answer = read_answer(slow);
    EXPECT_EQ(answer, callback_failure_response);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
    // The same request sent whole on a new connection is accepted, so the abandoned attempt did
    // not spend the state.
    EXPECT_EQ(exchange(request), callback_success_response);
    EXPECT_TRUE(result.get());
}

TEST_F(SignInListener, OversizedRequestIsRefused) {
    auto result = start();
    std::string state = sent_state();
    // The path, code and state are all valid, which leaves the 9000 bytes of padding as the reason
    // for the refusal.
    std::string huge = "GET /callback?code=fake-code&state=" + state + " HTTP/1.1\r\nX-Padding: " + std::string(9000, 'p');
    EXPECT_EQ(exchange(huge + "\r\n\r\n"), callback_failure_response);
    shutdown = true;
    // This message, rather than an earlier failure, shows that the sign-in was still waiting after
    // it refused the request.
    EXPECT_EQ(result.get().error(), "Sign-in cancelled");
}

TEST_F(SignInListener, ShutdownDuringTheWaitCancelsPromptly) {
    auto result = start();
    ASSERT_FALSE(sent_state().empty());
    // Gives the sign-in time to settle into its wait, so the flag is tested there and not during
    // start-up.
    std::this_thread::sleep_for(100ms);
    auto before = std::chrono::steady_clock::now();
    shutdown = true;
    auto outcome = result.get();
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Sign-in cancelled");
    // One pause of 10 ms is the design; the bound is generous for a loaded machine.
    EXPECT_LT(took, 1s);
}

TEST_F(SignInListener, ShutdownBeforeTheBrowserOpensCancels) {
    shutdown = true;
    // Can run on the test's own thread, since the flag is already set and no callback is needed
    // for the call to return.
    auto outcome = sign_in_with_browser("quillmere-launcher", listen, redirect, false, shutdown, settings);
    EXPECT_EQ(outcome.error(), "Sign-in cancelled");
    EXPECT_FALSE(std::filesystem::exists(browser_dir.path / "address"));
}

TEST_F(SignInListener, InvalidRequestsDoNotExtendTheWait) {
    // Must be set before start(), because the other thread reads the settings without a lock.
    settings.wait = 1500ms;
    // Taken before the call starts, so the measured time covers the full wait and cannot come out
    // below 1500 ms.
    auto before = std::chrono::steady_clock::now();
    auto result = start();
    ASSERT_FALSE(sent_state().empty());
    EXPECT_EQ(exchange("GET /callback?code=x&state=forged HTTP/1.1\r\n\r\n"), callback_failure_response);
    auto outcome = result.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Sign-in timed out. Please try again.");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1500ms);
}

TEST_F(SignInListener, BrowserGetsNoDescriptorOfTheLauncher) {
    auto result = start();
    ASSERT_FALSE(sent_state().empty());
    auto descriptors = wait_for_file(browser_dir.path / "descriptors");
    // The sign-in is stopped and collected before the first assertion, so a failed one does not
    // leave the future's destructor waiting for the whole sign-in limit.
    shutdown = true;
    (void)result.get();
    ASSERT_TRUE(descriptors);
    EXPECT_EQ(descriptors->find("socket:"), std::string::npos) << *descriptors;
    std::istringstream lines(*descriptors);
    for (std::string line; std::getline(lines, line);) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // Takes the word just before the arrow: "... 00:00 10 -> /dev/null" gives "10", and the
        // target starts four characters after the arrow's leading blank. In a line with no earlier
        // blank, rfind returns npos, whose sum with 1 wraps to 0, so "10 -> /dev/null" also gives
        // "10".
        std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        std::string target = line.substr(arrow + 4);
        // Beyond the standard streams only the null device and the shell's own handle on its script.
        bool harmless = fd == "0" || fd == "1" || fd == "2" || target == "/dev/null" ||
                        target.find("record-address.sh") != std::string::npos;
        EXPECT_TRUE(harmless) << line;
    }
}

TEST_F(SignInListener, RegistrationOpensTheRegistrationPageWithTheSameQuery) {
    auto result = start(true);
    auto address = wait_for_file(browser_dir.path / "address");
    shutdown = true;
    (void)result.get();
    ASSERT_TRUE(address);
    // One substring holds both leading parameters, so their order is checked along with the
    // registration path.
    EXPECT_NE(address->find("/protocol/openid-connect/registrations?response_type=code&client_id=quillmere-launcher&"),
              std::string::npos)
        << *address;
}

TEST_F(SignInListener, AuthorizationRequestCarriesTheCodeFlowParameters) {
    auto result = start();
    auto address = wait_for_file(browser_dir.path / "address");
    shutdown = true;
    (void)result.get();
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->starts_with(fake.issuer() + "/protocol/openid-connect/auth?")) << *address;
    EXPECT_EQ(query_value(*address, "response_type"), "code");
    EXPECT_EQ(query_value(*address, "client_id"), "quillmere-launcher");
    EXPECT_EQ(query_value(*address, "redirect_uri"), redirect);
    EXPECT_EQ(query_value(*address, "scope"), "openid profile offline_access");
    EXPECT_EQ(query_value(*address, "prompt"), "login");
    EXPECT_EQ(query_value(*address, "code_challenge_method"), "S256");
    // An S256 challenge is a 32-byte hash in unpadded base64url: 256 bits at 6 per character round
    // up to 43. By the same sum, 22 characters hold 16 bytes.
    EXPECT_EQ(query_value(*address, "code_challenge").size(), 43u);
    EXPECT_EQ(query_value(*address, "state").size(), 22u);
    EXPECT_EQ(query_value(*address, "nonce").size(), 22u);
    EXPECT_NE(query_value(*address, "state"), query_value(*address, "nonce"));
}

TEST_F(SignInListener, UnexpectedAuthorizationPathFailsRegistrationBeforeTheBrowser) {
    post_json(origin(fake.issuer()) + "/__fake/mode", R"({"mode":"authorize_path"})");
    auto outcome = sign_in_with_browser("quillmere-launcher", listen, redirect, true, shutdown, settings);
    EXPECT_EQ(outcome.error(), "Unexpected Keycloak authorization endpoint");
    EXPECT_FALSE(std::filesystem::exists(browser_dir.path / "address"));
}

TEST_F(SignInListener, BrowserThatCannotOpenFailsTheSignIn) {
    // Replaces the script chosen in SetUp with a program that exits with a failure status, so the
    // sign-in must report the launch instead of waiting for a callback.
    use_browser("/bin/false");
    auto outcome = sign_in_with_browser("quillmere-launcher", listen, redirect, false, shutdown, settings);
    EXPECT_EQ(outcome.error(), "Could not open sign-in");
}

}  // namespace
}  // namespace accounts
#endif
