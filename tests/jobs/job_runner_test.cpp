#include "job_fixture.hpp"

namespace tolvaranix::jobs::testing {
namespace {

using njson = nlohmann::json;

class JobRunnerTest : public JobFixture {
protected:
    // Every report from the task's start on, host-status lines included.
    std::vector<std::string> run_and_log(const std::string& id) {
        {
            std::lock_guard lock(mutex);
            log.clear();
        }
        run_next();
        std::lock_guard lock(mutex);
        (void)id;
        return log;
    }
};

TEST_F(JobRunnerTest, SyncAllOverThreeLinksProgressAndEndOrder) {
    links = {link("l1", "/a"), link("lx", "/b-off", false), link("l2", "/c"), link("l3", "/d")};
    const std::string id = start(sync_all());
    const auto log = run_and_log(id);
    const std::string start_job = fmt::format(
        R"(relay:job.progress:{{"jobId":"{}","kind":"context.syncAll","linkId":null,"message":"Démarrage…","progress":0,"status":"running"}})",
        id);
    const std::vector<std::string> expected = {
        "status:running|Démarrage…|0",
        "event:background-job-update:running|Démarrage…|0",
        start_job,
        "ensure_db",
        "status:running|Synchronisation des sources liées…|5",
        "status:running|Indexation : /a|0",
        "status:running|Indexation en cours…|3",
        "sync:l1",
        "status:running|Indexation : /c|33",
        "status:running|Indexation en cours…|36",
        "sync:l2",
        "status:running|Indexation : /d|66",
        "status:running|Indexation en cours…|69",
        "sync:l3",
        // The end: state, update event, relay, done event + notice, removal, status.
        "status:done|Synchronisation terminée|100",
        "event:background-job-update:done|Synchronisation terminée|100",
        fmt::format(R"(relay:job.done:{{"jobId":"{}","message":"Synchronisation terminée"}})", id),
        "event:background-job-done:done|Synchronisation terminée|100",
        "notice:0:Synchronisation terminée",
        "status:-",
    };
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(registry.list_jobs().empty());
}

TEST_F(JobRunnerTest, SyncAllWithoutLinksOrWithAFailedListing) {
    for (bool listing_fails : {false, true}) {
        listing_error = listing_fails;
        const auto log = run_and_log(start(sync_all()));
        EXPECT_EQ(lines("status:running|Synchronisation des sources liées…|5").size(), 1u);
        EXPECT_TRUE(lines("sync:").empty());
        EXPECT_EQ(lines("status:done|Synchronisation terminée|100").size(), 1u) << listing_fails;
    }
}

TEST_F(JobRunnerTest, LinklessSyncRunsAllAndMissingModelIsPulled) {
    model_installed = false;
    links = {link("l1", "/a")};
    run_and_log(start(linkless_sync()));
    EXPECT_EQ(lines("pull:"), std::vector<std::string>{"pull:nomic-embed-text"});
    EXPECT_EQ(lines("sync:"), std::vector<std::string>{"sync:l1"});
    EXPECT_EQ(lines("notice:"), std::vector<std::string>{"notice:1:Synchronisation terminée"});
}

TEST_F(JobRunnerTest, ManyLinksProgressStaysTheLinkShare) {
    for (int i = 0; i < 300; ++i) links.push_back(link(fmt::format("l{:03}", i), fmt::format("/p{:03}", i)));
    run_and_log(start(sync_all()));
    const auto syncing = lines("status:running|Indexation en cours…|");
    ASSERT_EQ(syncing.size(), 300u);
    for (std::size_t i = 0; i < syncing.size(); i += 37)
        EXPECT_EQ(syncing[i], fmt::format("status:running|Indexation en cours…|{}", i * 100 / 300));
    EXPECT_EQ(lines("status:done").size(), 1u);
}

TEST_F(JobRunnerTest, LinkSyncSucceedsOrFails) {
    const std::string id = start(sync_of("l1"));
    auto log = run_and_log(id);
    EXPECT_EQ(lines("status:running|Indexation"),
              (std::vector<std::string>{"status:running|Indexation du lien…|10",
                                        "status:running|Indexation en cours…|10"}));
    EXPECT_EQ(lines("notice:"), std::vector<std::string>{"notice:1:Indexation terminée"});
    EXPECT_EQ(lines("relay:job.done"),
              std::vector<std::string>{fmt::format(R"(relay:job.done:{{"jobId":"{}","message":"Indexation terminée"}})", id)});

    on_sync = [](const std::string&) -> Status { return fail("Lien introuvable"); };
    const std::string failing = start(sync_of("l2"));
    log = run_and_log(failing);
    const std::vector<std::string> end(log.end() - 4, log.end());
    EXPECT_EQ(end, (std::vector<std::string>{
                       "status:error|Lien introuvable|0", "event:background-job-update:error|Lien introuvable|0",
                       fmt::format(R"(relay:job.error:{{"jobId":"{}","message":"Lien introuvable"}})", failing),
                       "status:-"}));
}

// A sync of all links whose links ended in error (files waiting for the
// model server among them) does not end "done" as if all were well: the job
// ends "error", its text counts the links and tells the first one's reason,
// and no "done" notice is shown. The other links are synced all the same.
TEST_F(JobRunnerTest, ASyncOfAllWithFailedLinksEndsInErrorAndSaysWhy) {
    links = {link("l1", "/a"), link("l2", "/b"), link("l3", "/c")};
    const std::string waiting = "0 indexé(s), 0 ignoré(s), 2 en erreur. 2 fichier(s) en attente";
    on_sync = [&](const std::string& id) -> Status {
        if (id == "l1") return {};
        return fail(ErrorKind::unreachable, waiting);
    };
    const std::string id = start(sync_all());
    const auto log = run_and_log(id);
    EXPECT_EQ(lines("sync:"), (std::vector<std::string>{"sync:l1", "sync:l2", "sync:l3"}));
    const std::string told = "Synchronisation terminée avec 2 erreur(s). /b : " + waiting;
    EXPECT_EQ(lines("status:error"), std::vector<std::string>{"status:error|" + told + "|0"});
    EXPECT_EQ(lines("relay:job.error"),
              std::vector<std::string>{
                  fmt::format(R"(relay:job.error:{{"jobId":"{}","message":"{}"}})", id, told)});
    EXPECT_TRUE(lines("relay:job.done").empty());
    EXPECT_TRUE(lines("notice:").empty());
}

TEST_F(JobRunnerTest, ALinkSyncsFileCountReachesTheWindowAsJobUpdates) {
    // Reported by the sync itself: the first and the last report always pass
    // (those between are thinned to one a quarter second).
    on_sync = [](const std::string&) -> Status {
        for (std::uint32_t done = 0; done <= 3; ++done) report_link_sync_progress(done, 3);
        return {};
    };
    const std::string id = start(sync_of("l1"));
    run_and_log(id);
    const auto updates = lines("event:background-job-update:running|Indexation :");
    ASSERT_GE(updates.size(), 2u);
    EXPECT_LE(updates.size(), 4u);
    EXPECT_EQ(updates.front(), "event:background-job-update:running|Indexation : 0 / 3|10");
    EXPECT_EQ(updates.back(), "event:background-job-update:running|Indexation : 3 / 3|99");
    for (const auto& job : event_jobs) {
        if (job.message.starts_with("Indexation : ")) {
            EXPECT_EQ(job.link_id, std::optional<std::string>("l1"));
        }
    }
    // Outside a job's sync, nothing is reported.
    const auto before = lines("event:").size();
    report_link_sync_progress(1, 2);
    EXPECT_EQ(lines("event:").size(), before);
}

TEST_F(JobRunnerTest, ASyncOfAllTellsEachCountUnderItsLink) {
    // The start-up sync is one job over every link: each count must say
    // whose it is, since the job itself names no link.
    links = {link("l1", "/a"), link("l2", "/b")};
    on_sync = [](const std::string&) -> Status {
        report_link_sync_progress(0, 2);
        report_link_sync_progress(2, 2);
        return {};
    };
    const std::string id = start(sync_all());
    run_and_log(id);
    std::vector<std::string> counts;
    for (const auto& job : event_jobs) {
        if (!job.message.starts_with("Indexation : ")) {
            EXPECT_FALSE(job.sync_link_id.has_value()) << state_of(job);
            continue;
        }
        EXPECT_EQ(job.link_id, std::nullopt);
        counts.push_back(fmt::format("{}:{}", job.sync_link_id.value_or("-"), job.message));
        // The written record carries it after the fields it always had.
        EXPECT_TRUE(json::write_record(job).ends_with(
            fmt::format(R"("linkId":null,"syncLinkId":"{}"}})", job.sync_link_id.value_or("-"))));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"l1:Indexation : 0 / 2", "l1:Indexation : 2 / 2",
                                                "l2:Indexation : 0 / 2", "l2:Indexation : 2 / 2"}));
    // A job between links, or any other job, is written as it always was.
    records::BackgroundJob plain{.id = "j", .kind = "context.syncAll", .status = "running", .message = "m"};
    EXPECT_EQ(json::write_record(plain),
              R"({"id":"j","kind":"context.syncAll","status":"running","message":"m","progress":0,"linkId":null})");
}

