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

using RelayNodePeer = RelayFixture;

TEST_F(RelayNodePeer, FragmentsPingsJunkAndACloseCode) {
    const std::filesystem::path peers = TLX_RELAY_PEERS;
    const std::string node = TLX_NODE_PROGRAM;
    if (node.empty() || node.ends_with("NOTFOUND") || !std::filesystem::exists(peers / "node_modules" / "ws"))
        GTEST_SKIP() << "node or the ws package is missing (scripts/setup installs them)";

    Pipe pipe;
    const std::string command = "'" + node + "' '" + (peers / "relay_peer.mjs").string() + "'";
    pipe.file = popen(command.c_str(), "r");
    ASSERT_NE(pipe.file, nullptr);
    auto listening = next_event(pipe.file);
    ASSERT_TRUE(listening && (*listening)["event"] == "listening");
    const std::string base = "http://127.0.0.1:" + std::to_string((*listening)["port"].get<int>());

    auto& session = start_session(base);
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
    EXPECT_TRUE(end.status);
    EXPECT_TRUE(end.connected);
    EXPECT_EQ(dispatched.size(), 1u);  // the junk and the binary frame were dropped

    std::vector<nlohmann::json> events;
    while (auto e = next_event(pipe.file)) events.push_back(*e);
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
