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

#include <gtest/gtest.h>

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
    RelayHandlerPool pool(limits);
    for (int i = 0; i < 20; ++i) {
        pool.post(RelayLane::terminal, [&, i] {
            gate.pass();
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(gate.wait_waiting(3));
    EXPECT_EQ(pool.lane_threads(RelayLane::terminal), 3u);
    // Another lane is not behind them; a task that throws leaves its lane working.
    std::atomic<int> other{0};
    pool.post(RelayLane::history, [] { throw std::runtime_error("panne"); });
    pool.post(RelayLane::history, [&] { ++other; });
    for (int i = 0; i < 500 && other.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(other.load(), 1);
    EXPECT_EQ(gate.waiting(), 3);
    gate.release();
    for (int i = 0; i < 1000 && pool.lane_threads(RelayLane::terminal) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.lane_threads(RelayLane::terminal), 0u);
    std::lock_guard lock(mutex);
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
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
