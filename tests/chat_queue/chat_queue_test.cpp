#include "chat_queue/chat_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "support/recording_relay.hpp"

namespace tolvaranix::chat_queue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits (briefly polling) until `done` holds; false after 60 s, room for a
// loaded machine running the sanitizer build.
template <class F>
bool eventually(F done) {
    for (auto limit = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < limit;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// A door the session bodies wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] { return open_; });
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::string id_text(const records::WsEnvelope& e) { return e.request_id.value_or("<none>"); }

// Sessions whose bodies the test scripts, with the activity log, the
// host-status emissions and the bodies' runs recorded.
class ChatQueueTest : public ::testing::Test {
protected:
    ChatQueueTest() {
        ChatSessionServices& s = services;
        s.run_relay_chat = [this](const records::WsEnvelope& e, const relay::RelaySink& k, const CancelFlag& c) {
            return body(chat_body, e, k, c);
        };
        s.run_playbook = [this](const records::WsEnvelope& e, const relay::RelaySink& k, const CancelFlag& c) {
            return body(playbook_body, e, k, c);
        };
        s.emit_host_status = [this] {
            emitted.fetch_add(1);
            if (on_emit) on_emit();
        };
        s.has_active_jobs = [this] { return jobs_active.load(); };
        s.append_client_event = [this](std::string_view event, json details) {
            std::lock_guard lock(mutex);
            events.push_back(json{{"event", event}, {"details", details}});
        };
        s.cancel_job = [this](std::string_view id) {
            std::lock_guard lock(mutex);
            cancelled_jobs.emplace_back(id);
            return true;
        };
        sessions = std::make_unique<ChatSessions>(s, cells);
    }
    // The sessions again, with other bounds on what waits.
    void restart(ChatQueueLimits limits) {
        gate.open();
        sessions = std::make_unique<ChatSessions>(services, cells, limits);
        gate.close();
    }
    ~ChatQueueTest() override {
        gate.open();
        sessions.reset();
        relay::set_relay_sink(std::nullopt);
    }

    Status body(const SessionBody& script, const records::WsEnvelope& e, const relay::RelaySink& k,
                const CancelFlag& c) {
        const int now = running.fetch_add(1) + 1;
        int seen = max_running.load();
        while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(mutex);
            ran.push_back(id_text(e));
        }
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { n.fetch_sub(1); }
        } leave{running};
        return script ? script(e, k, c) : Status{};
    }

    records::WsEnvelope request(std::optional<std::string> id, json payload = json::object()) {
        return records::WsEnvelope{"chat.start", std::move(payload), std::move(id)};
    }
    std::size_t enqueue(std::optional<std::string> id, ChatSessionKind kind = ChatSessionKind::chat) {
        return sessions->enqueue_chat_request(kind, request(std::move(id)), rec.sink);
    }
    bool idle() {
        return eventually([&] { return sessions->idle(); });
    }
    std::vector<std::string> ran_ids() {
        std::lock_guard lock(mutex);
        return ran;
    }
    std::vector<json> logged() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Frames of one request, as "type payload".
    std::vector<std::string> frames_of(const json& id) {
        std::vector<std::string> out;
        for (const auto& e : rec.writer->envelopes())
            if (e["requestId"] == id) out.push_back(e["type"].get<std::string>() + " " + e["payload"].dump());
        return out;
    }

    // The same without "chat.queued", which is sent apart and may arrive late.
    std::vector<std::string> session_frames_of(const json& id) {
        auto out = frames_of(id);
        std::erase_if(out, [](const std::string& f) { return f.starts_with("chat.queued "); });
        return out;
    }

    ChatSessionServices services;
    testing::RecordingSink rec = testing::make_recording_sink();
    Gate gate;
    SessionBody chat_body, playbook_body;
    std::function<void()> on_emit;
    std::atomic<int> running{0}, max_running{0}, emitted{0};
    std::atomic<bool> jobs_active{false};
    std::mutex mutex;  // guards: ran, events, cancelled_jobs
    std::vector<std::string> ran;
    std::vector<json> events;
    std::vector<std::string> cancelled_jobs;
    lib::HostStatusCells cells;  // the host status's count, the sessions' own
    std::unique_ptr<ChatSessions> sessions;
};

