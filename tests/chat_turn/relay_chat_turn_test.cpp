/*
 * Runs whole relay chat turns through run_relay_chat with stubbed services, then checks the frames
 * the client would get and what was saved. The fixture's lambdas write what they receive into its
 * members and read their behaviour from other members, so a test sets members, calls run() and
 * inspects both sides. A normal turn sends a route notice, then the answer pieces, then
 * "chat.done", and saves after that. Further tests call the notice, the save and the model server
 * check directly, and the last one saves through the host's own services to a temporary folder.
 */
#include "chat_turn/relay_chat_turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "relay_outbound/chat_messages.hpp"
#include "support/fake_model_server.hpp"
#include "support/recording_relay.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::chat_turn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using providers::ChatRoute;
using providers::TaskIntent;

// The arguments of one save_conversation call. The stub fills it by position, so the field order
// has to follow the argument order.
struct Saved {
    std::string thread_id;
    std::optional<std::string> model;
    std::vector<std::string> context_ids;
    std::vector<records::HistoryRow> messages;
};

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// A turn against stand-ins of routing, the model server, the streams and
// the agent, with the real relay chat messages on a recording sink.
class RelayChatTurnTest : public ::testing::Test {
protected:
    // Each lambda that needs the fixture captures this, not values, so it sees the members as they
    // are when the turn calls it. That is why a test can swap rec, pieces or stream_error between
    // two runs without wiring the services again.
    RelayChatTurnTest() {
        // Keeps the model as the router received it, which shows whether an empty name was turned
        // into no name. Without a request the turn gets "llama3.2:3b".
        s.route_chat_model = [this](const std::optional<std::string>& requested, TaskIntent intent, std::string_view) {
            routed_with = requested;
            if (route) return *route;
            return ChatRoute{requested.value_or("llama3.2:3b"), false, intent};
        };
        s.parse_model_task = [](std::string_view w) {
            return w == "summary" ? TaskIntent::summary : w == "writing" ? TaskIntent::writing : TaskIntent::none;
        };
        // Every other name resolves to qwen3:8b, so a test that asks for llama3.2:3b can tell the
        // replaced model from the requested one.
        s.resolve_thinking_model = [](std::string_view m) -> Result<std::string> {
            if (m == "nothink:1b") return fail("Mode réflexion : installez un modèle compatible (ex. qwen3, deepseek-r1). Modèle demandé : nothink:1b.");
            return std::string("qwen3:8b");
        };
        s.start_ollama = [this]() -> Status {
            ++starts;
            return {};
        };
        // The messages come in by value, so erasing the system ones changes this copy alone; the
        // turn sees the effect through the returned list.
        s.summarize_history = [this](std::vector<json> messages, std::string_view) -> Result<std::vector<json>> {
            ++summaries;
            std::erase_if(messages, [](const json& m) { return m.value("role", "") == "system"; });
            return messages;
        };
        // One refused name is local and one carries a provider prefix, because the two get
        // different advice in the error text.
        s.is_model_available = [](std::string_view m) { return m != "absent:1b" && m != "anthropic:off"; };
        // The id flows into the next stub: "active" comes back as the base "kb-of-active", which
        // proves that the bases were looked up for this project.
        s.get_active_project_id = []() -> Result<std::optional<std::string>> { return std::string("active"); };
        s.get_project_knowledge_base_ids = [](const std::string& p) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{"kb-of-" + p};
        };
        // Puts "outils" in front where assemble_relay_prompt puts "blocs". The first message sent
        // to the model therefore tells which of the two paths built the conversation.
        s.insert_agent_system_blocks = [](std::vector<json>& m, const std::vector<std::string>&,
                                          const std::optional<std::string>&) {
            m.insert(m.begin(), json{{"role", "system"}, {"content", "outils"}});
        };
        s.assemble_relay_prompt = [this](const RelayPrompt& p) {
            prompt_context_ids = p.context_ids;
            p.messages.insert(p.messages.begin(), json{{"role", "system"}, {"content", "blocs"}});
        };
        // Plays the local path, where the streaming service itself calls finish. The error return
        // comes before that call, so a failed stream ends without "chat.done" and without a save.
        s.stream_local_answer = [this](const records::WsEnvelope& r, const relay::RelaySink& k,
                                       const chat_queue::CancelFlag& c, std::string_view model,
                                       const std::vector<json>& messages, bool thinking,
                                       const relay::FinishRelayChat& finish) -> Status {
            local_model = std::string(model);
            local_thinking = thinking;
            sent_messages = messages;
            std::string answer;
            for (const auto& piece : pieces) {
                // Looked at before each piece: with a cancel after "Bon" the loop leaves before
                // "jour", and finish still receives the partial "Bon".
                if (c->load()) break;
                answer += piece;
                (void)relay::send_chat_delta(k, r.request_id, piece);
                if (cancel_after_first) c->store(true);
            }
            if (stream_error) return fail(*stream_error);
            return finish(r, k, answer);
        };
        // Plays the cloud path. Unlike the local one it gets no finish callback: it hands pieces
        // to the sender and returns a status, so ending and saving the turn is left to the caller.
        s.stream_cloud_chat = [this](std::string model, std::vector<json> messages, providers::TextSender out,
                                     const std::atomic<bool>& cancel) -> Status {
            local_model = model;
            sent_messages = messages;
            // Does not stop on a cancel: "jour" is sent even after the flag is set. A test that
            // expects only "Bon" therefore checks that the turn itself drops late pieces.
            for (const auto& piece : pieces) {
                out.send(piece);
                if (cancel_after_first) {
                    // Once the turn has passed the first piece on, the client cancels.
                    EXPECT_TRUE(rec.writer->wait_for_frames(2));
                    flag->store(true);
                }
            }
            (void)cancel;
            // Tested after the loop, so a provider failure arrives when both pieces have already
            // been handed over.
            if (stream_error) return fail(*stream_error);
            return {};
        };
        // Reports one step before anything else, so every outcome has a step line. The cancel test
        // comes before the error test, so a cancelled run returns "Annulé" even when stream_error
        // is set.
        s.run_agent_loop = [this](std::string_view model, std::vector<json> conversation, std::vector<std::string> ids,
                                  chat_queue::AgentStepCallback on_step, std::function<bool()> cancelled)
            -> Result<std::string> {
            local_model = std::string(model);
            sent_messages = conversation;
            prompt_context_ids = ids;
            on_step(1, "mcp/builtin-fs/list_dir", "ok");
            if (cancel_after_first) flag->store(true);
            if (cancelled()) return fail("Annulé");
            if (stream_error) return fail(*stream_error);
            return std::string("Réponse de l'agent");
        };
        s.save.finish_request_metrics = [this] { ++metrics_finished; };
        // Appends and never replaces, so a test with several turns has to clear saved before it
        // can claim that a later turn saved nothing.
        s.save.save_conversation = [this](const std::string& t, const std::optional<std::string>& m,
                                          const std::vector<std::string>& c,
                                          const std::vector<records::HistoryRow>& rows) -> Status {
            saved.push_back({t, m, c, rows});
            return {};
        };
        s.save.extract_artifacts = [this](const std::string&, const std::vector<records::HistoryRow>&) { ++artifacts; };
        s.save.append_client_event = [this](std::string_view e, json d) {
            events.push_back({{"event", e}, {"details", d}});
        };
    }

    // Passes the shared flag as it stands and does not reset it. After a cancelled run the test
    // must store false before the next turn.
    Status run(json payload) {
        return run_relay_chat({"chat.start", std::move(payload), std::string("c1")}, rec.sink, flag, s);
    }
    // Flattens each envelope to "type payload" and checks the request id on the way, so the
    // expectations can leave the id out. The payload is compared as dumped text, which makes key
    // order and spacing count.
    std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (const auto& e : rec.writer->envelopes()) {
            EXPECT_EQ(e["requestId"], "c1");
            out.push_back(e["type"].get<std::string>() + " " + e["payload"].dump());
        }
        return out;
    }
    static std::string delta(const std::string& t) { return "chat.delta " + json{{"content", t}}.dump(); }
    static std::string error(const std::string& t) { return "chat.error " + json{{"message", t}}.dump(); }

    RelayChatServices s;
    // A sink keeps all its frames, so tests assign a new one to look at a second turn alone. The
    // stubs and run() reach it through the fixture and follow the change.
    testing::RecordingSink rec = testing::make_recording_sink();
    chat_queue::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<ChatRoute> route;
    std::optional<std::string> routed_with;
    // Joined, the two pieces give "Bonjour", the full answer; "Bon" alone is the mark of a
    // cancelled one.
    std::vector<std::string> pieces{"Bon", "jour"};
    bool cancel_after_first = false;
    // When set, the local, cloud and agent stubs all fail with this text, each after its pieces or
    // its step.
    std::optional<std::string> stream_error;
    int starts = 0, summaries = 0, metrics_finished = 0, artifacts = 0;
    std::string local_model;
    bool local_thinking = false;
    std::vector<json> sent_messages;
    std::vector<std::string> prompt_context_ids;
    std::vector<Saved> saved;
    std::vector<json> events;
};

