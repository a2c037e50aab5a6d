/*
 * Drives the HTTP client against loopback servers and checks both what the caller receives and
 * what reached the peer. Most tests register routes on a FakeHttpServer, call send or
 * send_streaming, then compare the answer and, where it matters, the requests the server recorded.
 * A status such as 404 or 500 is still an answer, while a failure carries a French text and an
 * ErrorKind, with token values masked. Failures that loopback cannot produce are handed straight
 * to transport_failure_text. The TLS test starts a real openssl server as a child process.
 */
#include "base/http/client.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below hands the environment on to
// openssl.
extern char** environ;

namespace tolvaranix::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::HttpReply;
using testing::HttpRequest;

// A port nobody listens on: bound, read back, closed.
std::uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, which makes the kernel pick a free one at bind; getsockname then
    // reads back its choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void wait_until_received(const FakeHttpServer& server, std::string_view path) {
    // Gives up silently after about ten seconds (2000 rounds of 5 ms), so a request that did not
    // arrive cannot block the calling thread for good.
    for (int i = 0; i < 2000 && server.count(path) == 0; ++i) std::this_thread::sleep_for(5ms);
}

// An answer as a reader of the stream gets it: its headers first, then its body.
struct Streamed {
    long status = 0;
    std::vector<Header> headers;
    std::string body;
};

Result<Streamed> stream(const Request& request) {
    // The callbacks fill this object by reference, which works because send_streaming returns only
    // once the exchange is over.
    Streamed out;
    auto res = send_streaming(
        request,
        [&](long status, const std::vector<Header>& headers) {
            // Status and headers are assigned while body bytes are appended: the headers come as
            // one complete list, the body in pieces.
            out.status = status;
            out.headers = headers;
        },
        [&](long, std::string_view bytes) {
            out.body += bytes;
            // True asks for more; false would end the request as interrupted.
            return true;
        });
    if (!res) return fail(res.error());
    return out;
}

// The first value of that header, its name compared without case.
std::optional<std::string> value_of(const std::vector<Header>& headers, std::string_view name) {
    // The parameters are unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can have.
    const auto same = [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); };
    for (const Header& h : headers)
        if (std::ranges::equal(h.name, name, same)) return h.value;
    return std::nullopt;
}

TEST(HttpClient, GetAnswersStatusHeadersAndBodyAndSendsOurHeaders) {
    FakeHttpServer server;
    server.route("GET", "/hello", [](const HttpRequest&) {
        HttpReply r = HttpReply::json(R"({"a":1})");
        // The blanks around the value must not reach the caller, who is expected to see just abc.
        r.headers.emplace_back("X-Trace", "  abc ");
        return r;
    });
    Request req = get(server.url() + "/hello?x=1");
    req.headers.push_back({"Authorization", "Bearer k"});
    auto res = send(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->ok());
    EXPECT_EQ(res->body, R"({"a":1})");
    auto streamed = stream(req);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(streamed->body, R"({"a":1})");
    EXPECT_EQ(value_of(streamed->headers, "content-type"), "application/json");
    EXPECT_EQ(value_of(streamed->headers, "x-trace"), "abc");
    EXPECT_FALSE(value_of(streamed->headers, "missing").has_value());

    // The same Request went out twice, once through send and once through stream, hence two
    // entries in that order.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    // A request must not announce "Expect: 100-continue", which would have it wait for the
    // server's go-ahead.
    EXPECT_EQ(seen[0].header("expect"), "");
}