TEST_F(ChatQueueTest, PositionsCountTheWaitingRequestsOnly) {
    chat_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag&) -> Status {
        gate.wait();
        return {};
    };
    EXPECT_EQ(enqueue("r1"), 1u) << "an idle host runs the first request at once";
    ASSERT_TRUE(eventually([&] { return sessions->active_sessions() == 1; }));
    EXPECT_EQ(sessions->chat_queue_len(), 0u);
    EXPECT_EQ(enqueue("r2"), 1u) << "one running, none waiting";
    EXPECT_EQ(enqueue("r3"), 2u);
    EXPECT_EQ(enqueue(std::nullopt), 3u);
    const auto queued = [&](const json& id) {
        auto out = frames_of(id);
        std::erase_if(out, [](const std::string& f) { return !f.starts_with("chat.queued "); });
        return out;
    };
    ASSERT_TRUE(eventually([&] { return queued("r3").size() == 1 && queued(nullptr).size() == 1; }));
    EXPECT_EQ(queued("r3"), std::vector<std::string>{R"(chat.queued {"position":2,"waitingAhead":1})"});
    EXPECT_EQ(queued(nullptr), std::vector<std::string>{R"(chat.queued {"position":3,"waitingAhead":2})"});
    EXPECT_TRUE(frames_of("r2").empty());

    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_EQ(ran_ids(), (std::vector<std::string>{"r1", "r2", "r3", "<none>"}));
    EXPECT_EQ(max_running.load(), 1) << "one session at a time";
    EXPECT_EQ(sessions->active_sessions(), 0u);
}

TEST_F(ChatQueueTest, AChatSessionReportsItsStartAndEndAndAnErrorOnce) {
    chat_body = [&](const records::WsEnvelope& e, const relay::RelaySink& k, const CancelFlag&) -> Status {
        (void)relay::send_chat_delta(k, e.request_id, "partiel");
        return fail("Le modèle a échoué.");
    };
    enqueue("r1");
    ASSERT_TRUE(idle());
    EXPECT_EQ(rec.writer->frames(),
              (std::vector<std::string>{
                  R"({"type":"host.status","payload":{"queueDepth":0,"status":"online"},"requestId":null})",
                  R"({"type":"chat.delta","payload":{"content":"partiel"},"requestId":"r1"})",
                  R"({"type":"chat.error","payload":{"message":"Le modèle a échoué."},"requestId":"r1"})",
                  R"({"type":"host.status","payload":{"queueDepth":0,"status":"online"},"requestId":null})"}));
    EXPECT_EQ(logged(),
              (std::vector<json>{
                  {{"event", "chat.session_started"}, {"details", {{"requestId", "r1"}}}},
                  {{"event", "chat.error"}, {"details", {{"message", "Le modèle a échoué."}, {"requestId", "r1"}}}},
                  {{"event", "chat.session_ended"}, {"details", {{"requestId", "r1"}}}}}));
    EXPECT_EQ(emitted.load(), 2) << "at the start and at the end";

    // A request without requestId: its events carry null; a success of the
    // turn adds nothing of the session's own.
    chat_body = nullptr;
    jobs_active = true;
    enqueue(std::nullopt);
    ASSERT_TRUE(idle());
    EXPECT_EQ(logged().at(3), (json{{"event", "chat.session_started"}, {"details", {{"requestId", nullptr}}}}));
    EXPECT_EQ(logged().size(), 5u);
    const auto frames = rec.writer->frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[4], R"({"type":"host.status","payload":{"queueDepth":0,"status":"busy"},"requestId":null})");
}

TEST_F(ChatQueueTest, PlaybookSessionsCloseWithDoneOrErrorAndLogNothing) {
    playbook_body = [&](const records::WsEnvelope& e, const relay::RelaySink&, const CancelFlag&) -> Status {
        if (e.request_id == "bad") return fail("Playbook inconnu : x");
        return {};
    };
    enqueue("ok", ChatSessionKind::playbook);
    ASSERT_TRUE(idle());
    enqueue("bad", ChatSessionKind::playbook);
    ASSERT_TRUE(idle());
    EXPECT_EQ(frames_of("ok"), std::vector<std::string>{"chat.done {}"});
    EXPECT_EQ(frames_of("bad"), std::vector<std::string>{R"(chat.error {"message":"Playbook inconnu : x"})"});
    EXPECT_EQ(frames_of(nullptr).size(), 4u) << "host.status at the start and the end of each";
    EXPECT_TRUE(logged().empty());
}