// The whole notice of a local turn that has no task and no thinking mode.
const std::string kLoading = "Chargement du modèle sur votre PC…\n\n";

TEST_F(RelayChatTurnTest, LocalTurnStreamsThenEndsWithDoneAndSaves) {
    // Two messages go in and two rows come out, since "Bonjour" takes the place of the trailing
    // "…". The number 2 among the context ids is not a string and is expected to be dropped,
    // leaving "kb1".
    const json payload{{"messages", {user("Bonjour"), assistant("…")}}, {"model", ""}, {"threadId", "t1"},
                       {"contextIds", {"kb1", 2}}};
    ASSERT_TRUE(run(payload));
    // Compares the raw frames, so this is the place that pins the exact wire text, including the
    // order type, payload, requestId.
    EXPECT_EQ(rec.writer->frames(),
              (std::vector<std::string>{
                  R"({"type":"chat.delta","payload":{"content":"Chargement du modèle sur votre PC…\n\n"},"requestId":"c1"})",
                  R"({"type":"chat.delta","payload":{"content":"Bon"},"requestId":"c1"})",
                  R"({"type":"chat.delta","payload":{"content":"jour"},"requestId":"c1"})",
                  R"({"type":"chat.done","payload":{},"requestId":"c1"})"}));
    EXPECT_FALSE(routed_with.has_value()) << "an empty model is no model";
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(summaries, 1);
    EXPECT_EQ(prompt_context_ids, std::vector<std::string>{"kb1"});
    EXPECT_EQ(sent_messages.front()["content"], "blocs") << "the prompt blocks go in front";
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].thread_id, "t1");
    EXPECT_EQ(saved[0].model, "") << "the model the client asked for: an empty text is a text";
    EXPECT_EQ(saved[0].messages.back(), (records::HistoryRow{"assistant", "Bonjour"}));
    EXPECT_EQ(saved[0].messages.size(), 2u) << "the last assistant message is replaced";
    EXPECT_EQ(metrics_finished, 1);
    EXPECT_EQ(events, (std::vector<json>{{{"event", "chat.saved"},
                                          {"details", {{"messageCount", 2}, {"model", ""}, {"threadId", "t1"}}}}}));
}

