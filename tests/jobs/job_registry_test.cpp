#include <atomic>
#include <set>
#include <thread>

#include "base/json/record.hpp"
#include "base/uuid.hpp"
#include "jobs/job_request.hpp"
#include "job_fixture.hpp"
#include "support/uuid_shape.hpp"

namespace tolvaranix::jobs::testing {
namespace {

using njson = nlohmann::json;
using records::JobKind;

class JobRegistryTest : public JobFixture {};

TEST(ParseJobRequest, FormsAndErrors) {
    struct Case {
        const char* payload;
        Result<records::JobRequest> expected;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"context.syncAll","linkId":"x"})", sync_all()},
        {R"({"kind":"context.sync","linkId":"l1"})", sync_of("l1")},
        {R"({"kind":"context.sync","linkId":""})", sync_of("")},
        {R"({"kind":"context.sync","linkId":7})", linkless_sync()},
        {R"({"kind":"context.sync"})", linkless_sync()},
        {R"({"kind":"agent.run","prompt":"   "})", agent_run("   ")},
        {R"({"kind":"agent.run","prompt":"p","contextIds":["a",3,"b"]})",
         records::JobRequest{.kind = JobKind::agent_run, .prompt = "p", .context_ids = {"a", "b"}}},
        {R"({"kind":"agent.run","prompt":"p","contextIds":"a"})", agent_run("p")},
        {R"({"kind":"agent.run","prompt":""})", fail("prompt requis pour agent.run")},
        {R"({"kind":"agent.run","prompt":5})", fail("prompt requis pour agent.run")},
        {R"({"kind":"job"})", fail("Type de tâche inconnu : job")},
        {R"({"kind":"Context.sync"})", fail("Type de tâche inconnu : Context.sync")},
        {R"({})", fail("Type de tâche inconnu : ")},
        {R"({"kind":3})", fail("Type de tâche inconnu : ")},
        {R"([1])", fail("Type de tâche inconnu : ")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_job_request(njson::parse(c.payload)), c.expected) << c.payload;
}

TEST(BackgroundJobForms, TextKeepsOrderValueSortsKeys) {
    records::BackgroundJob job{"j1", "context.sync", "running", "Indexation en cours…", 36, "l1"};
    EXPECT_EQ(json::write_record(job),
              R"({"id":"j1","kind":"context.sync","status":"running","message":"Indexation en cours…","progress":36,"linkId":"l1"})");
    job.link_id.reset();
    EXPECT_EQ(json::to_value(job).dump(),
              R"({"id":"j1","kind":"context.sync","linkId":null,"message":"Indexation en cours…","progress":36,"status":"running"})");
    EXPECT_EQ(job_progress_payload(job).dump(),
              R"({"jobId":"j1","kind":"context.sync","linkId":null,"message":"Indexation en cours…","progress":36,"status":"running"})");
}

TEST_F(JobRegistryTest, NewJobIsQueuedWithItsKindText) {
    EXPECT_TRUE(registry.list_jobs().empty());
    EXPECT_FALSE(registry.has_active_jobs());
    const std::string a = start(sync_all());
    const std::string b = start(agent_run("p"));
    const std::string c = start(sync_of("l1"));
    EXPECT_TRUE(tolvaranix::testing::is_uuid_shape(a));
    EXPECT_TRUE(registry.has_active_jobs());
    std::map<std::string, records::BackgroundJob> by_id;
    for (auto& j : registry.list_jobs()) by_id[j.id] = j;
    EXPECT_EQ(json::write_record(by_id[a]),
              fmt::format(R"({{"id":"{}","kind":"context.syncAll","status":"queued","message":"Synchronisation en file d'attente…","progress":0,"linkId":null}})", a));
    EXPECT_EQ(state_of(by_id[b]), "queued|Agent en file d'attente…|0");
    EXPECT_FALSE(by_id[b].link_id);
    EXPECT_EQ(state_of(by_id[c]), "queued|Indexation en file d'attente…|0");
    EXPECT_EQ(by_id[c].link_id, "l1");
    // Status first, then the start event; the task is spawned after both.
    const auto first = std::vector<std::string>(log.begin(), log.begin() + 2);
    EXPECT_EQ(first[0].rfind("status:", 0), 0u);
    EXPECT_EQ(first[1], "event:background-job-started:queued|Synchronisation en file d'attente…|0");
    EXPECT_EQ(tasks.size(), 3u);
}

TEST_F(JobRegistryTest, DeduplicationTable) {
    struct Case {
        const char* name;
        std::vector<records::JobRequest> active;
        records::JobRequest next;
        int same_as;  // index into active, or -1 for a new job
    };
    const std::vector<Case> cases = {
        {"same link", {sync_of("l1")}, sync_of("l1"), 0},
        {"other link", {sync_of("l1")}, sync_of("l2"), -1},
        {"link id compared by bytes", {sync_of("l1")}, sync_of("L1"), -1},
        {"sync-all twice", {sync_all()}, sync_all(), 0},
        {"link-less sync joins sync-all", {sync_all()}, linkless_sync(), 0},
        {"sync-all beside link-less sync", {linkless_sync()}, sync_all(), -1},
        {"link-less sync twice", {linkless_sync()}, linkless_sync(), -1},
        {"link sync beside sync-all", {sync_all()}, sync_of("l1"), -1},
        {"agent runs never", {agent_run("p")}, agent_run("p"), -1},
    };
    for (const auto& c : cases) {
        JobRegistry reg(make_services());
        std::vector<std::string> ids;
        for (const auto& r : c.active) ids.push_back(reg.start_job(r).value());
        const auto started_before = lines("event:background-job-started").size();
        const auto id = reg.start_job(c.next).value();
        if (c.same_as >= 0) {
            EXPECT_EQ(id, ids[c.same_as]) << c.name;
            EXPECT_EQ(lines("event:background-job-started").size(), started_before) << c.name;
            EXPECT_EQ(reg.list_jobs().size(), c.active.size()) << c.name;
        } else {
            EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << c.name;
            EXPECT_EQ(reg.list_jobs().size(), c.active.size() + 1) << c.name;
        }
    }
    tasks.clear();
}

TEST_F(JobRegistryTest, EndedJobIsGoneAndTheSameRequestRegistersAgain) {
    links = {};
    const std::string first = start(sync_all());
    EXPECT_EQ(start(sync_all()), first);
    run_next();
    EXPECT_TRUE(registry.list_jobs().empty());
    EXPECT_FALSE(registry.has_active_jobs());
    EXPECT_FALSE(registry.cancel_job(first));
    EXPECT_NE(start(sync_all()), first);
}

// A running sync may already have passed the file a change is about: a
// request during it gets a job of its own, which starts when it ends.
TEST_F(JobRegistryTest, ASyncAskedForDuringARunningSyncOfItsTargetRunsAfterIt) {
    struct Case {
        const char* name;
        records::JobRequest request;
    };
    const Case cases[] = {{"link", sync_of("l1")}, {"sync-all", sync_all()}};
    for (const Case& c : cases) {
        JobRegistry reg(make_services());
        links = {link("l1", "/a")};
        std::string during, again, running;
        int syncs = 0;
        on_sync = [&](const std::string&) -> Status {
            if (++syncs == 1) {
                during = reg.start_job(c.request).value();
                again = reg.start_job(c.request).value();
                // Nothing is spawned while the first sync runs.
                std::lock_guard lock(mutex);
                EXPECT_TRUE(tasks.empty()) << c.name;
            }
            return {};
        };
        running = reg.start_job(c.request).value();
        run_next();
        EXPECT_NE(during, running) << c.name;
        EXPECT_EQ(again, during) << c.name;  // the queued one answers
        ASSERT_EQ(tasks.size(), 1u) << c.name;
        run_next();
        EXPECT_EQ(syncs, 2) << c.name;
        EXPECT_TRUE(reg.list_jobs().empty()) << c.name;
        on_sync = nullptr;
    }
}

TEST_F(JobRegistryTest, ConcurrentStartsForOneLinkRegisterOneJob) {
    constexpr int threads = 8;
    std::vector<std::string> ids(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            ids[i] = registry.start_job(sync_of("l1")).value();
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(registry.list_jobs().size(), 1u);
    EXPECT_EQ(lines("event:background-job-started").size(), 1u);
}

TEST_F(JobRegistryTest, CancelQueuedJobAndUnknownIds) {
    EXPECT_FALSE(registry.cancel_job("inconnu"));
    const std::string id = start(sync_of("l1"));
    EXPECT_TRUE(registry.cancel_job(id));
    EXPECT_EQ(state_of(registry.list_jobs().at(0)), "running|Annulation…|0");
    EXPECT_TRUE(registry.cancel_job(id));  // still active: asked again
    EXPECT_EQ(lines("status:").back(), "status:running|Annulation…|0");
}

TEST_F(JobRegistryTest, RelayAgentRunsAreCappedAtTwo) {
    const std::string a = start(agent_run("a"), JobOrigin::relay);
    start(agent_run("b"), JobOrigin::relay);
    auto third = registry.start_job(agent_run("c"), JobOrigin::relay);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(),
              "Trop de tâches agent en cours (2 au maximum) : réessayez quand l'une d'elles sera terminée");
    EXPECT_EQ(registry.list_jobs().size(), 2u);
    // The window's own runs and syncs are not counted.
    start(agent_run("d"));
    start(sync_all());
    // Once one relay run has ended, a new one is taken.
    run_next();
    EXPECT_TRUE(registry.start_job(agent_run("e"), JobOrigin::relay).has_value());
    EXPECT_FALSE(registry.start_job(agent_run("f"), JobOrigin::relay).has_value());
    (void)a;
}

// A reader that missed a job's end events finds how it ended in the record.
TEST_F(JobRegistryTest, EndedJobsKeepTheirOutcomeTheLatestOnesOldestFirst) {
    struct Case {
        const char* link;
        std::function<Status(const std::string&)> sync;
        bool cancelled_first;
        const char* outcome;  // status|message|progress
    };
    const Case cases[] = {
        {"l-done", nullptr, false, "done|Indexation terminée|100"},
        {"l-error", [](const std::string&) -> Status { return fail("Disque plein : 3 fichier(s) restant(s)"); },
         false, "error|Disque plein : 3 fichier(s) restant(s)|0"},
        {"l-cancelled", nullptr, true, "cancelled|Tâche annulée|0"},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        on_sync = c.sync;
        const std::string id = start(sync_of(c.link));
        if (c.cancelled_first) {
            EXPECT_TRUE(registry.cancel_job(id));
        }
        run_next();
        ids.push_back(id);
        EXPECT_TRUE(registry.list_jobs().empty()) << c.link;
        const auto ended = registry.ended_jobs();
        ASSERT_EQ(ended.size(), ids.size()) << c.link;
        EXPECT_EQ(ended.back().id, id) << c.link;
        EXPECT_EQ(ended.back().kind, "context.sync") << c.link;
        EXPECT_EQ(ended.back().link_id, std::optional<std::string>(c.link));
        EXPECT_EQ(state_of(ended.back()), c.outcome) << c.link;
    }
    on_sync = nullptr;
    for (std::size_t i = 0; i < ended_job_record_limit; ++i) {
        ids.push_back(start(sync_of(fmt::format("n{}", i))));
        run_next();
    }
    const auto ended = registry.ended_jobs();
    ASSERT_EQ(ended.size(), ended_job_record_limit);
    for (std::size_t i = 0; i < ended.size(); ++i) EXPECT_EQ(ended[i].id, ids[i + 3]) << i;
    // With a job running: the list first, then the record.
    const std::string running = start(sync_of("l-running"));
    const auto both = registry.list_jobs_and_ended();
    ASSERT_EQ(both.size(), ended_job_record_limit + 1);
    EXPECT_EQ(both.front().id, running);
    EXPECT_EQ(both.back().id, ids.back());
}

// Wherever a report of the job's end is read from, the job is found once:
// in the list until its end is told, then in the record.
TEST_F(JobRegistryTest, AJobIsListedOrRecordedAtEveryReportOfItsEnd) {
    std::string id;
    std::vector<std::string> seen;
    JobRegistry* reader = nullptr;
    auto where = [&] {
        int found = 0;
        std::string status;
        for (const auto& job : reader->list_jobs_and_ended())
            if (job.id == id) {
                ++found;
                status = job.status;
            }
        seen.push_back(fmt::format("{}:{}", found, status));
    };
    JobServices services = make_services();
    services.emit_host_status = [&] {
        if (!id.empty()) where();
    };
    services.emit_job_event = [&](std::string_view, const records::BackgroundJob&) {
        if (!id.empty()) where();
    };
    JobRegistry reg(std::move(services));
    reader = &reg;
    id = reg.start_job(sync_of("l1")).value();
    run_next();
    ASSERT_FALSE(seen.empty());
    for (const std::string& w : seen) EXPECT_TRUE(w.starts_with("1:")) << w;
    EXPECT_EQ(seen.back(), "1:done");
    EXPECT_TRUE(reg.list_jobs().empty());
}

TEST_F(JobRegistryTest, UnknownIdStateChangesNothing) {
    registry.set_job_state("inconnu", "running", "x", 5);
    EXPECT_TRUE(registry.list_jobs().empty());
}

}  // namespace
}  // namespace tolvaranix::jobs::testing