TEST_F(ChatQueueTest, CancelOfWaitingRequestsRemovesThemAndAnswersDone) {
    chat_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag&) -> Status {
        gate.wait();
        return {};
    };
    auto connected = testing::make_recording_sink();
    relay::set_relay_sink(connected.sink);
    enqueue("run");
    ASSERT_TRUE(eventually([&] { return sessions->active_sessions() == 1; }));
    enqueue("a");
    enqueue("twice");
    enqueue(std::nullopt);
    enqueue("twice");
    enqueue("b");

    sessions->cancel_chat_request(request("twice"));
    EXPECT_EQ(sessions->chat_queue_len(), 3u) << "both entries of that id go";
    ASSERT_TRUE(connected.writer->wait_for_frames(1));
    EXPECT_EQ(connected.writer->frames(),
              std::vector<std::string>{R"({"type":"chat.done","payload":{},"requestId":"twice"})"});

    // Offline: removed all the same, nothing sent.
    relay::set_relay_sink(std::nullopt);
    sessions->cancel_chat_request(request("a"));
    EXPECT_EQ(sessions->chat_queue_len(), 2u);
    sessions->cancel_chat_request(request("unknown"));  // neither waiting nor running: ignored
    sessions->cancel_chat_request(request(""));         // an empty id cancels the running ones only
    EXPECT_EQ(sessions->chat_queue_len(), 2u) << "waiting requests stay";

    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_EQ(ran_ids(), (std::vector<std::string>{"run", "<none>", "b"}));
    EXPECT_TRUE(frames_of("a").empty());
    EXPECT_EQ(connected.writer->frames().size(), 1u);
}

TEST_F(ChatQueueTest, CancelOfARunningRequestRaisesItsFlag) {
    // The turn stops at its next check and closes with "chat.done" itself;
    // the playbook's agent loop answers "Annulé".
    chat_body = [&](const records::WsEnvelope& e, const relay::RelaySink& k, const CancelFlag& c) -> Status {
        EXPECT_TRUE(eventually([&] { return c->load(); }));
        return relay::send_chat_done(k, e.request_id);
    };
    playbook_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag& c) -> Status {
        EXPECT_TRUE(eventually([&] { return c->load(); }));
        return fail("Annulé");
    };
    enqueue("chat");
    ASSERT_TRUE(eventually([&] { return ran_ids().size() == 1; }));
    sessions->cancel_chat_request(request("chat"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(frames_of("chat"), std::vector<std::string>{"chat.done {}"});

    enqueue("play", ChatSessionKind::playbook);
    ASSERT_TRUE(eventually([&] { return ran_ids().size() == 2; }));
    sessions->cancel_chat_request(request(std::nullopt));  // no id: every running request
    ASSERT_TRUE(idle());
    EXPECT_EQ(frames_of("play"), std::vector<std::string>{R"(chat.error {"message":"Annulé"})"});
}

TEST_F(ChatQueueTest, ACancelRightAfterThePopIsNotLost) {
    // The session is held at its first step, before its body runs.
    Gate started;
    std::atomic<bool> hold{true};
    on_emit = [&] {
        if (hold.exchange(false)) {
            started.open();
            gate.wait();
        }
    };
    std::atomic<bool> seen{false};
    chat_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag& c) -> Status {
        seen = c->load();
        return {};
    };
    enqueue("r1");
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(sessions->chat_queue_len(), 0u);
    sessions->cancel_chat_request(request("r1"));
    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(seen.load());
}

TEST_F(ChatQueueTest, AThrowingBodyEndsItsSessionOnceAndTheWorkerGoesOn) {
    chat_body = [&](const records::WsEnvelope& e, const relay::RelaySink&, const CancelFlag&) -> Status {
        if (e.request_id == "crash") throw std::runtime_error("plus de mémoire");
        return {};
    };
    playbook_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag&) -> Status {
        throw 42;
    };
    on_emit = [&] {
        if (sessions->active_sessions() == 1) throw std::logic_error("emitter down");
    };
    cells.add_active_session();  // a session counted elsewhere stays counted
    enqueue("crash");
    enqueue("pb", ChatSessionKind::playbook);
    enqueue("after");
    ASSERT_TRUE(idle());
    EXPECT_EQ(session_frames_of("crash"),
              std::vector<std::string>{R"(chat.error {"message":"Session de chat interrompue : plus de mémoire"})"});
    EXPECT_EQ(session_frames_of("pb"),
              std::vector<std::string>{R"(chat.error {"message":"Session de chat interrompue."})"});
    EXPECT_EQ(ran_ids(), (std::vector<std::string>{"crash", "pb", "after"}));
    EXPECT_EQ(sessions->active_sessions(), 1u) << "each end lowered the count once";
    const auto events = logged();
    ASSERT_EQ(events.size(), 5u) << "the playbook logs nothing";
    EXPECT_EQ(events[2]["event"], "chat.session_ended");
}

