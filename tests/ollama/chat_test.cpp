/*
 * Drives the chat, streamed chat and embedding calls against a fake model server on this machine,
 * and checks the bytes sent, the pieces received and the French error texts. Each runtime is
 * pointed at the fake server's address and given a cached list of installed models, which the chat
 * calls consult before sending; embeddings go out without that check. Tests shape the server's
 * answer by route, make the call, then read the result or the server's request log. The shape has
 * to be set before the call it is meant for.
 */
#include "ollama/chat.hpp"

#include <gtest/gtest.h>

#include "ollama/ollama_fixture.hpp"
#include "support/fake_model_server.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ollama::OllamaRuntime;

class ChatTest : public OllamaTest {
protected:
    // The default limit of ten minutes keeps a loaded machine from causing a time-out; a test
    // about time-outs passes its own short one.
    std::unique_ptr<OllamaRuntime> runtime_on(const FakeModelServer& server, std::vector<std::string> models = {"llama3.2:3b"},
                                              std::chrono::milliseconds timeout = 600000ms) {
        auto env = environment();
        env.base_url = server.url();
        env.timings.client_timeout = timeout;
        auto rt = std::make_unique<OllamaRuntime>(env);
        // Caching the status up front lets the installed check answer from `models`. An untagged
        // name passes against a tagged one: "llama3.2" is accepted with "llama3.2:3b" in the list.
        rt->cache_ollama_status({.installed = true, .running = true, .models = std::move(models)});
        return rt;
    }
    const std::vector<json> hello{json{{"role", "user"}, {"content", "Salut é"}}};
};

// Whole bodies are compared as strings, so key order counts: nlohmann::json sorts object keys,
// which puts keep_alive first and stream last. The model name goes out as the caller wrote it,
// with no tag added.
TEST_F(ChatTest, RequestBodiesAreByteExact) {
    FakeModelServer server;
    auto rt = runtime_on(server);
    ASSERT_TRUE(ollama::ollama_chat(*rt, "llama3.2", hello).has_value());
    {
        // The stream is dropped unread at the end of this block, before the embedding request goes
        // out.
        auto stream = ollama::ollama_chat_stream(*rt, "llama3.2:3b", hello);
        ASSERT_TRUE(stream.has_value()) << stream.error();
    }
    // This model is not in the cached list, yet the call succeeds: embeddings are not held back by
    // the installed check.
    ASSERT_TRUE(ollama::ollama_embed(*rt, "nomic-embed-text", "un \"texte\"\n").has_value());

    const auto log = server.requests();
    // Has to stop the test on a mismatch, since the lines below index the log up to 2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v1/chat/completions");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].body,
              R"({"keep_alive":"10m","messages":[{"content":"Salut é","role":"user"}],"model":"llama3.2","stream":false})");
    EXPECT_EQ(log[1].body,
              R"({"keep_alive":"10m","messages":[{"content":"Salut é","role":"user"}],"model":"llama3.2:3b","stream":true})");
    EXPECT_EQ(log[2].path, "/api/embeddings");
    EXPECT_EQ(log[2].header("Content-Type"), "application/json");
    // In a raw string, \" and \n are two characters each: the JSON escapes of the quote and the
    // line break in the prompt.
    EXPECT_EQ(log[2].body, R"({"model":"nomic-embed-text","prompt":"un \"texte\"\n"})");
    EXPECT_EQ(log[2].header("Authorization"), "");

    // An empty list goes out as it is.
    ASSERT_TRUE(ollama::ollama_chat(*rt, "llama3.2", {}).has_value());
    EXPECT_EQ(server.requests().back().body, R"({"keep_alive":"10m","messages":[],"model":"llama3.2","stream":false})");
}

