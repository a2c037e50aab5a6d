#include "relay/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/proc_stat.hpp"
#include "support/recording_relay.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::relay {
namespace {

using namespace std::chrono_literals;
using tolvaranix::testing::make_recording_sink;

const std::vector<std::string> all_types = {
    "model.pull",     "context.list",       "context.create",    "context.delete",   "context.status",
    "context.upload", "context.chunks",     "terminal.exec",     "pr.review",        "project.list",
    "project.open",   "inline_edit.preview", "inline_edit.apply", "patch.preview",    "patch.apply",
    "history.list",   "history.get",        "history.save",      "history.delete",   "history.fork",
    "history.branches", "memory.list",      "memory.add",        "memory.delete",    "memory.setEnabled",
    "playbook.list",  "job.start",          "job.list",          "mcp.list",         "mcp.tools",
    "mcp.call",       "chat.start",         "playbook.run",      "chat.cancel",      "job.cancel",
    "relay.web_clients",
};

// Every text one byte away from `type`: cut, lengthened, padded, one byte
// changed (case included).
std::vector<std::string> near_misses(const std::string& type) {
    std::vector<std::string> out = {type.substr(0, type.size() - 1), type.substr(1), type + "s", type + " ",
                                    " " + type, type + '\0'};
    for (std::size_t i = 0; i < type.size(); ++i) {
        std::string flipped = type;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
        out.push_back(flipped);
        std::string other = type;
        other[i] = other[i] == 'x' ? 'y' : 'x';
        out.push_back(other);
    }
    return out;
}

bool is_type(const std::string& text) {
    for (const auto& t : all_types)
        if (t == text) return true;
    return false;
}

records::WsEnvelope envelope(std::string type, nlohmann::json payload = nlohmann::json::object(),
                             std::optional<std::string> id = "r1") {
    return {std::move(type), std::move(payload), std::move(id)};
}

TEST(RelayRequestTypes, ExactTextsOnlyAndFiveInPlace) {
    ASSERT_EQ(all_types.size(), relay_request_type_count);
    std::size_t in_place = 0;
    for (std::size_t i = 0; i < all_types.size(); ++i) {
        const auto matched = match_relay_request_type(all_types[i]);
        ASSERT_TRUE(matched) << all_types[i];
        EXPECT_EQ(static_cast<std::size_t>(*matched), i);
        EXPECT_EQ(relay_request_type_text(*matched), all_types[i]);
        in_place += runs_in_place(*matched) ? 1 : 0;
        for (const auto& miss : near_misses(all_types[i])) {
            if (is_type(miss)) continue;  // "history.list" cut is not a type, but stay safe
            EXPECT_FALSE(match_relay_request_type(miss)) << "'" << miss << "'";
        }
    }
    EXPECT_EQ(in_place, 5u);
    for (const char* t : {"chat.start", "playbook.run", "chat.cancel", "job.cancel", "relay.web_clients"})
        EXPECT_TRUE(runs_in_place(*match_relay_request_type(t))) << t;
    EXPECT_FALSE(match_relay_request_type("relay.web_client"));
    EXPECT_FALSE(match_relay_request_type("Context.list"));
    EXPECT_FALSE(match_relay_request_type(""));
}

// A dispatcher whose every entry counts its calls by type.
struct CountingDispatch {
    RelayState flags;
    std::atomic<int> emits{0};
    RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [this] { ++emits; }}};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::vector<std::optional<std::string>> ids;

    CountingDispatch() {
        for (std::size_t i = 0; i < relay_request_type_count; ++i) {
            dispatcher.set_handler(static_cast<RelayRequestType>(i), [this](records::WsEnvelope e, RelaySink) {
                std::lock_guard lock(mutex);
                seen.push_back(e.type);
                ids.push_back(e.request_id);
                changed.notify_all();
            });
        }
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    }
};

TEST(RelayDispatch, EveryTypeReachesItsEntryAndNearMissesAreDropped) {
    CountingDispatch d;
    auto rec = make_recording_sink();
    for (const auto& t : all_types)
        for (const auto& miss : near_misses(t))
            if (!is_type(miss)) d.dispatcher.dispatch(envelope(miss), rec.sink);
    for (const auto& t : all_types) d.dispatcher.dispatch(envelope(t, nlohmann::json::array(), std::nullopt), rec.sink);
    // relay.web_clients is the dispatch's own: it reaches no entry.
    ASSERT_TRUE(d.wait_for(all_types.size() - 1));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(d.mutex);
    std::vector<std::string> got = d.seen;
    std::sort(got.begin(), got.end());
    std::vector<std::string> want(all_types.begin(), all_types.end() - 1);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (const auto& id : d.ids) EXPECT_FALSE(id.has_value());
    EXPECT_TRUE(rec.writer->frames().empty());
}

