// The host's relay handlers behind the real session and the real dispatch,
// over a WebSocket to the fake cloud backend: what a web client sends comes
// back byte for byte, keyed on its requestId, and a slow handler holds only
// its own family.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "lib/host_status.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/handler_fixture.hpp"
#include "relay/handlers/install.hpp"
#include "relay/session/relay_session.hpp"
#include "relay_outbound/state.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay_handlers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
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
        const auto mark = relay::relay_start_mark(flags);
        session = std::async(std::launch::async, [this, mark] {
            return relay::run_relay_session({"host-42", "secret-42", backend.url()}, backend.url(), session_services,
                                            mark);
        });
        auto p = backend.peer(0);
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

}  // namespace
}  // namespace tolvaranix::relay_handlers
