#include "context/scheduled_sync/scheduled_sync.hpp"
#include "context/sync/sync_texts.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::scheduled_sync {
namespace {

using namespace std::chrono;
using testing::TempDir;

sys_seconds utc(year_month_day day, hours h, minutes m = minutes(0), seconds s = seconds(0)) {
    return sys_days(day) + h + m + s;
}

// A scheduled sync on its own clock: sleeping moves the clock on, and the
// loop stops after `max_sleeps` waits.
class ScheduledSyncTest : public ::testing::Test {
protected:
    ScheduledSyncTest() {
        if (const char* tz = std::getenv("TZ")) saved_tz = tz;
        use_tz("UTC");
    }
    ~ScheduledSyncTest() override {
        if (saved_tz) ::setenv("TZ", saved_tz->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    static void use_tz(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

    ScheduledSyncServices services() {
        ScheduledSyncServices s;
        s.get_scheduled_sync = [this] { return settings; };
        s.log_path = [this] { return dir / "activity" / "sync-schedule.log"; };
        s.list_all_context_links = [this]() -> Result<std::vector<records::ContextLink>> { return links; };
        s.sync_link = [this](std::string_view id) -> Status {
            synced.emplace_back(id);
            clock += run_time;
            if (on_sync) return on_sync(std::string(id));
            return {};
        };
        s.notify = [this](std::string_view body) { notices.emplace_back(body); };
        s.warn = [this](std::string_view line) { warnings.emplace_back(line); };
        s.now = [this] { return system_clock::time_point(clock); };
        s.sleep = [this](seconds d, std::stop_token) {
            waits.push_back(d.count());
            clock += d;
            return waits.size() < max_sleeps;
        };
        return s;
    }

    void run_loop(std::size_t sleeps) {
        max_sleeps = sleeps;
        ScheduledSync sync(services());
        sync.run_loop({});
    }

    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::string text = testing::read_text(dir / "activity" / "sync-schedule.log");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

    static records::ContextLink link(std::string id, std::string path, std::string status, bool enabled = true) {
        records::ContextLink l;
        l.id = std::move(id);
        l.path = std::move(path);
        l.last_sync_status = std::move(status);
        l.enabled = enabled;
        return l;
    }

    std::optional<std::string> saved_tz;
    TempDir dir;
    lib::ScheduledSyncSettings settings{true, "0 3 * * *"};
    std::vector<records::ContextLink> links;
    sys_seconds clock{};
    seconds run_time{10};
    std::size_t max_sleeps = 1;
    std::function<Status(const std::string&)> on_sync;
    std::vector<std::string> synced, notices, warnings;
    std::vector<std::int64_t> waits;
};

TEST_F(ScheduledSyncTest, MinuteKeyForm) {
    EXPECT_EQ(minute_key(sync_schedule::to_local(utc(2025y / March / 9, 3h))), "2025-03-09T03:00");
    EXPECT_EQ(minute_key(sync_schedule::to_local(utc(2026y / January / 1, 0h, 5min, 59s))), "2026-01-01T00:05");
}

TEST_F(ScheduledSyncTest, DueOncePerMatchingMinute) {
    ScheduledSync sync(services());
    const auto schedule = *sync_schedule::parse_cron("0 3 * * *");
    clock = utc(2026y / June / 1, 2h, 59min, 59s);
    EXPECT_FALSE(sync.is_schedule_due(schedule));
    clock += 1s;
    EXPECT_TRUE(sync.is_schedule_due(schedule));
    clock += 40s;
    EXPECT_FALSE(sync.is_schedule_due(schedule));  // same minute key
    clock += 24h;
    EXPECT_TRUE(sync.is_schedule_due(schedule));
}

TEST_F(ScheduledSyncTest, WakesBeforeTheMinuteRunsItThenWaitsForTheNextDay) {
    links = {link("l1", "/a", "ready")};
    clock = utc(2026y / June / 1, 2h, 59min, 45s);
    run_loop(3);
    // 15 s is raised to 30; after the run at 03:00:15 (10 s long) the target
    // is 03:00 the next day, not the minute just run.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 86375, 86400 - 10}));
    EXPECT_EQ(synced, (std::vector<std::string>{"l1", "l1"}));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"startedAt":"2026-06-01T03:00:15+00:00","finishedAt":"2026-06-01T03:00:25+00:00","cron":"0 3 * * *",)"
              R"("linksTotal":1,"linksOk":1,"linksError":0,"links":[{"linkId":"l1","path":"/a","status":"ready","lastSyncAt":null,"error":null}]})");
    EXPECT_EQ(notices, (std::vector<std::string>(2, "Toutes les sources liées sont à jour.")));
    EXPECT_EQ(warnings.back(), "Sync planifiée terminée — 1 lien(s), 1 ok, 0 erreur(s)");
}

TEST_F(ScheduledSyncTest, DisabledAndInvalidWaits) {
    settings = {false, "0 3 * * *"};
    ScheduledSync sync(services());
    clock = utc(2026y / June / 1, 3h);
    EXPECT_EQ(sync.run_cycle(), 60s);
    settings = {true, "0 3 * *"};
    EXPECT_EQ(sync.run_cycle(), 300s);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Sync planifiée — cron invalide : Expression cron invalide (5 champs requis) : 0 3 * *"}));
    settings = {true, "0 24 * * *"};
    EXPECT_EQ(sync.run_cycle(), 300s);
    // Never a run, a log line or a notice meanwhile.
    EXPECT_TRUE(synced.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "activity"));
    // A schedule that never matches waits the longest.
    settings = {true, "0 3 31 2 *"};
    EXPECT_EQ(sync.run_cycle(), 86400s);
}

TEST_F(ScheduledSyncTest, OverlappingRunOnlyLogs) {
    links = {link("l1", "/a", "ready"), link("l2", "/b", "ready")};
    ScheduledSync sync(services());
    bool nested = false;
    on_sync = [&](const std::string&) -> Status {
        if (!nested) {
            nested = true;
            sync.run_once();  // a second run while the first syncs
        }
        return {};
    };
    sync.run_once();
    EXPECT_EQ(synced, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(log_lines().size(), 2u);
    // And the flag is down again afterwards: a later run syncs.
    nested = true;
    sync.run_once();
    EXPECT_EQ(synced.size(), 4u);
}

TEST_F(ScheduledSyncTest, ErrorsCountedByCallForTheNoticeAndByStatusForTheLog) {
    links = {link("l1", "/a", "pending"), link("l2", "/b", "pending"), link("off", "/c", "error", false),
             link("l3", "/d", "pending")};
    on_sync = [&](const std::string& id) -> Status {
        for (auto& l : links)
            if (l.id == id) l.last_sync_status = id == "l2" ? "error" : id == "l3" ? "syncing" : "ready";
        if (id == "l2") return fail("Dossier introuvable");
        return {};
    };
    links[1].last_sync_error = "Dossier introuvable";
    ScheduledSync sync(services());
    sync.run_once();
    EXPECT_EQ(synced, (std::vector<std::string>{"l1", "l2", "l3"}));
    EXPECT_EQ(notices, (std::vector<std::string>{"Synchronisation terminée avec 1 erreur(s)."}));
    const auto line = log_lines().at(0);
    EXPECT_NE(line.find(R"("linksTotal":3,"linksOk":1,"linksError":1,)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"({"linkId":"l2","path":"/b","status":"error","lastSyncAt":null,"error":"Dossier introuvable"})"),
              std::string::npos);
    EXPECT_EQ(line.find("\"off\""), std::string::npos);
    EXPECT_EQ(warnings.back(), "Sync planifiée terminée — 3 lien(s), 1 ok, 1 erreur(s)");
}

TEST_F(ScheduledSyncTest, ALinkThatAnotherSyncHoldsIsPassedOverNotAnError) {
    // The kind tells a held link, whatever its words: l3's reworded refusal is
    // passed over too, and l4's error that only reads like one is a failure.
    links = {link("l1", "/a", "ready"), link("l2", "/b", "syncing"), link("l3", "/c", "syncing"),
             link("l4", "/d", "error")};
    on_sync = [](const std::string& id) -> Status {
        if (id == "l2") return fail(ErrorKind::busy, sync::kSyncAlreadyRunning);
        if (id == "l3") return fail(ErrorKind::busy, "Lien occupé");
        if (id == "l4") return fail(sync::kSyncAlreadyRunning);
        return {};
    };
    ScheduledSync sync(services());
    sync.run_once();
    EXPECT_EQ(synced, (std::vector<std::string>{"l1", "l2", "l3", "l4"}));
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "Synchronisation terminée avec 1 erreur(s). 2 lien(s) ignoré(s) : synchronisation déjà en cours."}));
    EXPECT_NE(log_lines().at(0).find(R"("linksTotal":4,"linksOk":1,"linksError":1,)"), std::string::npos)
        << log_lines().at(0);
}