TEST(RelayDispatch, WebClientsCountTable) {
    struct Case {
        const char* payload;
        std::uint32_t count;
    };
    const Case cases[] = {
        {R"({"count":3})", 3},
        {R"({"count":0})", 0},
        {R"({"count":4294967295})", 4294967295u},
        {R"({"count":4294967297})", 1},
        {R"({"count":18446744073709551615})", 4294967295u},
        {R"({"count":-1})", 0},
        {R"({"count":2.5})", 0},
        {R"({"count":3.0})", 0},
        {R"({"count":"3"})", 0},
        {R"({"count":null})", 0},
        {R"({"count":true})", 0},
        {R"({})", 0},
        {R"([3])", 0},
        {R"(3)", 0},
    };
    CountingDispatch d;
    auto rec = make_recording_sink();
    int emits = 0;
    for (const auto& c : cases) {
        d.flags.web_viewers.store(77);
        auto e = records::read_ws_envelope(std::string(R"({"type":"relay.web_clients","payload":)") + c.payload + "}");
        ASSERT_TRUE(e) << e.error();
        d.dispatcher.dispatch(std::move(*e), rec.sink);
        EXPECT_EQ(d.flags.web_viewers.load(), c.count) << c.payload;
        EXPECT_EQ(d.emits.load(), ++emits) << c.payload;
    }
    EXPECT_TRUE(rec.writer->frames().empty());
    std::lock_guard lock(d.mutex);
    EXPECT_TRUE(d.seen.empty());
    // "relay.web_client" is no type: the count stays.
    d.flags.web_viewers.store(5);
    d.dispatcher.dispatch(envelope("relay.web_client", {{"count", 3}}), rec.sink);
    EXPECT_EQ(d.flags.web_viewers.load(), 5u);
}

using Gate = testing::TestGate;

TEST(RelayDispatch, BlockedHandlersNeverHoldTheDispatchNorOtherFamilies) {
    RelayState flags;
    Gate gate;  // outlives the dispatcher, whose handlers wait on it
    RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
    dispatcher.set_handler(RelayRequestType::mcp_call, [&](records::WsEnvelope, RelaySink) { gate.pass(); });
    dispatcher.set_handler(RelayRequestType::context_upload, [&](records::WsEnvelope, RelaySink) { gate.pass(); });
    dispatcher.set_handler(RelayRequestType::memory_list, [](records::WsEnvelope e, RelaySink sink) {
        (void)send_relay_envelope(sink, "memory.list", nlohmann::json::object(), e.request_id);
    });
    std::atomic<int> cancels{0};
    dispatcher.set_handler(RelayRequestType::chat_cancel, [&](records::WsEnvelope, RelaySink) { ++cancels; });
    auto rec = make_recording_sink();

    // Far more slow requests than their lanes have threads.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        dispatcher.dispatch(envelope("mcp.call"), rec.sink);
        dispatcher.dispatch(envelope("context.upload"), rec.sink);
    }
    // Both lanes fill while the dispatch goes on.
    ASSERT_TRUE(gate.wait_waiting(6));
    dispatcher.dispatch(envelope("chat.cancel"), rec.sink);
    EXPECT_EQ(cancels.load(), 1);  // in place, before the next frame
    dispatcher.dispatch(envelope("memory.list", nlohmann::json::object(), "m1"), rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(1));
    EXPECT_EQ(rec.writer->frames()[0], R"({"type":"memory.list","payload":{},"requestId":"m1"})");
    // Generous: the dispatch only queued, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    gate.release();
}

