// The host's relay handlers behind the real session and the real dispatch,
// over a WebSocket to the fake cloud backend: what a web client sends comes
// back byte for byte, keyed on its requestId, and a slow handler holds only
// its own family.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "context/store/documents.hpp"
#include "context/store/heartbeat_summary.hpp"
#include "lib/host_status.hpp"
#include "ollama/runtime.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/handler_fixture.hpp"
#include "relay/handlers/install.hpp"
#include "relay/handlers/knowledge_bases.hpp"
#include "relay/session/heartbeat.hpp"
#include "relay/session/relay_session.hpp"
#include "relay_outbound/state.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/fake_model_server.hpp"
#include "support/proc_stat.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay_handlers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <class F>
bool wait_for_condition(F condition, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

std::string frame(std::string_view type, const nlohmann::json& payload, std::string_view id) {
    return nlohmann::json{{"type", type}, {"payload", payload}, {"requestId", id}}.dump();
}

// A latch the test opens; what waits on it holds its handler's thread.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> armed{false};
    std::atomic<int> waiting{0};
    // Bounded: a test that failed before its release still ends.
    void wait() {
        ++waiting;
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, tolvaranix::testing::kStuckWorkDeadline, [&] { return open; }))
            ADD_FAILURE() << "un gestionnaire a attendu une porte que le test n'a pas ouverte";
    }
    // At most `limit`, then on: what waits here is slowed, not stopped.
    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool is_open() {
        std::lock_guard lock(mutex);
        return open;
    }
};

class RelayEndToEnd : public testing::HandlerTest {
protected:
    void SetUp() override {
        auto parts = lib::product_emitter_parts();
        parts.build = [] { return lib::HostStatus{}; };
        parts.app = []() -> platform::AppHandle { return nullptr; };
        lib::host_status_emitter().reset(parts);
        write_settings(R"({"contextLimits":{"maxFileMb":10}})");
    }
    void TearDown() override {
        gate.release();
        relay::request_relay_stop(flags);
        tolvaranix::testing::wait_or_abandon(session, "la session du relais ignore la demande d'arrêt");
        relay::set_relay_sink(std::nullopt);
        lib::host_status_emitter().reset(lib::product_emitter_parts());
    }

    // The session, the dispatch with the host's handlers (on this test's
    // store, data folder and job registry) and the settings file read as
    // the product reads it.
    void connect(RelayHandlerServices handler_services) {
        install_relay_handlers(dispatcher, std::move(handler_services));
        relay::RelaySessionServices s;
        s.transport.timings.status_period = status_period;
        s.transport.timings.request_timeout = 10s;
        s.transport.timings.write_timeout = 20s;
        s.transport.timings.idle_timeout = 60s;
        s.transport.timings.close_grace = 200ms;
        s.flags = &flags;
        s.load_settings = [] { return lib::load_host_settings(); };
        s.dispatch = [this](records::WsEnvelope envelope, relay::RelaySink sink) {
            dispatcher.dispatch(std::move(envelope), std::move(sink));
        };
        session_services = std::move(s);
        start_session(0);
    }
    // A session on the services of connect(), answered by the backend's
    // `index`th peer.
    void start_session(std::size_t index) {
        const auto mark = relay::relay_start_mark(flags);
        session = std::async(std::launch::async, [this, mark] {
            return relay::run_relay_session({"host-42", "secret-42", backend.url()}, backend.url(), session_services,
                                            mark);
        });
        auto p = backend.peer(index);
        ASSERT_TRUE(p);
        peer.emplace(*p);
        // The two statuses at connect come first.
        ASSERT_TRUE(peer->wait_for_texts(2));
    }

