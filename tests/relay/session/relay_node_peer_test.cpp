// The session against a relay we did not write: the published "ws" server
// (tests/relay_peers) sends a request in fragments with a ping between
// them, a frame that is no JSON, a binary frame, and closes with its own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "relay/session/relay_fixture.hpp"

namespace tolvaranix::relay {
namespace {

using ::testing::Contains;

struct Pipe {
    FILE* file = nullptr;
    ~Pipe() {
        if (file) pclose(file);
    }
};

std::optional<nlohmann::json> next_event(FILE* file) {
    std::string line;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c == '\n') return nlohmann::json::parse(line, nullptr, false);
        line.push_back(static_cast<char>(c));
    }
    return std::nullopt;
}

class RelayNodePeer : public RelayFixture {
protected:
    // The peer running `scenario`; the backend address it listens on, or
    // nothing (the test is skipped) when node or ws is missing.
    std::optional<std::string> start_peer(const std::string& scenario) {
        const std::filesystem::path peers = TLX_RELAY_PEERS;
        const std::string node = TLX_NODE_PROGRAM;
        if (node.empty() || node.ends_with("NOTFOUND") || !std::filesystem::exists(peers / "node_modules" / "ws"))
            return std::nullopt;
        const std::string command = "'" + node + "' '" + (peers / "relay_peer.mjs").string() + "' " + scenario;
        pipe.file = popen(command.c_str(), "r");
        if (pipe.file == nullptr) return std::nullopt;
        auto listening = next_event(pipe.file);
        if (!listening || (*listening)["event"] != "listening") return std::nullopt;
        return "http://127.0.0.1:" + std::to_string((*listening)["port"].get<int>());
    }
    // The peer's events until it exits.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        while (auto e = next_event(pipe.file)) out.push_back(*e);
        return out;
    }
    static std::optional<int> close_code(const std::vector<nlohmann::json>& events) {
        for (const auto& e : events)
            if (e["event"] == "close") return e["code"].get<int>();
        return std::nullopt;
    }

    Pipe pipe;
};

// The relay reads the close code that names what went wrong, and the host's
// own when it stops.
TEST_F(RelayNodePeer, ViolationsAndStopsEndWithTheirCloseCode) {
    struct Case {
        std::string scenario;
        int code;
        std::string error;  // in the session's error; empty: a normal end
    };
    const std::vector<Case> cases = {
        {"masked", 1002, "trame masquée par le relais"},
        {"bad-utf8", 1007, "texte UTF-8 invalide"},
        {"too-big", 1009, "message trop grand"},
        {"wait", 1001, ""},
    };
    // The smallest cap: 4 MiB and a little.
    settings.set_max_file_mb(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const auto base = start_peer(c.scenario);
        if (!base) GTEST_SKIP() << "node or the ws package is missing (scripts/setup installs them)";
        auto& session = start_session(*base);
        if (c.scenario == "wait") {
            std::optional<nlohmann::json> e;
            while ((e = next_event(pipe.file)) && (*e)["event"] != "ready") {
            }
            ASSERT_TRUE(e) << "the peer ended before it was ready";
            request_relay_stop(flags);
        }
        const auto end = end_of(session);
        EXPECT_TRUE(end.connected);
        if (c.error.empty()) {
            EXPECT_TRUE(end.status) << end.status.error();
        } else {
            ASSERT_FALSE(end.status);
            EXPECT_NE(end.status.error().find(c.error), std::string::npos) << end.status.error();
        }
        EXPECT_EQ(close_code(events()), c.code);
        pclose(pipe.file);
        pipe.file = nullptr;
        flags.stop_requested.store(false);
    }
}

TEST_F(RelayNodePeer, FragmentsPingsJunkAndACloseCode) {
    const auto base = start_peer("fragments");
    if (!base) GTEST_SKIP() << "node or the ws package is missing (scripts/setup installs them)";

    auto& session = start_session(*base);
    for (int i = 0; i < 2000 && dispatched.size() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dispatched.size(), 1u);
    RelaySink sink = [&] {
        std::lock_guard lock(dispatched.mutex);
        EXPECT_EQ(dispatched.envelopes[0].type, "history.get");
        EXPECT_EQ(dispatched.envelopes[0].payload, nlohmann::json({{"threadId", "t9"}}));
        return dispatched.sinks[0];
    }();
    std::thread([sink] { (void)send_relay_envelope(sink, "history.get", nlohmann::json::object(), "n1"); }).join();

    const auto end = end_of(session);
    // A close with an application's code ends the session with its reason.
    ASSERT_FALSE(end.status);
    EXPECT_EQ(end.status.error(), "fin du test");
    EXPECT_TRUE(end.connected);
    EXPECT_EQ(dispatched.size(), 1u);  // the junk and the binary frame were dropped

    const auto events = this->events();
    EXPECT_THAT(events, Contains(nlohmann::json({{"event", "pong"}, {"data", "node-ping"}})));
    // The relay's close is answered with its own code.
    bool closed = false;
    for (const auto& e : events) closed |= e["event"] == "close" && e["code"] == 4001;
    EXPECT_TRUE(closed);
    std::size_t statuses = 0;
    for (const auto& e : events)
        if (e["event"] == "text" && is_host_status(e["data"].get<std::string>())) ++statuses;
    EXPECT_GE(statuses, 2u);
}

}  // namespace
}  // namespace tolvaranix::relay