TEST_F(ChatTest, StreamedPiecesComeAsSentWithCharactersCutBetweenThem) {
    FakeModelServer server;
    const std::string e_acute = "\xC3\xA9";               // é
    const std::string emoji = "\xF0\x9F\x98\x80";         // 😀
    const std::string line1 = "data: {\"c\":\"caf" + e_acute + "\"}";
    const std::string line2 = "data: {\"c\":\"" + emoji + "!\"}";
    // Mixes "\n\n" with "\r\n\n" and ends without a line break, so any tidying of line ends or
    // added terminator would show in the final comparison.
    const std::string body = line1 + "\n\n" + line2 + "\r\n\ndata: [DONE]";
    // The "é" starts at byte 15 of the first line, so this cut at 16 falls between its two bytes.
    // It holds for `body` too, which begins with that line.
    const std::size_t in_e = line1.find(e_acute) + 1;
    // The emoji starts at byte 33 of `body`, so the cut at 35 leaves two of its four bytes on each
    // side. The 55 bytes then go out as chunks of 16, 19, 1 and 19, the third being a lone
    // continuation byte.
    const std::size_t in_emoji = body.find(emoji) + 2;
    server.http().route("POST", "/v1/chat/completions", [&](const HttpRequest&) {
        HttpReply r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.chunks = {body.substr(0, in_e), body.substr(in_e, in_emoji - in_e), body.substr(in_emoji, 1),
                    body.substr(in_emoji + 1)};
        // The pause makes it likely that the chunks arrive apart instead of being merged on the
        // way.
        r.chunk_delay = 20ms;
        return r;
    });
    auto rt = runtime_on(server);
    auto stream = ollama::ollama_chat_stream(*rt, "llama3.2", hello);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    // The pieces come as they were sent, characters cut between them and
    // all; the reader's line splitting makes them whole.
    std::string received;
    std::size_t pieces = 0;
    // Three outcomes are told apart: an error fails the test, an empty optional is the normal end,
    // and anything else is a piece, which must hold at least one byte.
    for (;;) {
        auto chunk = stream->next_chunk();
        ASSERT_TRUE(chunk.has_value()) << chunk.error();
        if (!*chunk) break;
        EXPECT_FALSE((*chunk)->empty());
        received += **chunk;
        ++pieces;
    }
    EXPECT_EQ(received, body);
    // The transport may still merge chunks, so the exact number of pieces is not fixed; two is
    // enough to show that the answer was not gathered whole first.
    EXPECT_GE(pieces, 2u);
}

// Runs each failure through both the whole and the streamed chat, with a new server and runtime
// each time so that request counts start at zero.
TEST_F(ChatTest, FailureTexts) {
    const std::string refused = "Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré.";
    const std::string slow = "Ollama met trop de temps à répondre. Le modèle charge peut-être encore en mémoire.";
    struct Case {
        const char* name;
        std::function<void(FakeModelServer&)> shape;
        std::string model;
        std::string expected;  // for both chat calls
        // Chat requests that one call sends: 0 when it stops at the installed check or cannot
        // connect, otherwise 1.
        std::size_t sent;
        std::optional<std::string> whole_expected = std::nullopt;  // the non-streamed chat's, when it differs
        // Only the time-out's own case has a short limit: the others must
        // never meet it, however loaded the machine.
        std::chrono::milliseconds limit = 600000ms;
        ErrorKind kind = ErrorKind::general;  // kept through the rewording
    };
    // 200 KiB, well past the 64 KiB that an error text keeps; the expected text is the first
    // 65,536 bytes followed by "…".
    const std::string big_body(200 * 1024, 'e');
    const std::string not_found = R"({"error":"model not found"})";
    // The entries are filled by position, so one that sets a late field such as `kind` has to
    // spell out the defaults before it. In the slow case the streamed chat adds that the model may
    // still be loading, while the whole chat does not.
    const Case cases[] = {
        {"not installed", [](FakeModelServer&) {}, "mistral",
         "Le modèle « mistral » n'est pas installé sur ce PC. Téléchargez-le depuis le gestionnaire de modèles.", 0},
        {"refused", [](FakeModelServer& s) { s.stop(); }, "llama3.2", refused, 0, std::nullopt, 600000ms,
         ErrorKind::unreachable},
        {"slow head", [](FakeModelServer& s) { s.set_behaviour("/v1/chat/completions", {.header_delay = 120s}); },
         "llama3.2", slow, 1, "Ollama met trop de temps à répondre.", 700ms, ErrorKind::timed_out},
        {"error body past 64 KiB",
         [&](FakeModelServer& s) { s.set_behaviour("/v1/chat/completions", {.status = 500, .body = big_body}); },
         "llama3.2", "Ollama a renvoyé une erreur (500 Internal Server Error) : " + big_body.substr(0, 64 * 1024) + "…",
         1},
        {"404 with body",
         [&](FakeModelServer& s) { s.set_behaviour("/v1/chat/completions", {.status = 404, .body = not_found}); },
         "llama3.2", "Ollama a renvoyé une erreur (404 Not Found) : " + not_found, 1},
        {"unknown status", [](FakeModelServer& s) { s.set_behaviour("/v1/chat/completions", {.status = 599, .body = "x"}); },
         "llama3.2", "Ollama a renvoyé une erreur (599 <unknown status code>) : x", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        auto rt = runtime_on(server, {"llama3.2:3b"}, c.limit);
        // Has to come after runtime_on, which reads the server's address: the refused case stops
        // the server here, leaving the runtime a known address where nothing listens.
        c.shape(server);
        auto answer = ollama::ollama_chat(*rt, c.model, hello);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.whole_expected.value_or(c.expected));
        EXPECT_EQ(answer.error().kind(), c.kind);
        auto stream = ollama::ollama_chat_stream(*rt, c.model, hello);
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error(), c.expected);
        EXPECT_EQ(stream.error().kind(), c.kind);
        // Both calls are counted together. With `sent` at 1 the total must be exactly 2, so a
        // silent retry after an error or a time-out would fail here.
        EXPECT_EQ(server.count("/v1/chat/completions"), 2 * c.sent);
    }
}