TEST_F(RelayChatTurnTest, ThinkingMode) {
    ASSERT_TRUE(run({{"messages", {user("Pourquoi ?")}}, {"model", "llama3.2:3b"}, {"thinkingMode", true}}));
    EXPECT_EQ(frames().front(), delta("Mode réflexion → qwen3:8b\nChargement du modèle sur votre PC…\n\n"));
    EXPECT_EQ(local_model, "qwen3:8b");
    EXPECT_TRUE(local_thinking);
    EXPECT_TRUE(saved.empty()) << "no thread";

    rec = testing::make_recording_sink();
    // This failure comes back as the returned status with no frame sent. Sending a frame here too
    // would give the client the error twice, as the session reports the returned one.
    auto missing = run({{"messages", {user("x")}}, {"model", "nothink:1b"}, {"thinkingMode", true}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Mode réflexion : installez", 0), 0u);
    EXPECT_TRUE(frames().empty()) << "the session sends that error";

    // The first run has already started the server once; without this reset the zero below could
    // not hold. The sink needs no change, as the failed run left it empty.
    starts = 0;
    // Here the refusal goes the other way: the turn sends "chat.error" itself and returns success,
    // so the session has nothing left to report.
    EXPECT_TRUE(run({{"messages", {user("x")}}, {"model", "openai:gpt-4o"}, {"thinkingMode", true}}));
    EXPECT_EQ(frames(), std::vector<std::string>{error("Le mode réflexion n'est pas disponible avec les modèles cloud.")});
    EXPECT_EQ(starts, 0);
}

TEST_F(RelayChatTurnTest, CloudTurnKeepsTheLastTwentyItemsAndStreamsThePieces) {
    // One system item and m0 to m23 make 25. Keeping the last 20 drops the system item and m0 to
    // m3, so m4 is the first one left, at index 1 behind the inserted block.
    std::vector<json> messages{json{{"role", "system"}, {"content", "s"}}};
    for (int i = 0; i < 24; ++i) messages.push_back(user("m" + std::to_string(i)));
    ASSERT_TRUE(run({{"messages", messages}, {"model", "openai:gpt-4o"}, {"threadId", "t"}}));
    EXPECT_EQ(frames(), (std::vector<std::string>{delta("Modèle cloud → openai:gpt-4o\nConnexion au fournisseur…\n\n"),
                                                  delta("Bon"), delta("jour"), "chat.done {}"}));
    // Neither counter can go below zero, so a sum of zero means that both are zero.
    EXPECT_EQ(starts + summaries, 0) << "no model server, no summary";
    ASSERT_EQ(sent_messages.size(), 21u) << "20 items kept, then the prompt block";
    EXPECT_EQ(sent_messages[1]["content"], "m4");
    EXPECT_EQ(saved.at(0).messages.back().content, "Bonjour");

    // A provider failure after some pieces: they stay, no done, no save.
    rec = testing::make_recording_sink();
    saved.clear();
    stream_error = "OpenAI a refusé la clé (401).";
    auto failed = run({{"messages", {user("x")}}, {"model", "openai:gpt-4o"}, {"threadId", "t"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "OpenAI a refusé la clé (401).");
    EXPECT_EQ(frames().back(), delta("jour"));
    EXPECT_TRUE(saved.empty());
}

TEST_F(RelayChatTurnTest, ACancelledStreamEndsLikeAFinishedOneWithThePartialAnswer) {
    cancel_after_first = true;
    ASSERT_TRUE(run({{"messages", {user("x")}}, {"threadId", "t"}}));
    EXPECT_EQ(frames(), (std::vector<std::string>{delta(kLoading), delta("Bon"), "chat.done {}"}));
    EXPECT_EQ(saved.at(0).messages.back().content, "Bon");

    // The first turn left the flag set, and the cloud turn would otherwise begin already
    // cancelled. cancel_after_first stays true, so this turn is cancelled after its first piece as
    // well.
    flag->store(false);
    rec = testing::make_recording_sink();
    saved.clear();
    ASSERT_TRUE(run({{"messages", {user("x")}}, {"model", "anthropic:claude"}, {"threadId", "t"}}));
    EXPECT_EQ(frames(), (std::vector<std::string>{delta("Modèle cloud → anthropic:claude\nConnexion au fournisseur…\n\n"),
                                                  delta("Bon"), "chat.done {}"}));
    EXPECT_EQ(saved.at(0).messages.back().content, "Bon");
}

TEST_F(RelayChatTurnTest, ToolUsingTurn) {
    const json payload{{"messages", {user("Liste")}}, {"enableTools", true}, {"threadId", "t"}};
    ASSERT_TRUE(run(payload));
    // "chat.agent.step" leaves from a sender of its own: at any place.
    const std::string step_message =
        R"(chat.agent.step {"maxSteps":10,"status":"ok","step":1,"tool":"mcp/builtin-fs/list_dir"})";
    // Filters the step message out so that the order of the remaining frames can be compared
    // exactly, wherever that message landed.
    const auto without_step = [&] {
        auto out = frames();
        std::erase_if(out, [&](const std::string& f) { return f == step_message; });
        return out;
    };
    // Five frames: the notice, the step text, the step message, the answer and "chat.done". The
    // step message may come after "chat.done", so counting it without waiting could find none.
    ASSERT_TRUE(rec.writer->wait_for_frames(5));
    auto got = frames();
    EXPECT_EQ(std::count(got.begin(), got.end(), step_message), 1);
    EXPECT_EQ(without_step(), (std::vector<std::string>{delta(kLoading), delta("Étape 1 — `mcp/builtin-fs/list_dir` (ok)…\n"),
                                                        delta("Réponse de l'agent"), "chat.done {}"}));
    EXPECT_EQ(sent_messages.front()["content"], "outils") << "agent blocks, not the prompt's";
    // The payload names no context ids, so the bases come from the active project; the agent stub
    // recorded them here.
    EXPECT_EQ(prompt_context_ids, std::vector<std::string>{"kb-of-active"}) << "the active project's bases";
    EXPECT_EQ(saved.at(0).messages.back().content, "Réponse de l'agent");

    // An agent error: step lines, then "chat.error"; nothing saved.
    rec = testing::make_recording_sink();
    saved.clear();
    stream_error = "Limite de 10 étapes atteinte";
    // An agent error still returns success, because the turn has told the client itself with
    // "chat.error". A cloud provider failure, by contrast, is returned.
    ASSERT_TRUE(run(payload));
    // No wait is needed here, since the filter gives the same list whether the step message has
    // arrived or not.
    got = without_step();
    EXPECT_EQ(got.back(), error("Limite de 10 étapes atteinte"));
    EXPECT_TRUE(saved.empty());

    // A cancel: "chat.done" only, no answer, nothing saved.
    rec = testing::make_recording_sink();
    stream_error.reset();
    cancel_after_first = true;
    ASSERT_TRUE(run(payload));
    got = without_step();
    EXPECT_EQ(got.back(), "chat.done {}");
    EXPECT_EQ(std::count(got.begin(), got.end(), delta("Réponse de l'agent")), 0);
    EXPECT_TRUE(saved.empty());
}

TEST_F(RelayChatTurnTest, AnUnavailableModelGetsTheNoticeThenTheError) {
    // "absent:1b" has a colon too, yet gets the advice to download, so a colon alone must not make
    // a name count as a cloud model.
    ASSERT_TRUE(run({{"messages", {user("x")}}, {"model", "absent:1b"}}));
    EXPECT_EQ(frames(), (std::vector<std::string>{delta(kLoading),
                                                  error("Le modèle « absent:1b » n'est pas disponible. Téléchargez-le "
                                                        "depuis le gestionnaire de modèles.")}));
    rec = testing::make_recording_sink();
    ASSERT_TRUE(run({{"messages", {user("x")}}, {"model", "anthropic:off"}}));
    EXPECT_EQ(frames().back(), error("Le modèle « anthropic:off » n'est pas disponible. Configurez la clé API et "
                                     "activez le fournisseur dans l'app Host."));
    EXPECT_TRUE(saved.empty());
}

TEST_F(RelayChatTurnTest, RouteNotices) {
    const ChatRoute plain{"m", false, TaskIntent::none};
    EXPECT_EQ(build_route_notice({"m", true, TaskIntent::summary}, "m", false, false),
              "Routage tâche « résumé » → m (modèle secours)\nChargement du modèle sur votre PC…\n\n");
    EXPECT_EQ(build_route_notice({"m", false, TaskIntent::writing}, "m", false, false),
              "Routage tâche « rédaction » → m\nChargement du modèle sur votre PC…\n\n");
    EXPECT_EQ(build_route_notice({"m", true, TaskIntent::none}, "m", false, false), kLoading)
        << "a replaced requested model shows no fallback";
    // The route says "m" but the notice shows "openai:x": the displayed name is the second
    // argument, not the one in the route.
    EXPECT_EQ(build_route_notice(plain, "openai:x", true, false), "Modèle cloud → openai:x\nConnexion au fournisseur…\n\n");
}

TEST_F(RelayChatTurnTest, TheSaveRules) {
    const RelayChatSaveServices& save = s.save;
    const auto envelope = [](json payload) { return records::WsEnvelope{"chat.start", std::move(payload), std::nullopt}; };
    // Three calls, each with one reason to save nothing: no thread, an empty thread id, and a
    // valid thread with neither messages nor a non-blank answer.
    save_relay_chat(envelope({{"messages", {user("a")}}}), "x", save);
    save_relay_chat(envelope({{"messages", {user("a")}}, {"threadId", ""}}), "x", save);
    save_relay_chat(envelope({{"messages", json::array()}, {"threadId", "t"}}), " \n", save);
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(events.empty());

    // Of the three items only the user one becomes a row: the system message is left out, and so
    // is the item whose role is a number. Hence a messageCount of 1.
    save_relay_chat(envelope({{"messages", {json{{"role", "system"}, {"content", "s"}}, user("a"), json{{"role", 1}}}},
                              {"threadId", "t"}, {"model", "m"}}),
                    "  ", save);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].messages, (std::vector<records::HistoryRow>{{"user", "a"}})) << "a blank answer adds nothing";
    EXPECT_EQ(events.back()["details"], (json{{"messageCount", 1}, {"model", "m"}, {"threadId", "t"}}));

    // The stored answer is trimmed at both ends. The payload has no model, and the event's model
    // reads as null.
    save_relay_chat(envelope({{"messages", {user("a")}}, {"threadId", "t"}}), "\t réponse \n", save);
    EXPECT_EQ(saved.back().messages.back(), (records::HistoryRow{"assistant", "réponse"}));
    EXPECT_EQ(events.back()["details"]["model"], nullptr);
    // Two of the five calls saved something, and artifacts are extracted for those two alone.
    EXPECT_EQ(artifacts, 2);

    // "chat.done" that cannot be written saves nothing.
    saved.clear();
    rec.writer->fail_from(1);
    // finish_relay_chat sends "chat.done" before it saves and returns the write failure, so a
    // client that was not told of the end leaves no saved turn.
    EXPECT_FALSE(finish_relay_chat(envelope({{"messages", {user("a")}}, {"threadId", "t"}}), rec.sink, "r", save));
    EXPECT_TRUE(saved.empty());
}

// A save that fails (a full disk, a store that cannot be opened) is told on
// one line with the thread and the reason, and never logged as saved.
TEST_F(RelayChatTurnTest, AFailedSaveIsToldAndNeverLoggedAsSaved) {
    // A copy, so the failing save below does not replace the recording one in the fixture, which
    // is put back for the second half.
    RelayChatSaveServices save = s.save;
    save.save_conversation = [](const std::string&, const std::optional<std::string>&, const std::vector<std::string>&,
                                const std::vector<records::HistoryRow>&) -> Status {
        return fail(ErrorKind::disk_full, "chat_history.db : plus d'espace libre sur le disque");
    };
    ::testing::internal::CaptureStderr();
    save_relay_chat({"chat.start", {{"messages", {user("a")}}, {"threadId", "fil-9"}, {"model", "m"}}, std::nullopt},
                    "réponse", save);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Conversation du relais non enregistrée (fil « fil-9 ») : "
              "chat_history.db : plus d'espace libre sur le disque\n");
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(events.empty()) << events.front().dump();

    // The same save that succeeds is logged, and tells nothing.
    save.save_conversation = s.save.save_conversation;
    ::testing::internal::CaptureStderr();
    save_relay_chat({"chat.start", {{"messages", {user("a")}}, {"threadId", "fil-9"}}, std::nullopt}, "réponse", save);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "chat.saved");
}

