// A window command's link sync told as a job's: the start, the counts paced
// on a clock the test moves, and each kind of end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jobs/link_sync_progress.hpp"

namespace tolvaranix::jobs {
namespace {

using namespace std::chrono_literals;

struct Heard {
    std::string event;
    records::BackgroundJob job;
};

class LinkSyncProgressTest : public ::testing::Test {
protected:
    LinkSyncProgress make() {
        return LinkSyncProgress([this](std::string_view event, const records::BackgroundJob& job) {
            heard.push_back({std::string(event), job});
        }, kSyncProgressPeriod, [this] { return now; });
    }
    // "event|status|message|progress" for each report.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Heard& h : heard)
            out.push_back(fmt::format("{}|{}|{}|{}", h.event, h.job.status, h.job.message, h.job.progress));
        return out;
    }

    std::chrono::steady_clock::time_point now{};
    std::vector<Heard> heard;
};

TEST_F(LinkSyncProgressTest, CountsArePacedToOneAQuarterSecondWithTheFirstAndLastAlwaysTold) {
    LinkSyncProgress progress = make();
    progress.report(0, 4);  // before the link is known: nothing to tell it by
    EXPECT_TRUE(heard.empty());
    progress.started("lien-1");
    progress.report(0, 200);
    now += 100ms;
    progress.report(1, 200);  // too soon after 0 / 200
    now += 150ms;
    progress.report(2, 200);  // a quarter second after it
    now += 249ms;
    progress.report(3, 200);
    now += 1ms;
    progress.report(4, 200);
    progress.report(200, 200);  // the last count, however soon
    progress.ended({});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "background-job-update|running|Indexation en cours…|10",
                           "background-job-update|running|Indexation : 0 / 200|10",
                           "background-job-update|running|Indexation : 2 / 200|10",
                           "background-job-update|running|Indexation : 4 / 200|11",
                           "background-job-update|running|Indexation : 200 / 200|99",
                           "background-job-update|done|Indexation terminée|100",
                           "background-job-done|done|Indexation terminée|100",
                       }));
    for (const Heard& h : heard) {
        EXPECT_EQ(h.job.id, heard.front().job.id);
        EXPECT_EQ(h.job.kind, "context.sync");
        EXPECT_EQ(h.job.link_id, std::optional<std::string>("lien-1"));
    }
    // Ended: later counts are not told.
    progress.report(5, 200);
    EXPECT_EQ(heard.size(), 7u);
}

TEST_F(LinkSyncProgressTest, EachLinkIsItsOwnJobAndAFailureEndsItWithItsText) {
    LinkSyncProgress progress = make();
    progress.started("lien-1");
    progress.ended(fail("Chemin introuvable : /nulle-part"));
    progress.started("lien-2");
    progress.report(0, 0);  // nothing collected: no count
    progress.ended({});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "background-job-update|running|Indexation en cours…|10",
                           "background-job-update|error|Chemin introuvable : /nulle-part|0",
                           "background-job-update|running|Indexation en cours…|10",
                           "background-job-update|done|Indexation terminée|100",
                           "background-job-done|done|Indexation terminée|100",
                       }));
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_NE(heard[0].job.id, heard[2].job.id);
    EXPECT_EQ(heard[1].job.link_id, std::optional<std::string>("lien-1"));
    EXPECT_EQ(heard[2].job.link_id, std::optional<std::string>("lien-2"));
    // No window: nothing to tell, nothing fails.
    LinkSyncProgress silent(LinkSyncProgress::Emit{});
    silent.started("lien-3");
    silent.report(1, 2);
    silent.ended({});
}

}  // namespace
}  // namespace tolvaranix::jobs