// A failed transfer is reworded by its kind, never its words: the client's
// words on an error of another kind stay as they are.
TEST_F(ChatTest, TransportFailuresAreRewordedByTheirKind) {
    const std::string refused = "Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré.";
    const std::string slow = "Ollama met trop de temps à répondre.";
    const std::string connect_words = "Connexion impossible : POST http://127.0.0.1:11434/v1/chat/completions";
    const std::string timeout_words = "Délai d'attente dépassé : POST http://127.0.0.1:11434/v1/chat/completions";
    // The first two entries have words unlike the client's but a kind that is reworded. The last
    // three have the client's very words but another kind, and must come back unchanged.
    struct Case {
        const char* name;
        Error error;
        std::string expected;
    } cases[] = {
        {"unreachable, other words", Error(ErrorKind::unreachable, "Le serveur n'écoute pas."), refused},
        {"timed_out, other words", Error(ErrorKind::timed_out, "Plus de réponse."), slow},
        {"general, connection words", Error(connect_words), connect_words},
        {"general, time-out words", Error(timeout_words), timeout_words},
        {"cancelled, connection words", Error(ErrorKind::cancelled, connect_words), connect_words},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the wording to use for a time-out; the refused wording comes from
        // the function itself.
        const Error e = ollama::detail::transport_text(c.error, slow);
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(e.kind(), c.error.kind());
    }
}

// The whole chat reads an error body to its cap and no further, however
// long the server's answer.
TEST_F(ChatTest, AHugeErrorBodyIsNeverReadWhole) {
    FakeModelServer server;
    // 64 MiB, about a thousand times the 64 KiB cap, so reading it whole would stand out clearly
    // in the server's count of bytes sent.
    const std::string huge(64u << 20, 'e');
    server.set_behaviour("/v1/chat/completions", {.status = 500, .body = huge});
    auto rt = runtime_on(server);
    auto answer = ollama::ollama_chat(*rt, "llama3.2", hello);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Ollama a renvoyé une erreur (500 Internal Server Error) : " + huge.substr(0, 64 * 1024) + "…");
    // The server can send more than the client reads, because socket buffers fill up first. A
    // bound of a quarter, 16 MiB, leaves room for that and still rules out a full read.
    EXPECT_LT(server.bytes_sent(), huge.size() / 4);
}

// The embedding call has its own error wording, the prefix and then the body without the status,
// so its cap is checked apart from the chat's.
TEST_F(ChatTest, AHugeEmbeddingErrorBodyIsNeverReadWhole) {
    FakeModelServer server;
    const std::string huge(64u << 20, 'e');
    server.set_behaviour("/api/embeddings", {.status = 500, .body = huge});
    auto rt = runtime_on(server);
    auto values = ollama::ollama_embed(*rt, "nomic-embed-text", "texte");
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error(), "Échec embedding : " + huge.substr(0, 64 * 1024) + "…");
    EXPECT_LT(server.bytes_sent(), huge.size() / 4);
}

TEST_F(ChatTest, StreamThatStallsAfterItsHeadTimesOutOnRead) {
    FakeModelServer server;
    // The head and the first piece come at once; the second one stalls far
    // past the limit (the server's stop cuts its wait short).
    server.set_reply_pieces({"Bon", "jour", "!"});
    // Pieces are counted from 0, so entry 1 holds back "jour" after "Bon" has gone out.
    server.set_behaviour("/v1/chat/completions", {.stalls = {{1, 120s}}});
    // Two seconds have to be enough for the head and the first piece on a slow machine, yet stay
    // far below the 120 s stall.
    auto rt = runtime_on(server, {"llama3.2"}, 2000ms);
    auto stream = ollama::ollama_chat_stream(*rt, "llama3.2", hello);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    Result<std::optional<std::string>> chunk;
    // Stops on an error or on the normal end. A stream that ended quietly would leave a value
    // holding an empty optional, which the assertion after the loop refuses.
    do chunk = stream->next_chunk();
    while (chunk.has_value() && *chunk);
    ASSERT_FALSE(chunk.has_value());
    // Once the head has come, the text no longer suggests that the model is still loading, unlike
    // a streamed chat whose head is late.
    EXPECT_EQ(chunk.error(), "Ollama met trop de temps à répondre.");
}