TEST(RelayHandlerPool, LanesAreBoundedAndEndWhenIdle) {
    RelayPoolLimits limits;
    limits.threads.fill(3);
    limits.idle_exit = 50ms;
    Gate gate;  // outlives the pool, whose tasks wait on it
    std::mutex mutex;
    std::vector<int> order;
    // An idle lane of an earlier test may still be ending: counted from once
    // the process's threads have settled.
    std::size_t threads_before = testing::thread_count();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = testing::thread_count();
        if (now == threads_before) break;
        threads_before = now;
    }
    RelayHandlerPool pool(limits);
    for (int i = 0; i < 20; ++i) {
        pool.post(RelayLane::terminal, [&, i] {
            gate.pass();
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(gate.wait_waiting(3));
    EXPECT_EQ(testing::thread_count(), threads_before + 3);
    // Another lane is not behind them; a task that throws leaves its lane working.
    std::atomic<int> other{0};
    pool.post(RelayLane::history, [] { throw std::runtime_error("panne"); });
    pool.post(RelayLane::history, [&] { ++other; });
    for (int i = 0; i < 500 && other.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(other.load(), 1);
    EXPECT_EQ(gate.waiting(), 3);
    gate.release();
    // Every thread of the lanes ends once idle.
    for (int i = 0; i < 1000 && testing::thread_count() > threads_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testing::thread_count(), threads_before);
    std::lock_guard lock(mutex);
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// Opens the gate when the test ends, passed or not, before the pool waits
// for its handlers.
struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.release(); }
};

std::string busy(std::string_view type, std::string_view id) {
    return fmt::format(R"({{"type":"{}","payload":{{"message":"Hôte occupé : trop de requêtes en attente"}},"requestId":"{}"}})",
                       type, id);
}

// A handler installed as quick runs on the dispatching thread and has
// answered when dispatch returns; the same type installed for its lane runs
// on a thread of the lane.
TEST(RelayDispatch, AQuickHandlerRunsOnTheDispatchingThread) {
    for (const auto place : {RelayHandlerPlace::dispatch_thread, RelayHandlerPlace::lane}) {
        RelayState flags;
        std::atomic<int> runs{0};
        auto rec = make_recording_sink();
        {
            RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
            std::atomic<bool> on_caller{false};
            const auto caller = std::this_thread::get_id();
            dispatcher.set_handler(
                RelayRequestType::playbook_list,
                [&](records::WsEnvelope e, RelaySink sink) {
                    ++runs;
                    on_caller.store(std::this_thread::get_id() == caller);
                    (void)send_relay_envelope(sink, "playbook.list", nlohmann::json::object(), e.request_id);
                },
                place);
            dispatcher.dispatch(envelope("playbook.list", {}, "p"), rec.sink);
            if (place == RelayHandlerPlace::dispatch_thread) {
                EXPECT_EQ(rec.writer->frames().size(), 1u) << "answered before dispatch returned";
            }
            ASSERT_TRUE(rec.writer->wait_for_frames(1, 30s));
            EXPECT_EQ(on_caller.load(), place == RelayHandlerPlace::dispatch_thread);
        }
        // Run once, in one place only.
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(rec.writer->frames().size(), 1u);
    }
}

TEST(RelayDispatch, EachFamilyAnswersWithItsErrorType) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"model.pull", "model.pull.error"},   {"context.list", "context.error"},
        {"context.upload", "context.error"},  {"terminal.exec", "terminal.error"},
        {"pr.review", "pr.review.error"},     {"project.open", "project.error"},
        {"inline_edit.apply", "inline_edit.error"}, {"patch.preview", "patch.error"},
        {"history.fork", "history.error"},    {"memory.setEnabled", "memory.error"},
        {"playbook.list", "memory.error"},    {"job.list", "job.error"},
        {"mcp.call", "mcp.error"},            {"chat.start", ""},
        {"relay.web_clients", ""},
    };
    for (const auto& [type, error] : rows) EXPECT_EQ(relay_error_type(*match_relay_request_type(type)), error) << type;
    for (const auto& type : all_types) {
        const auto t = *match_relay_request_type(type);
        EXPECT_EQ(relay_error_type(t).empty(), runs_in_place(t)) << type;
    }
}