TEST(ScheduledRunNotice, SaysWhatTheRunDidAndPassedOver) {
    EXPECT_EQ(scheduled_run_notice(0, 0), "Toutes les sources liées sont à jour.");
    EXPECT_EQ(scheduled_run_notice(2, 0), "Synchronisation terminée avec 2 erreur(s).");
    EXPECT_EQ(scheduled_run_notice(0, 2),
              "2 lien(s) ignoré(s) : synchronisation déjà en cours. Les autres sources liées sont à jour.");
    EXPECT_EQ(scheduled_run_notice(1, 1),
              "Synchronisation terminée avec 1 erreur(s). 1 lien(s) ignoré(s) : synchronisation déjà en cours.");
}

TEST_F(ScheduledSyncTest, LogKeepsTheLast500Lines) {
    const auto path = dir / "activity" / "sync-schedule.log";
    ScheduledSyncRun run;
    run.cron = "new";
    for (std::size_t before : {499u, 500u}) {
        std::string text;
        for (std::size_t i = 0; i < before; ++i) text += "old" + std::to_string(i) + "\r\n";
        testing::write_text(path, text);
        append_sync_schedule_log(path, run);
        const auto lines = log_lines();
        if (before == 499) {
            // 500 lines: the file is left as appended, carriage returns and all.
            EXPECT_EQ(testing::read_text(path), text + json::write_record(run) + "\n");
        } else {
            ASSERT_EQ(lines.size(), 500u);
            EXPECT_EQ(lines.front(), "old1");
            EXPECT_EQ(lines.back(), json::write_record(run));
        }
    }
    // Not UTF-8: appended to, never rewritten.
    std::string bad = "\xff\n";
    for (int i = 0; i < 600; ++i) bad += "x\n";
    testing::write_text(path, bad);
    append_sync_schedule_log(path, run);
    EXPECT_EQ(log_lines().size(), 602u);
}