// An answer that is valid JSON but holds no usable text, whether blank, null, of another type or
// without choices, gives one and the same error rather than an empty success.
TEST_F(ChatTest, WholeAnswerIsTrimmedOrEmpty) {
    struct Case {
        const char* body;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"  \n mot \t"}}]})", "mot"},
        {R"({"choices":[{"message":{"content":" \u3000\n "}}]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"id":"x"})", std::nullopt},
        {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
        {R"({"choices":[{"message":{"content":["a"]}}]})", std::nullopt},
        {R"({"choices":[{"delta":{}}]})", std::nullopt},
    };
    FakeModelServer server;
    auto rt = runtime_on(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.set_behaviour("/v1/chat/completions", {.body = c.body});
        auto answer = ollama::ollama_chat(*rt, "llama3.2", hello);
        if (c.text) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, *c.text);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "Réponse vide du modèle.");
        }
    }
    // Broken JSON has to stay distinct from an empty answer, so the error must be another one than
    // in the cases above.
    server.set_behaviour("/v1/chat/completions", {.json = JsonFault::malformed});
    auto bad = ollama::ollama_chat(*rt, "llama3.2", hello);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error(), "Réponse vide du modèle.");
}

TEST_F(ChatTest, Embeddings) {
    FakeModelServer server;
    auto rt = runtime_on(server, {});  // no installed check
    // Both numbers are exact in binary, so they survive the trip through JSON text and can be
    // compared without a tolerance.
    server.set_embedding({0.5f, -1.25f});
    auto values = ollama::ollama_embed(*rt, "nomic-embed-text", "texte");
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ(*values, (std::vector<float>{0.5f, -1.25f}));

    // An empty list is a success with no values, not an error.
    server.set_embedding({});
    values = ollama::ollama_embed(*rt, "nomic-embed-text", "texte");
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_TRUE(values->empty());

    // An answer that cannot be read is told in French with its address, never
    // in the JSON reader's English.
    const std::string address = server.url() + "/api/embeddings";
    const std::string unexpected = "Échec embedding : la réponse de " + address +
                                   " n'est pas celle attendue (une seule liste \"embedding\" de nombres).";
    // The first three bodies have the wrong shape: no such key, the key twice, and a null among
    // the numbers. The last two are not whole JSON. Its byte number counts from 1:
    // {"embedding":[1,2]} takes 19 bytes and the space is the 20th, so the stray "e" is byte 21.
    const std::pair<RouteBehaviour, std::string> unreadable[] = {
        {{.body = R"({"other":[1]})"}, unexpected},
        {{.json = JsonFault::duplicate_key}, unexpected},
        {{.body = R"({"embedding":[1,null]})"}, unexpected},
        {{.json = JsonFault::malformed},
         "Échec embedding : la réponse de " + address + " est coupée au milieu de son JSON (après 18 octets)."},
        {{.body = R"({"embedding":[1,2]} et plus)"},
         "Échec embedding : la réponse de " + address + " n'est pas du JSON lisible (octet 21)."},
    };
    for (const auto& [behaviour, text] : unreadable) {
        server.set_behaviour("/api/embeddings", behaviour);
        values = ollama::ollama_embed(*rt, "nomic-embed-text", "texte");
        ASSERT_FALSE(values.has_value()) << text;
        EXPECT_EQ(values.error().text(), text);
        // The server's answer is at fault here, so the error kind must not put the blame on the
        // text that was sent.
        EXPECT_FALSE(fails_for_the_input(values.error().kind())) << text;
    }

    server.set_behaviour("/api/embeddings", {.status = 404, .body = R"({"error":"model"})"});
    values = ollama::ollama_embed(*rt, "nomic-embed-text", "texte");
    ASSERT_FALSE(values.has_value());
    // The server's body follows the prefix as it came, without the 404 that a chat error would
    // show.
    EXPECT_EQ(values.error(), R"(Échec embedding : {"error":"model"})");

    // With the server gone, the embedding call keeps the HTTP client's own words and adds no
    // prefix, where the chat calls replace them with their advice to check that Ollama is started.
    // The kind is the same in both.
    server.stop();
    values = ollama::ollama_embed(*rt, "nomic-embed-text", "texte");
    ASSERT_FALSE(values.has_value());
    EXPECT_TRUE(values.error().starts_with("Connexion impossible")) << values.error();
    EXPECT_EQ(values.error().kind(), ErrorKind::unreachable);
}

}  // namespace
}  // namespace tolvaranix::testing
