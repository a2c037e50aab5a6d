// The product half of the wiring: a job's relay messages go out on the
// connected session, and without one the job runs all the same.
#include <deque>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/jobs.hpp"
#include "relay_outbound/outbound.hpp"
#include "support/recording_relay.hpp"

namespace tolvaranix::jobs {
namespace {

TEST(JobWiring, RelayMessagesLeaveOnTheConnectedSession) {
    std::deque<std::function<void()>> tasks;
    JobServices services = default_job_services();
    services.list_all_context_links = [] { return Result<std::vector<records::ContextLink>>{}; };
    services.ensure_context_db = [] { return Status{}; };
    services.sync_link = [](std::string_view) { return Status{}; };
    services.spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
    JobRegistry registry(std::move(services));

    auto recording = tolvaranix::testing::make_recording_sink();
    relay::set_relay_sink(recording.sink);
    const std::string id = registry.start_job({.kind = records::JobKind::context_sync, .link_id = "l1"}).value();
    ASSERT_EQ(tasks.size(), 1u);
    tasks.front()();
    relay::clear_relay_sink_if(recording.sink);

    const auto frames = recording.writer->envelopes();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].dump(),
              nlohmann::json::parse(fmt::format(R"({{"type":"job.progress","payload":{{"jobId":"{}","kind":"context.sync","linkId":"l1","message":"Démarrage…","progress":0,"status":"running"}},"requestId":null}})", id))
                  .dump());
    EXPECT_EQ(recording.writer->frames()[1],
              fmt::format(R"({{"type":"job.done","payload":{{"jobId":"{}","message":"Indexation terminée"}},"requestId":null}})", id));

    // No session: nothing sent, the job still ends and is removed.
    tasks.clear();
    registry.start_job({.kind = records::JobKind::context_sync, .link_id = "l2"}).value();
    tasks.front()();
    EXPECT_TRUE(registry.list_jobs().empty());
    EXPECT_EQ(recording.writer->frames().size(), 2u);
}

}  // namespace
}  // namespace tolvaranix::jobs