TEST_F(JobRunnerTest, CancelPoints) {
    // A link sync cancelled before its sync starts ends cancelled, unsynced.
    const std::string queued = start(sync_of("l1"));
    ASSERT_TRUE(registry.cancel_job(queued));
    auto log = run_and_log(queued);
    EXPECT_TRUE(lines("sync:").empty());
    EXPECT_EQ(lines("relay:job.cancelled"),
              std::vector<std::string>{fmt::format(R"(relay:job.cancelled:{{"jobId":"{}","message":"Tâche annulée"}})", queued)});
    EXPECT_EQ(lines("event:background-job-update:cancelled"),
              std::vector<std::string>{"event:background-job-update:cancelled|Tâche annulée|0"});
    EXPECT_TRUE(lines("notice:").empty());
    EXPECT_TRUE(lines("event:background-job-done").empty());

    // Cancelled while its sync runs: the sync's result decides.
    std::string running;
    on_sync = [&](const std::string&) -> Status {
        EXPECT_TRUE(registry.cancel_job(running));
        return {};
    };
    running = start(sync_of("l1"));
    run_and_log(running);
    EXPECT_EQ(lines("status:done|Indexation terminée|100").size(), 1u);

    // A sync of all cancelled during the second of three links.
    links = {link("l1", "/a"), link("l2", "/b"), link("l3", "/c")};
    std::string all;
    on_sync = [&](const std::string& link_id) -> Status {
        if (link_id == "l2") registry.cancel_job(all);
        return {};
    };
    all = start(sync_all());
    run_and_log(all);
    EXPECT_EQ(lines("sync:"), (std::vector<std::string>{"sync:l1", "sync:l2"}));
    EXPECT_EQ(lines("status:cancelled|Tâche annulée|0").size(), 1u);

    // Cancelled during the last link: the check after the loop still holds.
    on_sync = [&](const std::string& link_id) -> Status {
        if (link_id == "l3") registry.cancel_job(all);
        return {};
    };
    all = start(sync_all());
    run_and_log(all);
    EXPECT_EQ(lines("sync:").size(), 3u);
    EXPECT_EQ(lines("status:cancelled|Tâche annulée|0").size(), 1u);
}