TEST(HttpClient, BodiesGoOutWithPostAndOtherMethods) {
    FakeHttpServer server;
    server.route("*", "/echo", [](const HttpRequest& r) { return HttpReply::text(201, r.method + ":" + r.body); });
    const std::string big(200'000, 'x');  // large enough that curl would otherwise wait for "100 Continue"
    // The route echoes method and body, so a lost body, or a method changed because a body is
    // present or empty, shows in the answer. The second row needs a POST with an empty body to
    // remain a POST.
    struct Case {
        Request request;
        std::string answer;
    } cases[] = {
        {post(server.url() + "/echo", R"({"k":"v"})", {{"Content-Type", "application/json"}}), R"(POST:{"k":"v"})"},
        {post(server.url() + "/echo", ""), "POST:"},
        {post(server.url() + "/echo", big), "POST:" + big},
        {Request{.method = "DELETE", .url = server.url() + "/echo", .body = R"({"name":"m"})"}, R"(DELETE:{"name":"m"})"},
    };
    for (const auto& c : cases) {
        auto res = send(c.request);
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->body, c.answer);
    }
    // The requests are recorded in the order sent, so the first entry is the JSON post, the one
    // case with a header of its own.
    EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
    FakeHttpServer server;
    server.route("GET", "/boom", [](const HttpRequest&) { return HttpReply::text(500, "panne"); });
    // No route is registered for /nowhere, so its 404 comes from the fake server itself.
    for (const char* path : {"/boom", "/nowhere"}) {
        auto res = send(get(server.url() + path));
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_FALSE(res->ok());
    }
    EXPECT_EQ(send(get(server.url() + "/boom"))->body, "panne");
    EXPECT_EQ(send(get(server.url() + "/nowhere"))->status, 404);
}

// An error body is read up to the limit and no further: the peer's long
// answer is left unread, the answer is still an answer.
TEST(HttpClient, AnErrorBodyStopsAtItsLimit) {
    FakeHttpServer server;
    const std::string huge(32u << 20, 'e');
    server.route("GET", "/huge", [&](const HttpRequest&) { return HttpReply::text(500, huge); });
    server.route("GET", "/short", [](const HttpRequest&) { return HttpReply::text(404, "absent"); });
    server.route("GET", "/fine", [](const HttpRequest&) { return HttpReply::text(200, std::string(5000, 'o')); });
    struct Case {
        const char* path;
        long status;
        std::size_t size;
        bool cut;
    };
    // The limit of 1000 cuts the long error body and leaves the 6 bytes of "absent" whole. It does
    // not touch the 5000 bytes of a successful answer, which stay above it.
    const Case cases[] = {{"/huge", 500, 1000, true}, {"/short", 404, 6, false}, {"/fine", 200, 5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Request request = get(server.url() + c.path);
        request.error_body_limit = 1000;
        auto res = send(request);
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body.size(), c.size);
        EXPECT_EQ(res->body_cut, c.cut);
    }
    // What the peer got rid of is bounded by the socket buffers, not the body.
    EXPECT_LT(server.bytes_sent(), huge.size() / 4);
}