// A turn reuses a status seen running while it is fresh; an older one is
// probed again.
TEST(EnsureModelServer, AFreshRunningStatusSparesTheProbe) {
    // The clock is origin plus seconds, moved by hand. The probe at 0 serves the call at 3, and
    // the call at 4 probes again. The call at 3 does not renew the status: age runs from the last
    // probe, otherwise the call at 4 would find it one second old.
    testing::FakeModelServer server;
    std::atomic<int> seconds{0};
    const auto origin = std::chrono::steady_clock::now();
    ollama::Environment env;
    env.base_url = server.url();
    env.now = [&] { return origin + std::chrono::seconds(seconds.load()); };
    ollama::OllamaRuntime rt(env);
    ASSERT_TRUE(ensure_model_server(rt).has_value());
    EXPECT_EQ(server.count("/api/tags"), 1u);
    seconds = 3;
    ASSERT_TRUE(ensure_model_server(rt).has_value());
    EXPECT_EQ(server.count("/api/tags"), 1u) << "three seconds old is still fresh";
    seconds = 4;
    ASSERT_TRUE(ensure_model_server(rt).has_value());
    EXPECT_EQ(server.count("/api/tags"), 2u);
}

}  // namespace
// A turn on a host without the server starts nothing and downloads nothing:
// installing is the window's to ask for.
TEST(EnsureModelServer, ARelayTurnNeverInstallsTheServer) {
    testing::FakeHttpServer downloads;
    testing::TempDir data;
    ollama::Environment env;
    // With this address, an empty candidate list and a program name not meant to exist, no running
    // or installed server should be found. Downloading would be the one way left to get one.
    env.base_url = "http://127.0.0.1:1";
    env.data_dir = [d = data.path()] { return d; };
    env.candidates = [] { return std::vector<std::filesystem::path>{}; };
    env.path_program = "tlx-absent-program";
    // Points at a local server that records requests, so an attempted download would show up in
    // the list checked below.
    env.archive_url = downloads.url() + "/ollama-linux-amd64.tgz";
    env.archive_sha256 = std::string(64, 'a');
    env.is_paired = [] { return true; };
    env.emit_host_status = [] {};
    ollama::OllamaRuntime rt(env);
    EXPECT_FALSE(ensure_model_server(rt).has_value());
    EXPECT_TRUE(downloads.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(data.path() / "cache" / "ollama-linux-amd64.tgz"));
}

}  // namespace tolvaranix::chat_turn