TEST_F(ScheduledSyncTest, ParisSpringForwardSkipsTheMissingMinute) {
    use_tz("Europe/Paris");
    settings = {true, "30 2 * * *"};
    links = {link("l1", "/a", "ready")};
    run_time = 0s;
    // Midnight local on 29 March 2026; 02:00 CET jumps to 03:00 CEST.
    clock = utc(2026y / March / 28, 23h);
    run_loop(3);
    // The 29th has no 02:30: the first run is 02:30 CEST on the 30th.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{86400, 5400, 86400}));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 40), R"({"startedAt":"2026-03-30T00:30:00+00:00")");
}

TEST_F(ScheduledSyncTest, ParisFallBackRunsTheRepeatedMinuteOnce) {
    use_tz("Europe/Paris");
    settings = {true, "30 2 * * *"};
    links = {link("l1", "/a", "ready")};
    // Midnight local on 25 October 2026; 03:00 CEST goes back to 02:00 CET.
    clock = utc(2026y / October / 24, 22h);
    run_loop(4);
    // 02:30 CEST runs; 02:30 CET an hour later has the same key and does not;
    // the next run is 02:30 CET on the 26th.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{9000, 3590, 86400, 86390}));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 40), R"({"startedAt":"2026-10-25T00:30:00+00:00")");
    EXPECT_EQ(lines[1].substr(0, 40), R"({"startedAt":"2026-10-26T01:30:00+00:00")");
}

}  // namespace
}  // namespace tolvaranix::scheduled_sync