TEST(HttpClient, FailuresAreFrenchTextsNamingTheRequest) {
    FakeHttpServer server;
    server.route("GET", "/slow", [](const HttpRequest&) {
        HttpReply r = HttpReply::text(200, "late");
        // Far longer than both time limits used below, so the client's own limit is what ends the
        // request.
        r.delay = 30s;
        return r;
    });
    server.route("GET", "/drop", [](const HttpRequest&) {
        HttpReply r;
        r.drop = true;
        return r;
    });
    server.route("GET", "/cut", [](const HttpRequest&) {
        HttpReply r = HttpReply::text(200, std::string(1000, 'a'));
        // The server stops early although 1000 body bytes were announced, so the client can tell
        // the answer is incomplete.
        r.cut_after = 120;
        return r;
    });
    server.route("GET", "/loop", [&](const HttpRequest&) {
        // The address redirects to itself, so following it can end only at the client's limit of
        // five.
        HttpReply r = HttpReply::text(302, "");
        r.headers.emplace_back("Location", "/loop");
        return r;
    });
    const std::string closed = "http://127.0.0.1:" + std::to_string(unused_port()) + "/x";

    // The .invalid domain is reserved and does not resolve, so the lookup fails without depending
    // on a real host.
    const std::string unresolvable = "https://nonexistent.invalid/functions/v1/host-pairing";
    struct Case {
        Request request;
        std::string text;
        // Rows that name no kind expect general: host not found, incomplete answers, too many
        // redirects and refused schemes. The two /slow rows also fix how a limit is printed: 150
        // ms stays in milliseconds, 1500 ms becomes 1,5 s with a French decimal comma.
        ErrorKind kind = ErrorKind::general;  // what callers tell a time-out or a refused connection by
    } cases[] = {
        {Request{.url = server.url() + "/slow", .timeout = 150ms},
         "Délai d'attente dépassé : GET " + server.url() + "/slow (pas de réponse complète en 150 ms)",
         ErrorKind::timed_out},
        {Request{.url = server.url() + "/slow", .timeout = 1500ms},
         "Délai d'attente dépassé : GET " + server.url() + "/slow (pas de réponse complète en 1,5 s)",
         ErrorKind::timed_out},
        {Request{.url = closed},
         "Connexion impossible : GET " + closed + " (connexion refusée : aucun service n'écoute à cette adresse)",
         ErrorKind::unreachable},
        {Request{.method = "POST", .url = unresolvable},
         "Hôte introuvable : POST " + unresolvable +
             " (aucune adresse pour « nonexistent.invalid » : vérifiez l'adresse et la connexion réseau)"},
        {Request{.url = server.url() + "/drop"},
         "Réponse incomplète : GET " + server.url() + "/drop (le serveur a fermé la connexion sans répondre)"},
        {Request{.url = server.url() + "/cut"},
         "Réponse incomplète : GET " + server.url() + "/cut (la réponse s'arrête avant sa fin annoncée)"},
        {Request{.url = server.url() + "/loop", .follow_redirects = true},
         "Trop de redirections : GET " + server.url() + "/loop (plus de 5 renvois)"},
        {Request{.url = "ftp://127.0.0.1/file"},
         "Adresse invalide : GET ftp://127.0.0.1/file (seules les adresses http et https sont acceptées)"},
        {Request{.url = "file:///etc/passwd"},
         "Adresse invalide : GET file:///etc/passwd (seules les adresses http et https sont acceptées)"},
    };
    for (const auto& c : cases) {
        auto res = send(c.request);
        ASSERT_FALSE(res.has_value()) << c.request.url;
        EXPECT_EQ(res.error(), c.text);
        // The kind is checked apart from the text, because a caller that branches on it would not
        // notice a wrong one from the wording.
        EXPECT_EQ(res.error().kind(), c.kind) << c.text;
        // Never the transport's own English.
        for (const char* english : {"Could not", "Couldn't", "Failed", "timed out", "refused", "Empty reply", "Timeout"})
            EXPECT_EQ(res.error().find(english), std::string::npos) << res.error();
    }

    // A status outside 200 to 299 is an answer; a caller that takes it as a
    // failure words it so.
    server.route("GET", "/boom", [](const HttpRequest&) { return HttpReply::text(500, "boum"); });
    // send returns the 500 as an answer, so the failure text has to be built separately from the
    // request and the status.
    const Request boom = get(server.url() + "/boom");
    auto answered = send(boom);
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(status_failure_text(boom, answered->status),
              "Réponse HTTP 500 (erreur interne du serveur) : GET " + server.url() + "/boom");
    // The rows go beyond the common codes: 418, 599 and 304 must get a text too, and so must 99,
    // which lies below the range of HTTP status codes.
    struct Status {
        long status;
        std::string_view text;
    } statuses[] = {{404, "introuvable"}, {401, "authentification requise"}, {503, "service indisponible"},
                    {418, "requête refusée"}, {599, "erreur du serveur"}, {304, "redirection non suivie"},
                    {99, "réponse inattendue"}};
    for (const auto& st : statuses) EXPECT_EQ(status_text_fr(st.status), st.text) << st.status;
    // Nothing is sent here: the text is built from the request alone, and the token in its query
    // must still be masked.
    EXPECT_EQ(status_failure_text(get("https://h.example/x?token=abc"), 403),
              "Réponse HTTP 403 (accès refusé) : GET https://h.example/x?token=***");
}

