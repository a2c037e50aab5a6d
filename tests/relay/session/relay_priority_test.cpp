// Handlers run at the host's own priority, whichever way their request
// came: a small one dispatched by the event loop, a large one parsed first
// on the session's lower-priority thread. (A thread takes the niceness of
// the thread that makes it, so a handler thread made there would answer
// every later request behind any other work of the machine.)
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "relay/dispatch.hpp"
#include "relay/session/relay_fixture.hpp"

namespace tolvaranix::relay {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST_F(RelayFixture, HandlersRunAtTheHostsPriorityWhateverTheFrameSize) {
    RelayState dispatch_flags;
    RelayDispatcher dispatcher{{.flags = &dispatch_flags, .emit_host_status = [] {}}};
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> seen;
    const auto record = [&](records::WsEnvelope e, RelaySink sink) {
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(*e.request_id, own_nice());
        }
        (void)send_relay_envelope(sink, "vu", nlohmann::json::object(), e.request_id);
    };
    dispatcher.set_handler(RelayRequestType::history_list, record);
    dispatcher.set_handler(RelayRequestType::memory_list, record);
    services.dispatch = [&](records::WsEnvelope envelope, RelaySink sink) {
        dispatcher.dispatch(std::move(envelope), std::move(sink));
    };
    auto& session = start_session();
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_texts(2));
    // The first of each lane makes its thread: a large one, then a small one.
    peer->send_text(R"({"type":"history.list","payload":{"pad":")" + std::string(256 * 1024, 'x') +
                    R"("},"requestId":"grand"})");
    peer->send_text(R"({"type":"memory.list","payload":{},"requestId":"petit"})");
    const auto answered = [](const std::vector<testing::RecordedFrame>& frames) {
        int n = 0;
        for (const auto& f : frames) n += f.kind == testing::FrameKind::text && f.data.starts_with(R"({"type":"vu")");
        return n == 2;
    };
    ASSERT_TRUE(peer->wait_for(answered));
    request_relay_stop(flags);
    EXPECT_TRUE(end_of(session).status);
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [id, nice] : seen) EXPECT_EQ(nice, own_nice()) << id;
}

}  // namespace
}  // namespace tolvaranix::relay