TEST(RelayDispatch, AFullLaneAnswersBusyAtOnceAndTheSessionGoesOn) {
    RelayState flags;
    RelayPoolLimits limits;
    limits.threads.fill(1);
    limits.lane_queued_requests = 2;
    limits.lane_queued_bytes = 12000;
    RelayDispatcher dispatcher{{.limits = limits, .flags = &flags, .emit_host_status = [] {}}};
    Gate gate;
    OpenAtEnd open{gate};
    std::atomic<int> ran{0};
    for (auto type : {RelayRequestType::playbook_list, RelayRequestType::context_upload, RelayRequestType::history_list})
        dispatcher.set_handler(type, [&](records::WsEnvelope e, RelaySink sink) {
            gate.pass();
            ++ran;
            (void)send_relay_envelope(sink, "fait", nlohmann::json::object(), e.request_id);
        });
    auto rec = make_recording_sink();

    // One running, two waiting: the fourth finds the lane full.
    dispatcher.dispatch(envelope("playbook.list", {}, "p1"), rec.sink);
    ASSERT_TRUE(gate.wait_waiting(1));
    for (const char* id : {"p2", "p3"}) dispatcher.dispatch(envelope("playbook.list", {}, id), rec.sink);
    const auto started = std::chrono::steady_clock::now();
    dispatcher.dispatch(envelope("playbook.list", {}, "p4"), rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(1, 10s));
    EXPECT_EQ(rec.writer->frames()[0], busy("memory.error", "p4"));

    // Bytes: an empty lane takes a request of any size; behind it, one past
    // the lane's bytes is refused, a small one still fits.
    const std::string big(8192, 'x');
    dispatcher.dispatch(envelope("history.list", {}, "h1"), rec.sink);
    ASSERT_TRUE(gate.wait_waiting(2));
    dispatcher.dispatch(envelope("history.list", {{"data", big}}, "h2"), rec.sink);
    dispatcher.dispatch(envelope("history.list", {{"data", big}}, "h3"), rec.sink);
    dispatcher.dispatch(envelope("history.list", {{"data", "petit"}}, "h4"), rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(2, 10s));
    EXPECT_EQ(rec.writer->frames()[1], busy("history.error", "h3"));
    // At once: nothing waited for a handler.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Other families still run; once the gate opens every request taken is answered once.
    gate.release();
    dispatcher.dispatch(envelope("context.upload", {}, "u1"), rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(2 + 7, 20s));
    std::vector<std::string> ids;
    for (const auto& e : rec.writer->envelopes())
        if (e["type"] == "fait") ids.push_back(e["requestId"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h2", "h4", "p1", "p2", "p3", "u1"}));
    EXPECT_EQ(ran.load(), 7);
}

TEST(RelayDispatch, AnEndedConnectionsWaitingRequestsAreDropped) {
    RelayState flags;
    RelayPoolLimits limits;
    limits.threads.fill(1);
    RelayDispatcher dispatcher{{.limits = limits, .flags = &flags, .emit_host_status = [] {}}};
    Gate gate;
    OpenAtEnd open{gate};
    std::mutex mutex;
    std::vector<std::string> ran;
    dispatcher.set_handler(RelayRequestType::playbook_list, [&](records::WsEnvelope e, RelaySink sink) {
        gate.pass();
        {
            std::lock_guard lock(mutex);
            ran.push_back(*e.request_id);
        }
        (void)send_relay_envelope(sink, "playbook.list", nlohmann::json::object(), e.request_id);
    });
    auto old_writer = std::make_shared<tolvaranix::testing::EndingRelayWriter>();
    RelaySink old_sink(old_writer);
    for (int i = 0; i < 50; ++i) dispatcher.dispatch(envelope("playbook.list", {}, fmt::format("a{}", i)), old_sink);
    ASSERT_TRUE(gate.wait_waiting(1));

    // The connection ends: what waits goes at once, and what comes after is
    // never taken; the running one finishes.
    old_writer->end();
    dispatcher.dispatch(envelope("playbook.list", {}, "tard"), old_sink);

    // The next connection's first request is the next one to run.
    auto rec = make_recording_sink();
    dispatcher.dispatch(envelope("playbook.list", {}, "b0"), rec.sink);
    gate.release();
    ASSERT_TRUE(rec.writer->wait_for_frames(1, 10s));
    EXPECT_EQ(rec.writer->frames()[0], R"({"type":"playbook.list","payload":{},"requestId":"b0"})");
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"a0", "b0"}));
    EXPECT_TRUE(old_writer->frames().empty());
}

TEST(RelayDispatch, AnEmptyEntryDropsTheRequest) {
    RelayState flags;
    RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
    auto rec = make_recording_sink();
    ::testing::internal::CaptureStderr();
    dispatcher.dispatch(envelope("history.list"), rec.sink);
    dispatcher.dispatch(envelope("chat.start"), rec.sink);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("history.list"), std::string::npos) << err;
    EXPECT_TRUE(rec.writer->frames().empty());
}

}  // namespace
}  // namespace tolvaranix::relay