TEST_F(JobRunnerTest, AgentRunReportsStepsFromTheStepNumber) {
    agent = [](const AgentStepCallback& on_step, const std::function<bool()>&) -> Result<std::string> {
        on_step(1, "réflexion", "en cours");
        on_step(2, "read_file", "exécution");
        on_step(10, "réflexion", "en cours");
        return std::string("Voici le résumé.");
    };
    const std::string id = start(agent_run("Résume"));
    run_and_log(id);
    EXPECT_EQ(lines("start_server").size(), 1u);
    EXPECT_EQ(agent_model, "qwen2.5:7b");
    ASSERT_EQ(agent_conversation.size(), 1u);
    EXPECT_EQ(agent_conversation[0].dump(),
              njson({{"role", "user"},
                    {"content", "Tu es un assistant local Tolvaranix avec accès aux outils fichiers.\n\nRésume"}})
                  .dump());
    EXPECT_EQ(lines("status:running|"),
              (std::vector<std::string>{"status:running|Démarrage…|0", "status:running|Agent en cours…|10",
                                        "status:running|Étape 1/10 — réflexion (en cours)…|10",
                                        "status:running|Étape 2/10 — read_file (exécution)…|20",
                                        "status:running|Étape 10/10 — réflexion (en cours)…|99"}));
    EXPECT_EQ(lines("notice:"), std::vector<std::string>{"notice:2:Voici le résumé."});
    EXPECT_EQ(lines("event:background-job-done"),
              std::vector<std::string>{"event:background-job-done:done|Voici le résumé.|100"});
}

TEST_F(JobRunnerTest, AgentCancelAndErrors) {
    struct Case {
        Result<std::string> answer;
        const char* final_state;
    };
    const std::vector<Case> cases = {
        {fail(ErrorKind::cancelled, "Annulé"), "status:cancelled|Tâche annulée|0"},
        // The kind decides, not the words: a reworded cancellation is still one,
        // and an error that only says "Annulé" is still an error.
        {fail(ErrorKind::cancelled, "Arrêté à la demande"), "status:cancelled|Tâche annulée|0"},
        {fail("Limite de 10 étapes atteinte"), "status:error|Limite de 10 étapes atteinte|0"},
        {fail("Annulé"), "status:error|Annulé|0"},
    };
    for (const auto& c : cases) {
        agent = [&](const AgentStepCallback&, const std::function<bool()>&) { return c.answer; };
        run_and_log(start(agent_run("p")));
        EXPECT_EQ(lines("status:").at(lines("status:").size() - 2), c.final_state);
        EXPECT_TRUE(lines("notice:").empty());
    }
    // The cancel check the loop gets reads the job's flag.
    std::string id;
    agent = [&](const AgentStepCallback&, const std::function<bool()>& cancelled) -> Result<std::string> {
        EXPECT_FALSE(cancelled());
        registry.cancel_job(id);
        EXPECT_TRUE(cancelled());
        return fail(ErrorKind::cancelled, "Annulé");
    };
    id = start(agent_run("p"));
    run_and_log(id);
    EXPECT_EQ(lines("relay:job.cancelled").size(), 1u);
}

TEST_F(JobRunnerTest, WithoutRelayOrWindowTheJobStillRuns) {
    auto services = make_services();
    services.send_relay_if_connected = nullptr;
    services.emit_job_event = nullptr;
    services.show_desktop_notification = nullptr;
    JobRegistry bare(std::move(services));
    auto id = bare.start_job(sync_of("l1"));
    ASSERT_TRUE(id);
    run_next();
    EXPECT_EQ(lines("sync:"), std::vector<std::string>{"sync:l1"});
    EXPECT_TRUE(bare.list_jobs().empty());
}

}  // namespace
}  // namespace tolvaranix::jobs::testing