TEST_F(ChatQueueTest, ABrokenConnectionStillRunsTheSessionToItsEnd) {
    rec.writer->fail_from(1);
    chat_body = [&](const records::WsEnvelope& e, const relay::RelaySink& k, const CancelFlag&) -> Status {
        return relay::send_chat_done(k, e.request_id);  // the turn's result is that failed send
    };
    enqueue("r1");
    ASSERT_TRUE(idle());
    EXPECT_EQ(sessions->active_sessions(), 0u);
    EXPECT_EQ(logged().at(1), (json{{"event", "chat.error"}, {"details", {{"message", "connexion fermée"}, {"requestId", "r1"}}}}));
}

TEST_F(ChatQueueTest, JobCancelReadsTheJobIdElseTheRequestId) {
    sessions->handle_job_cancel({"job.cancel", {{"jobId", "j1"}}, std::string("r")});
    sessions->handle_job_cancel({"job.cancel", {{"jobId", 7}}, std::string("r2")});
    sessions->handle_job_cancel({"job.cancel", json::array(), std::nullopt});
    std::lock_guard lock(mutex);
    EXPECT_EQ(cancelled_jobs, (std::vector<std::string>{"j1", "r2"}));
    EXPECT_TRUE(rec.writer->frames().empty()) << "no reply";
}

// Producers and cancellers on many threads at once: every request either
// runs once or is cancelled while waiting, each ends with exactly one
// closing message, and one session runs at a time.
TEST_F(ChatQueueTest, ConcurrentProducersAndCancelsKeepEveryRuleAtOnce) {
    chat_body = [&](const records::WsEnvelope& e, const relay::RelaySink& k, const CancelFlag& c) -> Status {
        for (int i = 0; i < 50 && !c->load(); ++i) std::this_thread::yield();
        return relay::send_chat_done(k, e.request_id);
    };
    playbook_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag& c) -> Status {
        if (c->load()) return fail("Annulé");
        return {};
    };
    auto connected = testing::make_recording_sink();
    relay::set_relay_sink(connected.sink);
    constexpr int kThreads = 6, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                enqueue(id, i % 3 == 0 ? ChatSessionKind::playbook : ChatSessionKind::chat);
                if (random() % 3 == 0) sessions->cancel_chat_request(request(id));
                (void)sessions->chat_queue_len();
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] {
        return rec.writer->frames().size() + connected.writer->frames().size() >=
               std::size_t{kThreads * kEach};  // at least the closing messages
    }));
    EXPECT_EQ(max_running.load(), 1);
    EXPECT_EQ(sessions->active_sessions(), 0u);

    std::map<std::string, int> closings;
    const auto count = [&](const testing::RecordingRelayWriter& w) {
        for (const auto& e : w.envelopes())
            if (e["type"] == "chat.done" || e["type"] == "chat.error") ++closings[e["requestId"].get<std::string>()];
    };
    ASSERT_TRUE(eventually([&] {
        closings.clear();
        count(*rec.writer);
        count(*connected.writer);
        return closings.size() == std::size_t{kThreads * kEach};
    }));
    for (const auto& [id, n] : closings) EXPECT_EQ(n, 1) << id;
    const auto ran_now = ran_ids();
    EXPECT_EQ(std::set<std::string>(ran_now.begin(), ran_now.end()).size(), ran_now.size()) << "nothing ran twice";
}

constexpr std::string_view busy_error = R"(chat.error {"message":"Hôte occupé : trop de requêtes en attente"})";