namespace tolvaranix::chat_turn {
namespace {

// The host's own save, into a data folder under a temp XDG_DATA_HOME: every
// turn saves the whole conversation again, and each artifact stays one file.
TEST(RelayChatSave, TurnsOfOneThreadWriteEachArtifactOnce) {
    tolvaranix::testing::TempDir tmp;
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    std::optional<std::string> saved_xdg;
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg = old;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);

    // Built after the variable is set, so the data folder is the temporary one whether it is
    // looked up now or at each save.
    auto save = RelayChatSaveServices::for_host();
    save.finish_request_metrics = [] {};
    json messages = json::array({user("Un plan ?")});
    // Saves first and appends the answer afterwards, since the save adds the answer to the
    // payload's messages itself. Appending first would put it in the history before its own save.
    const auto turn = [&](std::string_view answer) {
        save_relay_chat({"chat.start", {{"threadId", "fil-1"}, {"messages", messages}}, std::nullopt}, answer, save);
        messages.push_back(assistant(std::string(answer)));
    };
    // Plan is in the conversation for all three saves and Rapport for the last two, yet each must
    // end up as one file. The last turn brings no artifact and must add none.
    turn("Voici.\n```artifact:Plan\n- un\n```");
    messages.push_back(user("Un rapport ?"));
    turn("```artifact:Rapport\nTexte\n```");
    messages.push_back(user("Merci"));
    turn("De rien.");

    std::vector<std::string> markdown;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "Tolvaranix" / "creatives"))
        if (e.path().extension() == ".md") markdown.push_back(tolvaranix::testing::read_text(e.path()));
    // Directory iteration has no defined order, so the texts are sorted before the comparison.
    // Comparing the full list also catches an extra copy.
    std::sort(markdown.begin(), markdown.end());
    EXPECT_EQ(markdown, (std::vector<std::string>{"# Plan\n\n- un", "# Rapport\n\nTexte"}));

    // The environment belongs to the whole process: the old value is put back, or the variable
    // removed if there was none, so later tests do not look into a deleted folder.
    if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tolvaranix::chat_turn