    // Every reply received so far with this requestId, in order.
    std::vector<std::string> replies(std::string_view id) const {
        std::vector<std::string> out;
        for (const auto& t : peer->texts()) {
            const auto j = nlohmann::json::parse(t, nullptr, false);
            if (j.is_object() && j["requestId"].is_string() && j["requestId"].get<std::string>() == id)
                out.push_back(t);
        }
        return out;
    }
    bool wait_replies(std::string_view id, std::size_t count, std::chrono::milliseconds limit = 60s) const {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (replies(id).size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::string ask(std::string_view type, const nlohmann::json& payload, std::string_view id) {
        peer->send_text(frame(type, payload, id));
        EXPECT_TRUE(wait_replies(id, 1)) << type;
        const auto got = replies(id);
        return got.empty() ? std::string() : got.front();
    }
    std::string payload_field(const std::string& reply, std::string_view key) const {
        return nlohmann::json::parse(reply)["payload"][key].dump();
    }

    std::chrono::milliseconds status_period{250};
    tolvaranix::testing::FakeRelayBackend backend;
    relay::RelayState flags;
    relay::RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
    relay::RelaySessionServices session_services;
    std::future<relay::RelaySessionEnd> session;
    std::optional<tolvaranix::testing::FakeRelayPeer> peer;
    Gate gate;
};

TEST_F(RelayEndToEnd, EveryFamilyAnswersByteForByteKeyedOnRequestId) {
    connect(services());

    EXPECT_EQ(ask("context.list", nullptr, "c1"), R"({"type":"context.list","payload":{"bases":[]},"requestId":"c1"})");
    const auto created = nlohmann::json::parse(ask("context.create", {{"name", "Docs"}}, "c2"));
    ASSERT_EQ(created["type"], "context.created");
    const auto base = created["payload"]["base"];
    const auto kb = base["id"].get<std::string>();
    EXPECT_EQ(ask("context.list", {}, "c3"),
              fmt::format(R"({{"type":"context.list","payload":{{"bases":[{{"createdAt":"{}","description":"","docCount":0,"id":"{}","name":"Docs","status":"ready","systemInstruction":""}}]}},"requestId":"c3"}})",
                          base["createdAt"].get<std::string>(), kb));
    EXPECT_EQ(ask("context.status", {{"knowledgeBaseId", kb}}, "c4"),
              R"({"type":"context.status","payload":{"documents":[],"links":[]},"requestId":"c4"})");
    EXPECT_EQ(ask("context.chunks", {{"documentId", "inconnu"}}, "c5"),
              R"({"type":"context.chunks","payload":{"chunks":[]},"requestId":"c5"})");
    EXPECT_EQ(ask("context.delete", {{"id", kb}}, "c6"),
              R"({"type":"context.deleted","payload":{},"requestId":"c6"})");

    EXPECT_EQ(ask("memory.list", nullptr, "m1"),
              R"({"type":"memory.list","payload":{"enabled":false,"facts":[]},"requestId":"m1"})");
    const auto added = nlohmann::json::parse(ask("memory.add", {{"content", "J'aime le thé"}}, "m2"));
    ASSERT_EQ(added["type"], "memory.added");
    const auto fact = added["payload"]["fact"];
    EXPECT_EQ(ask("memory.setEnabled", {{"enabled", true}}, "m3"),
              R"({"type":"memory.updated","payload":{"enabled":true},"requestId":"m3"})");
    EXPECT_EQ(ask("memory.list", {}, "m4"),
              fmt::format(R"({{"type":"memory.list","payload":{{"enabled":true,"facts":[{{"content":"J'aime le thé","createdAt":"{0}","id":"{1}","updatedAt":"{0}"}}]}},"requestId":"m4"}})",
                          fact["createdAt"].get<std::string>(), fact["id"].get<std::string>()));
    EXPECT_EQ(ask("memory.delete", {{"id", fact["id"]}}, "m5"),
              R"({"type":"memory.deleted","payload":{},"requestId":"m5"})");

    EXPECT_EQ(ask("playbook.list", nullptr, "p1"),
              R"({"type":"playbook.list","payload":{"playbooks":[{"description":"Explore un dossier lié et produit un résumé structuré en français.","id":"summarize-folder","name":"Résumer dossier","requiresLink":true}]},"requestId":"p1"})");

    EXPECT_EQ(ask("project.list", {}, "r1"),
              R"({"type":"project.list","payload":{"activeProjectId":null,"projects":[]},"requestId":"r1"})");
    EXPECT_EQ(ask("project.open", {{"id", 1}}, "r2"),
              R"({"type":"project.error","payload":{"message":"ID projet requis"},"requestId":"r2"})");

    EXPECT_EQ(ask("job.list", {}, "j1"), R"({"type":"job.status","payload":{"jobs":[]},"requestId":"j1"})");
    EXPECT_EQ(ask("job.start", {{"kind", "Context.sync"}}, "j2"),
              R"({"type":"job.error","payload":{"message":"Type de tâche inconnu : Context.sync"},"requestId":"j2"})");
    const auto queued = nlohmann::json::parse(ask("job.start", {{"kind", "context.syncAll"}}, "j3"));
    EXPECT_EQ(queued.dump(),
              fmt::format(R"({{"payload":{{"jobId":"{}","message":"Tâche en file d'attente","progress":0,"status":"queued"}},"requestId":"j3","type":"job.progress"}})",
                          queued["payload"]["jobId"].get<std::string>()));

    // Near misses and frames that are no envelope get no answer; every
    // request above got exactly one.
    peer->send_text(frame("Playbook.list", nullptr, "x1"));
    peer->send_text(frame("playbook.list ", nullptr, "x2"));
    peer->send_text("{pas du json");
    EXPECT_EQ(ask("job.list", {}, "j4"), R"({"type":"job.status","payload":{"jobs":[{"id":)" +
                                             queued["payload"]["jobId"].dump() +
                                             R"(,"kind":"context.syncAll","linkId":null,"message":"Synchronisation en file d'attente…","progress":0,"status":"queued"}]},"requestId":"j4"})");
    EXPECT_TRUE(replies("x1").empty());
    EXPECT_TRUE(replies("x2").empty());
    for (const auto* id : {"c1", "c2", "c3", "c4", "c5", "c6", "m1", "m2", "m3", "m4", "m5", "p1", "r1", "r2", "j1",
                           "j2", "j3", "j4"})
        EXPECT_EQ(replies(id).size(), 1u) << id;
    EXPECT_FALSE(peer->closed());
}

// An upload held inside its handler: pings are answered, statuses keep their
// grid and other families are answered meanwhile, through the socket.
TEST_F(RelayEndToEnd, ASlowHandlerHoldsOnlyItsOwnFamily) {
    auto s = services();
    // Creating a base asks too: only what comes after the arming is held.
    s.is_model_installed = [this](std::string_view) {
        if (gate.armed) gate.wait();
        return true;
    };
    connect(std::move(s));
    const auto kb = nlohmann::json::parse(ask("context.create", {{"name", "Docs"}}, "c1"));
    ASSERT_EQ(kb["type"], "context.created");
    gate.armed = true;

    peer->send_text(frame("context.upload",
                          {{"knowledgeBaseId", kb["payload"]["base"]["id"]}, {"filename", "a.txt"},
                           {"data", base::base64_encode("Salut")}},
                          "u1"));
    const auto held_at = Clock::now();
    while (gate.waiting.load() == 0 && Clock::now() - held_at < 20s) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(gate.waiting.load(), 1);

    const auto statuses_before = [&] {
        std::size_t n = 0;
        for (const auto& t : peer->texts()) n += t.find(R"("type":"host.status")") != std::string::npos;
        return n;
    }();
    for (int i = 0; i < 5; ++i) peer->send_ping(fmt::format("pendant-{}", i));
    EXPECT_EQ(ask("memory.list", {}, "m1"),
              R"({"type":"memory.list","payload":{"enabled":false,"facts":[]},"requestId":"m1"})");
    EXPECT_NE(ask("playbook.list", {}, "p1"), "");
    EXPECT_EQ(ask("job.list", {}, "j1"), R"({"type":"job.status","payload":{"jobs":[]},"requestId":"j1"})");
    EXPECT_TRUE(peer->wait_for([](const auto& frames) {
        return std::count_if(frames.begin(), frames.end(), [](const auto& f) {
                   return f.kind == tolvaranix::testing::FrameKind::pong && f.data.starts_with("pendant-");
               }) == 5;
    }));
    // Two more ticks of the grid while the upload is still held.
    EXPECT_TRUE(peer->wait_for([&](const auto& frames) {
        std::size_t n = 0;
        for (const auto& f : frames)
            n += f.kind == tolvaranix::testing::FrameKind::text && f.data.find(R"("type":"host.status")") != std::string::npos;
        return n >= statuses_before + 2;
    }));
    // The upload is held before its first progress message.
    EXPECT_TRUE(replies("u1").empty());

    gate.release();
    ASSERT_TRUE(wait_replies("u1", 4));
    EXPECT_NE(replies("u1").back().find(R"("type":"context.upload.done")"), std::string::npos) << replies("u1").back();
}

// The message cap comes from the settings: a 10 MiB file (about 14 MiB of
// frame) goes through; one byte more fails its own request, and the session
// goes on.
TEST_F(RelayEndToEnd, TenMebibyteUploadThroughTheSocketAndOneMoreFailsOnlyItsRequest) {
    status_period = 2s;
    connect(services());
    const auto kb = nlohmann::json::parse(ask("context.create", {{"name", "Docs"}}, "c1"))["payload"]["base"]["id"];
    const auto upload = [&](std::string_view id, std::string_view name, std::size_t size) {
        peer->send_text(frame("context.upload",
                              {{"knowledgeBaseId", kb}, {"filename", name}, {"data", base::base64_encode(std::string(size, 'x'))}},
                              id));
    };
    constexpr std::size_t limit = 10u * 1024 * 1024;
    // An image is described, not chunked: the boundary file stays cheap to index.
    upload("u1", "limite.png", limit);
    ASSERT_TRUE(wait_replies("u1", 4, 120s));
    const auto done = replies("u1");
    EXPECT_EQ(done[0], R"({"type":"context.upload.progress","payload":{"message":"Réception du fichier…","percent":10},"requestId":"u1"})");
    EXPECT_EQ(done[1], R"({"type":"context.upload.progress","payload":{"message":"Extraction et indexation…","percent":40},"requestId":"u1"})");
    EXPECT_EQ(done[2], R"({"type":"context.upload.progress","payload":{"message":"Terminé","percent":100},"requestId":"u1"})");
    EXPECT_NE(done[3].find(R"("type":"context.upload.done")"), std::string::npos) << done[3];
    std::uintmax_t stored = 0;
    for (const auto& e : fs::recursive_directory_iterator(data_dir / "context"))
        if (e.is_regular_file()) stored += e.file_size();
    EXPECT_EQ(stored, limit);

    upload("u2", "trop.png", limit + 1);
    ASSERT_TRUE(wait_replies("u2", 3, 120s));
    EXPECT_EQ(replies("u2").back(),
              R"x({"type":"context.error","payload":{"message":"Fichier trop volumineux (max 10 Mo)"},"requestId":"u2"})x");
    EXPECT_EQ(ask("memory.list", {}, "m1"),
              R"({"type":"memory.list","payload":{"enabled":false,"facts":[]},"requestId":"m1"})");
    EXPECT_FALSE(peer->closed());
    EXPECT_EQ(backend.peers_accepted(), 1u);
}


// The relay drops (no close frame) while two large uploads index, each
// embedding slowed to 25 ms: left to run they would hold both threads of the
// upload lane for over half a minute. They stop at their next embedding, so
// the next session's small upload is answered while the slowing still holds,
// and their documents are left "error" with the interruption, without chunks.
TEST_F(RelayEndToEnd, ADroppedSessionsUploadsStopAndTheNextSessionsUploadIsAnsweredAtOnce) {
    auto s = services();
    std::atomic<int> embeds{0};
    s.index.embed = [this, &embeds, embed = s.index.embed](std::string_view text) {
        if (gate.armed) {
            ++embeds;
            gate.wait_for(25ms);
        }
        return embed(text);
    };
    connect(std::move(s));
    const auto kb = nlohmann::json::parse(ask("context.create", {{"name", "Docs"}}, "c1"))["payload"]["base"]["id"];
    gate.armed = true;
    // About 1 450 chunks each.
    constexpr std::size_t big = 2u << 20;
    for (const auto* id : {"u1", "u2"})
        peer->send_text(frame("context.upload",
                              {{"knowledgeBaseId", kb}, {"filename", fmt::format("gros-{}.txt", id)},
                               {"data", base::base64_encode(std::string(big, id[1]))}},
                              id));
    ASSERT_TRUE(wait_replies("u1", 2) && wait_replies("u2", 2));
    ASSERT_TRUE(wait_for_condition([&] { return embeds.load() >= 4; }, 30s));
    peer->drop();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    (void)session.get();

    start_session(1);
    const auto sent = Clock::now();
    peer->send_text(frame("context.upload",
                          {{"knowledgeBaseId", kb}, {"filename", "petit.txt"}, {"data", base::base64_encode("Salut!")}},
                          "n1"));
    // Well under what the two uploads would still take; the slowing holds.
    ASSERT_TRUE(wait_replies("n1", 1, 20s)) << "la session suivante attend les envois de la précédente";
    const auto first = Clock::now() - sent;
    ASSERT_TRUE(wait_replies("n1", 4, 20s));
    const auto done = Clock::now() - sent;
    EXPECT_FALSE(gate.is_open());
    EXPECT_NE(replies("n1").back().find(R"("type":"context.upload.done")"), std::string::npos) << replies("n1").back();
    std::printf("première réponse de la session suivante en %lld ms, envoi terminé en %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(done).count()));

    // The held uploads' documents: "error" with the interruption, no chunk.
    const auto held_documents = [&] {
        std::vector<records::ContextDocument> out;
        auto docs = store::list_documents(store, kb.get<std::string>());
        if (docs)
            for (auto& d : *docs)
                if (d.filename != "petit.txt") out.push_back(std::move(d));
        return out;
    };
    ASSERT_TRUE(wait_for_condition(
        [&] {
            const auto docs = held_documents();
            return docs.size() == 2 && std::all_of(docs.begin(), docs.end(), [](const auto& d) { return d.status == "pending"; });
        },
        20s));
    for (const auto& d : held_documents()) {
        EXPECT_EQ(d.error_message.value_or(""), kUploadSessionEnded) << d.filename;
        EXPECT_EQ(d.chunk_count, 0u) << d.filename;
    }
    auto chunks = store.with_context_db_read([](store::Db& db) {
        return db.query_row("SELECT COUNT(*) FROM chunks", [](const store::Statement& r) { return r.get_int64(0); });
    });
    ASSERT_TRUE(chunks) << chunks.error();
    EXPECT_EQ(*chunks, 1) << "only the small upload's chunk";
    // Nothing of the old session's uploads reached the new one.
    EXPECT_TRUE(replies("u1").empty() && replies("u2").empty());
}

// The relay drops while an image upload is about to be described (held as
// its indexing reads the settings, just before the description): once let
// go, the upload asks the vision model nothing, and its document is left
// "error" with the interruption.
TEST_F(RelayEndToEnd, ADroppedSessionsImageUploadDescribesNothing) {
    auto s = services();
    std::atomic<int> settings_reads{0};
    std::atomic<int> descriptions{0};
    s.index.load_settings = [this, &settings_reads, load = s.index.load_settings] {
        if (gate.armed) {
            ++settings_reads;
            gate.wait();
        }
        return load();
    };
    s.index.describe_image = [&descriptions, describe = s.index.describe_image](std::string_view image) {
        ++descriptions;
        return describe(image);
    };
    connect(std::move(s));
    const auto kb = nlohmann::json::parse(ask("context.create", {{"name", "Images"}}, "c1"))["payload"]["base"]["id"];
    gate.armed = true;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
    peer->send_text(frame("context.upload",
                          {{"knowledgeBaseId", kb}, {"filename", "photo.png"}, {"data", base::base64_encode(png)}},
                          "u1"));
    ASSERT_TRUE(wait_for_condition([&] { return settings_reads.load() >= 1; }, 30s)) << "l'envoi n'a pas atteint son indexation";
    peer->drop();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    (void)session.get();
    gate.release();

    const auto photo = [&]() -> std::optional<records::ContextDocument> {
        auto docs = store::list_documents(store, kb.get<std::string>());
        if (docs)
            for (auto& d : *docs)
                if (d.filename == "photo.png") return d;
        return std::nullopt;
    };
    ASSERT_TRUE(wait_for_condition([&] { return photo() && photo()->status == "pending"; }, 20s))
        << (photo() ? photo()->status : "aucun document");
    EXPECT_EQ(photo()->error_message.value_or(""), kUploadSessionEnded);
    EXPECT_EQ(photo()->chunk_count, 0u);
    EXPECT_EQ(descriptions.load(), 0) << "l'image d'une session terminée a été décrite";
}

// Four relay pulls, each held by the fake "ollama" program (and a child it
// forked in its own group), fill the pull lane; the relay drops. Their pulls
// are stopped, their process groups ended (nothing removed from what the
// server downloaded), and the next session's pull is answered at once.
TEST_F(RelayEndToEnd, ADroppedSessionsPullsStopAndTheNextSessionsPullIsAnsweredAtOnce) {
    // Both live as long as the installed handlers, which end after this body.
    auto model_server = std::make_shared<tolvaranix::testing::FakeModelServer>();
    model_server->set_models({"nomic-embed-text:latest"});
    const fs::path control = tmp.path() / "fake-ollama";
    const fs::path program = tmp.path() / "bin" / "ollama";
    fs::create_directories(control);
    fs::create_directories(program.parent_path());
    fs::copy_file(TLX_FAKE_OLLAMA, program, fs::copy_options::overwrite_existing);
    ::setenv("TLX_FAKE_OLLAMA_DIR", control.c_str(), 1);
    const auto control_file = [&](const std::string& name, const std::string& text) {
        tolvaranix::testing::write_text(control / name, text);
    };
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\nfork\nwait release\n");
    ollama::Environment env;
    env.base_url = model_server->url();
    env.data_dir = [d = data_dir] { return d; };
    env.candidates = [program] { return std::vector<fs::path>{program}; };
    env.path_program = "tlx-absent-program";
    env.is_paired = [] { return false; };
    env.emit_host_status = [] {};
    auto runtime = std::make_shared<ollama::OllamaRuntime>(env);
    ToolHandlerServices tools;
    tools.model_pull.start_model_server = [runtime, model_server] {
        return runtime->start_ollama({}, ollama::Install::never);
    };
    tools.model_pull.pull = [runtime](std::string_view model, const ollama::OllamaProgressCallback& progress,
                                      std::stop_token stop) {
        return runtime->pull_ollama_model(model, {}, progress, ollama::Install::never, std::move(stop));
    };
    install_tool_relay_handlers(dispatcher, std::move(tools));
    // Whatever the test's end, the held programs are let go, and the
    // children they forked (which hold the pull's pipes) ended.
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } release{[&] {
        control_file("release", "1");
        std::ifstream children(control / "pull_children");
        for (std::string line; std::getline(children, line);)
            if (const pid_t child = std::atoi(line.c_str()); child > 0) ::kill(child, SIGKILL);
        ::unsetenv("TLX_FAKE_OLLAMA_DIR");
    }};

    const auto lines_of = [&](const std::string& name) {
        std::vector<std::string> out;
        std::ifstream in(control / name);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // The pids of the fake program's runs with these arguments.
    const auto runs_of = [&](std::string_view args) {
        std::vector<pid_t> out;
        for (const auto& line : lines_of("calls.log")) {
            std::istringstream fields(line);
            std::string pid, run_args;
            std::getline(fields, pid, '\t');
            std::getline(fields, run_args, '\t');
            if (run_args == args || (args.ends_with(' ') && run_args.starts_with(args))) out.push_back(std::stoi(pid));
        }
        return out;
    };

    connect(services());
    const std::vector<std::string> held = {"p1", "p2", "p3", "p4"};
    for (const auto& id : held) peer->send_text(frame("model.pull", {{"model", "llama3.2:3b"}}, id));
    ASSERT_TRUE(wait_for_condition([&] { return lines_of("pull_children").size() == 4; }, 30s))
        << lines_of("pull_children").size() << " téléchargement(s) tenu(s)";
    for (const auto& id : held) ASSERT_TRUE(wait_replies(id, 2, 30s)) << id;
    std::vector<pid_t> processes = runs_of("pull llama3.2:3b");
    ASSERT_EQ(processes.size(), 4u);
    for (const auto& line : lines_of("pull_children")) processes.push_back(std::stoi(line));

    peer->drop();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    (void)session.get();
    // The next pull goes through at once, unless it waits behind the held ones.
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\n");

    start_session(1);
    const auto sent = Clock::now();
    peer->send_text(frame("model.pull", {{"model", "qwen2.5:0.5b"}}, "n1"));
    ASSERT_TRUE(wait_replies("n1", 1, 10s)) << "la session suivante attend les téléchargements de la précédente";
    const auto first = Clock::now() - sent;
    EXPECT_LT(first, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(first).count() << " ms";
    ASSERT_TRUE(wait_for_condition(
        [&] { return !replies("n1").empty() && replies("n1").back().find("model.pull.done") != std::string::npos; }, 20s))
        << (replies("n1").empty() ? "" : replies("n1").back());
    std::printf("première réponse de la session suivante en %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));

    EXPECT_TRUE(wait_for_condition(
        [&] { return std::all_of(processes.begin(), processes.end(), tolvaranix::testing::process_gone); }, 10s))
        << "un téléchargement de la session terminée vit encore";
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(tolvaranix::testing::group_alive(processes[i])) << "groupe " << processes[i];
    EXPECT_TRUE(runs_of("rm ").empty()) << "ce que le serveur a téléchargé a été retiré";
    for (const auto& id : held) EXPECT_TRUE(replies(id).empty()) << "rien de l'ancienne session sur la nouvelle : " << id;
}

// A terminal run ends with the session that asked for it, whether the
// connection drops or the host stops its relay (the PC unpaired): its whole
// group gets SIGTERM first, nothing of it reaches the next session, and the
// run sent again there runs alone in its folder.
TEST_F(RelayEndToEnd, ATerminalRunEndsWithItsSessionAndItsResendRunsAlone) {
    const fs::path bin = tmp.path() / "bin";
    const fs::path folder = tmp.path() / "projet";
    fs::create_directories(bin);
    fs::create_directories(folder);
    const auto script = [&](const std::string& name, const std::string& body) {
        tolvaranix::testing::write_text(bin / name, "#!/bin/sh\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // "npm install" takes its folder; told to stop, it takes its time to put it back.
    const std::string beside = "if [ -e modules.lock ]; then echo 'côte à côte'; exit 9; fi; ";
    script("npm", beside + ": > modules.lock; echo $$ >> pids; trap 'sleep 0.5; echo reçu >> term; "
                           "rm -f modules.lock; exit 143' TERM; echo installe; while :; do sleep 0.1; done\n");
    script("npx", beside + "echo seul; exit 0\n");
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    const auto lines_of = [&](const std::string& name) {
        std::vector<std::string> out;
        std::ifstream in(folder / name);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // Whatever the test's end, PATH is put back and no run is left behind.
    struct Restore {
        std::function<void()> run;
        ~Restore() { run(); }
    } restore{[&] {
        ::setenv("PATH", saved_path.c_str(), 1);
        for (const auto& line : lines_of("pids"))
            if (const pid_t pid = std::atoi(line.c_str()); pid > 0 && tolvaranix::testing::group_alive(pid))
                ::kill(-pid, SIGKILL);
    }};
    install_tool_relay_handlers(dispatcher, ToolHandlerServices{});
    const nlohmann::json install = {{"program", "npm"}, {"cwd", folder.string()}, {"timeoutSecs", 600}};
    const auto running = [&](std::string_view id) {
        return wait_for_condition(
            [&] { return !replies(id).empty() && replies(id).front().find("installe") != std::string::npos; }, 30s);
    };
    const auto stopped = [&](std::size_t run) {
        return wait_for_condition(
            [&] {
                const auto pids = lines_of("pids");
                return pids.size() > run && !tolvaranix::testing::group_alive(std::stoi(pids[run]));
            },
            10s);
    };

    connect(services());
    peer->send_text(frame("terminal.exec", install, "t1"));
    ASSERT_TRUE(running("t1"));
    peer->drop();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    (void)session.get();

    start_session(1);
    peer->send_text(frame("terminal.exec", {{"program", "npx"}, {"cwd", folder.string()}}, "t2"));
    ASSERT_TRUE(wait_replies("t2", 2, 30s));
    EXPECT_EQ(replies("t2"),
              (std::vector<std::string>{
                  R"({"type":"terminal.output","payload":{"data":"seul","stream":"stdout"},"requestId":"t2"})",
                  R"({"type":"terminal.done","payload":{"exitCode":0},"requestId":"t2"})"}));
    EXPECT_TRUE(stopped(0)) << "la commande de la session coupée vit encore";
    EXPECT_TRUE(replies("t1").empty()) << "rien de l'ancienne session sur la nouvelle";

    // "Délier ce PC" stops the relay first: the run it still holds ends too.
    peer->send_text(frame("terminal.exec", install, "t3"));
    ASSERT_TRUE(running("t3"));
    relay::request_relay_stop(flags);
    EXPECT_TRUE(stopped(1)) << "la commande vit encore après l'arrêt du relais";
    EXPECT_EQ(lines_of("term"), (std::vector<std::string>{"reçu", "reçu"}));
    EXPECT_FALSE(fs::exists(folder / "modules.lock"));
}

// A 1 MiB base name (or description) is refused before anything is stored,
// through the socket, with the bound's French text; 200 characters of two
// bytes each are taken. A name stored before the bound goes out cut, so the
// heartbeat stays under 4 KiB.
TEST_F(RelayEndToEnd, AMebibyteBaseNameIsRefusedAndTheHeartbeatStaysSmall) {
    connect(services());
    const std::string huge(1u << 20, 'n');
    EXPECT_EQ(ask("context.create", {{"name", huge}}, "c1"),
              R"x({"type":"context.error","payload":{"message":"Nom trop long (max 200 caractères)"},"requestId":"c1"})x");
    EXPECT_EQ(ask("context.create", {{"name", "Docs"}, {"description", huge}}, "c2"),
              R"x({"type":"context.error","payload":{"message":"Description trop longue (max 2000 caractères)"},"requestId":"c2"})x");
    std::string at_bound;
    for (int i = 0; i < 200; ++i) at_bound += "é";
    EXPECT_EQ(nlohmann::json::parse(ask("context.create", {{"name", at_bound + "é"}}, "c3"))["type"], "context.error");
    const auto created = nlohmann::json::parse(ask("context.create", {{"name", at_bound}}, "c4"));
    ASSERT_EQ(created["type"], "context.created");
    const auto listed = nlohmann::json::parse(ask("context.list", {}, "c5"))["payload"]["bases"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], at_bound);

    // A row written before names had a bound.
    auto old_row = store.with_context_db([&](store::Db& db) -> Status {
        auto r = db.execute("INSERT INTO knowledge_bases (id, name, description, status, created_at) "
                            "VALUES ('ancienne', ?1, '', 'ready', '2020-01-01T00:00:00Z')",
                            huge);
        if (!r) return fail(r.error());
        return {};
    });
    ASSERT_TRUE(old_row) << old_row.error();
    relay::HeartbeatSources sources;
    sources.context_summary = [this] { return store::summarize_bases_for_heartbeat(store); };
    relay::BackendTransport transport;
    transport.timings.request_timeout = 20s;
    ASSERT_TRUE(relay::send_heartbeat({"host-42", "secret-42", backend.url()}, backend.url(), sources, transport));
    const auto sent = backend.requests("/functions/v1/runner-heartbeat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(sent[0].body.size(), 4096u);
    const auto bases = nlohmann::json::parse(sent[0].body)["context_summary"];
    ASSERT_EQ(bases.size(), 2u);
    EXPECT_EQ(bases[0]["name"], at_bound);
    EXPECT_EQ(bases[1]["name"], std::string(200, 'n'));
}

}  // namespace
}  // namespace tolvaranix::relay_handlers