// Failures loopback cannot make: every connection that could not be made is
// unreachable, whatever the system said; a host not found or a connect limit
// that ran out is not.
TEST(HttpClient, AConnectionThatCannotBeMadeIsUnreachable) {
    // This address is not contacted. The request just supplies the method, the URL and the limits,
    // and the 300 s in the last row is one that was not set here.
    const Request r = get("http://10.9.8.7:11434/api/tags");
    const std::string target = "GET http://10.9.8.7:11434/api/tags";
    // The first three rows share the same opening words and kind; errno changes only the reason in
    // brackets. In the last row connected = false selects the wording for a connection not made in
    // time, while the kind stays timed_out.
    struct Case {
        TransportFailure failure;
        std::string text;
        ErrorKind kind;
    } cases[] = {
        {{.code = CURLE_COULDNT_CONNECT, .os_errno = ENETUNREACH},
         "Connexion impossible : " + target + " (réseau injoignable)", ErrorKind::unreachable},
        {{.code = CURLE_COULDNT_CONNECT, .os_errno = EHOSTUNREACH},
         "Connexion impossible : " + target + " (hôte injoignable)", ErrorKind::unreachable},
        {{.code = CURLE_COULDNT_CONNECT, .os_errno = ETIMEDOUT},
         "Connexion impossible : " + target + " (le serveur ne répond pas)", ErrorKind::unreachable},
        {{.code = CURLE_COULDNT_RESOLVE_HOST},
         "Hôte introuvable : " + target +
             " (aucune adresse pour « 10.9.8.7 » : vérifiez l'adresse et la connexion réseau)",
         ErrorKind::general},
        {{.code = CURLE_OPERATION_TIMEDOUT, .connected = false},
         "Délai d'attente dépassé : " + target + " (connexion non établie en 300 s)", ErrorKind::timed_out},
    };
    for (const auto& c : cases) {
        const Error e = transport_failure_text(r, c.failure);
        EXPECT_EQ(e, c.text);
        EXPECT_EQ(e.kind(), c.kind) << c.text;
    }
}

TEST(HttpClient, TokenValuesNeverReachAnErrorText) {
    const std::string base = "http://127.0.0.1:" + std::to_string(unused_port());
    // The token stands last, between two other parameters, and before a fragment, so the masking
    // has to find where the value ends in each place. The closed port makes the requests fail at
    // once.
    for (const std::string query : {"?token=s3cr3t", "?a=1&token=s3cr3t&b=2", "?token=s3cr3t#frag"}) {
        auto res = send(get(base + "/relay" + query));
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().find("s3cr3t"), std::string::npos) << res.error();
        // The value is replaced, not cut out, so a reader of the error can still see that a token
        // was given.
        EXPECT_NE(res.error().find("token=***"), std::string::npos) << res.error();
    }

    // A value is masked when the name is exactly token and follows ? or &, so mytoken, token_type
    // and a bare "token=abc" stay as they are. It ends at &, a space or a closing bracket, which
    // lets addresses inside a sentence be masked too. An empty value gets no stars.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"wss://r.example/ws?token=abc", "wss://r.example/ws?token=***"},
        {"x?a=1&token=abc&b=2", "x?a=1&token=***&b=2"},
        {"« https://h/p?token=abc » et https://h/q?token=def)", "« https://h/p?token=*** » et https://h/q?token=***)"},
        {"x?token=", "x?token="},
        {"x?mytoken=abc&token_type=a", "x?mytoken=abc&token_type=a"},
        {"plain token=abc", "plain token=abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_token(c.in), c.out) << c.in;
}