// What waits is bounded in requests and in bytes: past either bound a
// request is answered at once with the busy "chat.error", never queued, and
// the connection goes on (its next request, once there is room, is queued).
TEST_F(ChatQueueTest, AFullQueueAnswersBusyAtOnceAndTakesRequestsAgainOnceThereIsRoom) {
    const std::string long_text(3000, 'a');
    struct Row {
        const char* name;
        ChatQueueLimits limits;
        json payload;  // of every request
        std::size_t waiting;  // requests that fit behind the running one
    };
    const std::vector<Row> rows = {
        {"requests", {.max_requests = 2, .max_bytes = 1 << 20}, json::object(), 2},
        {"bytes", {.max_requests = 100, .max_bytes = 8000}, json{{"message", long_text}}, 2},
        // An empty queue takes a request of any size.
        {"one of any size", {.max_requests = 100, .max_bytes = 10}, json{{"message", long_text}}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart(row.limits);
        rec = testing::make_recording_sink();
        chat_body = [&](const records::WsEnvelope&, const relay::RelaySink&, const CancelFlag&) -> Status {
            gate.wait();
            return {};
        };
        const auto start = [&](const std::string& id) {
            return sessions->enqueue_chat_request(ChatSessionKind::chat, request(id, row.payload), rec.sink);
        };
        ASSERT_EQ(start("run"), 1u);
        ASSERT_TRUE(eventually([&] { return sessions->active_sessions() == 1; }));
        for (std::size_t i = 0; i < row.waiting; ++i) ASSERT_EQ(start("w" + std::to_string(i)), i + 1);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(start("over"), 0u);
        // Answered on the caller's thread, before enqueue returned.
        EXPECT_EQ(frames_of("over"), std::vector<std::string>{std::string(busy_error)});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_EQ(sessions->chat_queue_len(), row.waiting);
        EXPECT_EQ(start("over-2"), 0u);

        gate.open();
        ASSERT_TRUE(idle());
        gate.close();
        EXPECT_EQ(start("again"), 1u) << "the connection goes on";
        gate.open();
        ASSERT_TRUE(idle());
        const auto ran_now = ran_ids();
        EXPECT_EQ(std::count(ran_now.begin(), ran_now.end(), "over"), 0);
        EXPECT_EQ(ran_now.back(), "again");
        std::lock_guard lock(mutex);
        ran.clear();
    }
}

// A connection that ends takes its waiting requests with it: they never run
// on the next connection, and its running session has its flag raised.
TEST_F(ChatQueueTest, AnEndedConnectionsWaitingChatsAreDroppedAndItsRunningOneCancelled) {
    auto old_writer = std::make_shared<testing::EndingRelayWriter>();
    const relay::RelaySink old_sink(old_writer);
    std::atomic<bool> cancelled_seen{false};
    chat_body = [&](const records::WsEnvelope& e, const relay::RelaySink&, const CancelFlag& c) -> Status {
        if (e.request_id != std::optional<std::string>("old-run")) return {};
        while (!c->load() && !gate.wait_for(5ms)) {
        }
        cancelled_seen.store(c->load());
        return fail("Annulé");
    };
    ASSERT_EQ(sessions->enqueue_chat_request(ChatSessionKind::chat, request("old-run"), old_sink), 1u);
    ASSERT_TRUE(eventually([&] { return sessions->active_sessions() == 1; }));
    for (const char* id : {"old-1", "old-2", "old-3"})
        sessions->enqueue_chat_request(ChatSessionKind::playbook, request(id), old_sink);
    ASSERT_EQ(sessions->chat_queue_len(), 3u);

    old_writer->end();
    EXPECT_EQ(sessions->chat_queue_len(), 0u) << "dropped as the connection ended";
    ASSERT_TRUE(eventually([&] { return sessions->idle(); }));
    EXPECT_TRUE(cancelled_seen.load());

    // The next connection's first chat runs next, alone.
    EXPECT_EQ(enqueue("new"), 1u);
    ASSERT_TRUE(idle());
    EXPECT_EQ(ran_ids(), (std::vector<std::string>{"old-run", "new"}));
    // A request that comes by the ended connection is not looked at.
    EXPECT_EQ(sessions->enqueue_chat_request(ChatSessionKind::chat, request("late"), old_sink), 0u);
    EXPECT_EQ(sessions->chat_queue_len(), 0u);
    for (const auto& e : old_writer->envelopes()) EXPECT_NE(e["requestId"], "late");
}

}  // namespace
}  // namespace tolvaranix::chat_queue