TEST(HttpClient, HeadersThatCouldSmuggleLinesAreRefusedBeforeSending) {
    FakeHttpServer server;
    Request bad_value = get(server.url() + "/x");
    // The line break would end this header and start a second one, X-Injected, that the caller did
    // not ask for.
    bad_value.headers.push_back({"X-A", "v\r\nX-Injected: 1"});
    Request bad_name = get(server.url() + "/x");
    // A space is not allowed in a header name.
    bad_name.headers.push_back({"X A", "v"});
    Request bad_method = get(server.url() + "/x");
    // A method containing a target, a version and a line break would end the request line early
    // and replace the real path.
    bad_method.method = "GET /y HTTP/1.1\r\n";
    EXPECT_EQ(send(bad_value).error(), "Valeur d'en-tête HTTP invalide : X-A");
    EXPECT_EQ(send(bad_name).error(), "En-tête HTTP invalide : X A");
    EXPECT_TRUE(send(bad_method).error().starts_with("Méthode HTTP invalide : "));
    // No request was recorded, so the refusals come before anything is sent, not from the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CancelFlagAbandonsARunningOrUnstartedRequest) {
    FakeHttpServer server;
    server.route("GET", "/slow", [](const HttpRequest&) {
        HttpReply r = HttpReply::text(200, "late");
        r.delay = 60s;
        return r;
    });
    std::atomic<bool> cancel{false};
    Request req = get(server.url() + "/slow?token=t0k");
    // The request keeps a pointer to the flag, so the flag has to outlive each send that uses it.
    req.cancel = &cancel;
    // Waiting until the server has received the request makes the cancel hit a running exchange.
    // Set too early, the flag would test the unstarted case instead.
    std::thread canceller([&] {
        wait_until_received(server, "/slow");
        cancel = true;
    });
    auto res = send(req);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), "Requête annulée : GET " + server.url() + "/slow?token=***");

    // Already set: nothing is sent at all.
    auto again = send(req);
    ASSERT_FALSE(again.has_value());
    // The count is still 1 from the first send, so the second one stopped before reaching the
    // server.
    EXPECT_EQ(server.count("/slow"), 1u);
}

TEST(HttpClient, StreamingHandsOverChunksInOrderWithTheStatus) {
    FakeHttpServer server;
    server.route("POST", "/stream", [](const HttpRequest&) {
        HttpReply r;
        r.status = 200;
        // The second JSON line is split over two chunks on purpose: the callback receives bytes as
        // they come, not whole lines.
        r.chunks = {"{\"a\":1}\n", "{\"b\":", "2}\n", "{\"done\":true}\n"};
        r.chunk_delay = 5ms;
        return r;
    });
    server.route("GET", "/missing", [](const HttpRequest&) { return HttpReply::text(404, "absent"); });

    std::string got;
    std::vector<long> statuses;
    // How the bytes are grouped into calls is left open, so the test compares the joined text and
    // requires the status on each call.
    auto res = send_streaming(post(server.url() + "/stream", "{}"), [&](long status, std::string_view bytes) {
        statuses.push_back(status);
        got.append(bytes);
        return true;
    });
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->status, 200);
    // Streamed bytes go to the callback alone; the returned answer carries the status and an empty
    // body.
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(got, "{\"a\":1}\n{\"b\":2}\n{\"done\":true}\n");
    for (long s : statuses) EXPECT_EQ(s, 200);

    std::string error_body;
    // An error status does not change the route of the body: the bytes of a 404 also go to the
    // callback.
    auto missing = send_streaming(get(server.url() + "/missing"), [&](long status, std::string_view bytes) {
        EXPECT_EQ(status, 404);
        error_body.append(bytes);
        return true;
    });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(error_body, "absent");

    int calls = 0;
    auto stopped = send_streaming(post(server.url() + "/stream", "{}"), [&](long, std::string_view) {
        ++calls;
        // False on the first piece ends the request. The pieces that follow must not be delivered,
        // hence exactly one call.
        return false;
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Requête interrompue : POST " + server.url() + "/stream");
    EXPECT_EQ(calls, 1);

    // An exception must not travel through libcurl's C code, so it has to come back as the same
    // kind of failure as a callback that returns false.
    auto thrown = send_streaming(post(server.url() + "/stream", "{}"),
                                 [&](long, std::string_view) -> bool { throw std::runtime_error("x"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_TRUE(thrown.error().starts_with("Requête interrompue : "));
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
    FakeHttpServer server;
    server.route("GET", "/old", [](const HttpRequest&) {
        HttpReply r = HttpReply::text(302, "moved");
        r.headers.emplace_back("Location", "/new");
        return r;
    });
    server.route("GET", "/new", [](const HttpRequest&) { return HttpReply::text(200, "here"); });

    auto plain = send(get(server.url() + "/old"));
    ASSERT_TRUE(plain.has_value());
    // Without follow_redirects the 302 is handed over as it is, with its own body and its Location
    // header.
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->body, "moved");
    auto plain_streamed = stream(get(server.url() + "/old"));
    ASSERT_TRUE(plain_streamed.has_value());
    EXPECT_EQ(plain_streamed->status, 302);
    EXPECT_EQ(value_of(plain_streamed->headers, "location"), "/new");

    Request follow = get(server.url() + "/old");
    follow.follow_redirects = true;
    auto followed = send(follow);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "here");
    // The headers are the final answer's only.
    auto followed_streamed = stream(follow);
    ASSERT_TRUE(followed_streamed.has_value());
    EXPECT_EQ(followed_streamed->status, 200);
    // Just the final body may arrive: "moved" from the 302 must not be put in front of "here".
    EXPECT_EQ(followed_streamed->body, "here");
    EXPECT_FALSE(value_of(followed_streamed->headers, "location").has_value());
}

// A real TLS server with a self-signed certificate: the client must refuse it.
class SelfSignedServer {
public:
    // Makes a key and certificate, starts the server, then waits up to five seconds (500 rounds of
    // 10 ms) for it to accept connections. If openssl fails, pid_ stays -1 and ready() returns
    // false, so the test stops with a message instead of a misleading TLS error.
    SelfSignedServer() {
        const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
        if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key,
                 "-out", cert}) != 0)
            return;
        port_ = unused_port();
        pid_ = spawn({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                      "-cert", cert, "-key", key});
        for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~SelfSignedServer() {
        // The check matters: kill with -1 would signal every process the user may signal. waitpid
        // then reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return pid_ > 0 && listening(); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // Starts a program found through PATH and returns its pid, or -1 if it could not be started.
    // The caller has to wait for it.
    static pid_t spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        // The pointers borrow from args, which outlives the call. The cast is needed because the
        // interface takes char*, though it does not modify the strings.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // The argument list must end with a null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 go to /dev/null so that openssl's output does not mix with the test
        // report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawnp returns an error number instead of setting errno. The pid is reset because
        // its content is not specified after a failure.
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static int run(const std::vector<std::string>& args) {
        pid_t pid = spawn(args);
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit code and counts as -1, so it cannot pass for a
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool listening() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        // A completed TCP connection is enough to prove that the port is served; no TLS handshake
        // is attempted.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    // Members are destroyed after the destructor body has run, so the key and certificate files
    // stay in place until the server has ended.
    testing::TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST(HttpClient, TlsPeersAreAlwaysVerified) {
    SelfSignedServer server;
    ASSERT_TRUE(server.ready()) << "openssl s_server did not come up";
    // The refusal comes at the handshake; the limit only leaves a loaded
    // machine room to get there.
    auto res = send(Request{.url = server.url(), .timeout = 120s});
    // An answer of whatever status would be a failure here, since it would mean the client had
    // accepted the certificate.
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), "Échec de la vérification TLS : GET " + server.url() +
                               " (certificat du serveur non reconnu ou établi pour un autre nom)");
}

}  // namespace
}  // namespace tolvaranix::http
