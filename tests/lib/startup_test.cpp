/*
 * Checks the host's start against fakes: the cell that publishes the app handle, the setup hook,
 * the relay autostart and the exit codes of run. The setup tests hand setup_app a SetupParts whose
 * spawn either queues the tasks, to be run by hand in spawn order, or passes them to a real
 * runtime. The handle is published before the tray is built, and tasks are spawned only once the
 * tray exists. The tests of run start themselves again in a child process and judge it by exit
 * code and output.
 */
#include "lib/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib/fake_shell.hpp"
#include "lib/host_status.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix::lib {
namespace {

using testing::FakeApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(AppHandleCell, FirstValueWinsAndEmptyReadsNothing) {
    AppHandleCell cell;
    EXPECT_EQ(cell.get(), nullptr);
    // A null handle is refused without using up the cell's single fill, so the set of a further
    // down still succeeds.
    EXPECT_FALSE(cell.set(nullptr));
    EXPECT_EQ(cell.get(), nullptr);
    auto a = std::make_shared<FakeApp>();
    auto b = std::make_shared<FakeApp>();
    EXPECT_TRUE(cell.set(a));
    EXPECT_FALSE(cell.set(b));
    EXPECT_EQ(cell.get(), a);
}

// Eight distinct handles compete for one cell: one set must return true and the other seven false,
// whatever the interleaving.
TEST(AppHandleCell, ConcurrentFillersAgreeOnOneValue) {
    AppHandleCell cell;
    std::vector<std::shared_ptr<FakeApp>> apps(8);
    for (auto& a : apps) a = std::make_shared<FakeApp>();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // The threads hold cell and winners by reference, so they must be joined before either local
    // goes out of scope.
    for (auto& a : apps)
        threads.emplace_back([&, a] {
            // The counter is atomic so that a cell accepting two values shows up as a wrong count
            // and not as a data race in the test itself.
            if (cell.set(a)) ++winners;
            EXPECT_NE(cell.get(), nullptr);  // a reader after any set sees a value
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

// Takes the place of both the task bodies and the spawner. The closures made by parts capture
// this, so the recorder must stay where it is and outlive them. Its vectors have no lock: that
// works because spawning and running both happen on the test's thread.
struct Recorder {
    std::vector<std::string> order;
    std::vector<std::function<void()>> queued;
    std::vector<TaskPool> pools;
    platform::AppHandle seen_by_tray;
    platform::AppHandle seen_by_update;
    AppHandleCell* cell = nullptr;
    // Stays false if nothing is ever spawned, so a true value also proves that a spawn took place.
    bool cell_filled_before_tasks = false;

    // Call it once per recorder and keep the cell alive through setup_app: both the parts and the
    // recorder keep its address.
    SetupParts parts(AppHandleCell& c) {
        cell = &c;
        SetupParts p;
        p.handle_cell = &c;
        p.tasks.monitor_ollama_loop = [this](std::stop_token) { order.push_back("monitor"); };
        p.tasks.init_tray_status = [this](platform::AppHandle h) {
            order.push_back("tray");
            seen_by_tray = h;
        };
        p.tasks.recover_interrupted_work = [this] { order.push_back("recover"); };
        p.tasks.autostart_relay = [this] { order.push_back("relay"); };
        p.tasks.update_check_loop = [this](platform::AppHandle h, std::stop_token) {
            order.push_back("update");
            seen_by_update = h;
        };
        // Spawned tasks are queued here and run by the test, in spawn order.
        p.spawn = [this](TaskPool pool, runtime::Runtime::Task task) {
            // The queue is empty only at the first spawn, so the cell is sampled once, at the
            // earliest moment a task could have needed the handle. A fill between two later spawns
            // would not turn the flag true.
            if (queued.empty()) cell_filled_before_tasks = cell->get() != nullptr;
            pools.push_back(pool);
            // A default stop token has no stop state and never asks for a stop. The recorded
            // bodies return at once; a real loop run this way would never end.
            queued.push_back([task = std::move(task)] { task(std::stop_token{}); });
        };
        return p;
    }
    // Runs the tasks one after the other on the calling thread. The queue is not emptied, so a
    // second call would run them all again.
    void run_all() {
        for (auto& t : queued) t();
    }
};

TEST(SetupApp, LightThemeHandleTrayThenTheFourTasksInOrder) {
    auto app = std::make_shared<FakeApp>();
    AppHandleCell cell;
    Recorder rec;
    ASSERT_TRUE(setup_app(*app, rec.parts(cell)).has_value());
    EXPECT_THAT(app->main->calls(), ElementsAre("theme:light"));
    // setup_app receives a plain reference, yet the handle it publishes must lead back to this
    // very object.
    EXPECT_EQ(cell.get(), app);
    EXPECT_TRUE(rec.cell_filled_before_tasks);
    ASSERT_TRUE(app->tray);
    // Four tasks yield the five names expected below, so one task runs two bodies back to back.
    EXPECT_EQ(rec.queued.size(), 4u);
    rec.run_all();
    // Interrupted work is set back at every start, before the relay's
    // autostart looks for credentials.
    EXPECT_THAT(rec.order, ElementsAre("monitor", "tray", "recover", "relay", "update"));
    // The two loops last as long as the host: threads of their own. The
    // one-off tasks wait on files, the credential store or the network.
    EXPECT_THAT(rec.pools,
                ElementsAre(TaskPool::own_thread, TaskPool::blocking, TaskPool::blocking, TaskPool::own_thread));
    EXPECT_EQ(rec.seen_by_tray, app);
    EXPECT_EQ(rec.seen_by_update, app);
}

// If either loop sat on the single blocking thread, the short task spawned at the end could not
// start and its wait would time out.
TEST(SetupApp, AShortBlockingTaskRunsWhileEveryHostLongLoopRuns) {
    // The smallest pool: a loop that took its one thread would starve it.
    runtime::Runtime rt({.workers = 1, .blocking_threads = 1});
    std::atomic<int> looping{0};
    // The hour is never waited out: a stop request makes sleep_for return false, which ends the
    // loop and takes the counter back down.
    auto loop = [&](std::stop_token stop) {
        ++looping;
        while (runtime::sleep_for(std::chrono::hours(1), stop)) {
        }
        --looping;
    };
    auto app = std::make_shared<FakeApp>();
    AppHandleCell cell;
    SetupParts parts;
    parts.handle_cell = &cell;
    parts.spawn = runtime_spawner(rt);
    parts.tasks.monitor_ollama_loop = loop;
    parts.tasks.update_check_loop = [&](platform::AppHandle, std::stop_token stop) { loop(stop); };
    parts.tasks.init_tray_status = [](platform::AppHandle) {};
    ASSERT_TRUE(setup_app(*app, parts).has_value());

    // The loops start on other threads, so the test waits until both are counted. Without this,
    // the short task could slip in before a loop had taken the thread, and the test would pass for
    // the wrong reason.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (looping < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(looping.load(), 2);
    std::promise<void> ran;
    rt.spawn_blocking([&](std::stop_token) { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The runtime is declared before the counter, the closures and the cell, so it would be
    // destroyed after them. The explicit shutdown ends the loops while everything they capture
    // still exists.
    EXPECT_TRUE(rt.shutdown(std::chrono::seconds(60)));
    EXPECT_EQ(looping.load(), 0);
}

// Removing the icon makes the tray step fail. The error comes back unchanged, and the empty queue
// shows that no task was left running behind a failed setup.
TEST(SetupApp, ATrayErrorEndsSetupBeforeAnyTask) {
    auto app = std::make_shared<FakeApp>();
    app->icon.reset();
    AppHandleCell cell;
    Recorder rec;
    auto r = setup_app(*app, rec.parts(cell));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "icone tray introuvable");
    EXPECT_TRUE(rec.queued.empty());
    EXPECT_EQ(cell.get(), app);  // published before the tray, as the hook does
}

// A missing window is not an error: setup goes on and still spawns all four tasks.
TEST(SetupApp, WithoutMainWindowTheThemeIsSkipped) {
    auto app = std::make_shared<FakeApp>();
    app->main.reset();
    AppHandleCell cell;
    Recorder rec;
    EXPECT_TRUE(setup_app(*app, rec.parts(cell)).has_value());
    EXPECT_EQ(rec.queued.size(), 4u);
}

TEST(StartupTasks, TheFirstTooltipIsOneSnapshotWithoutAnEvent) {
    HostStatusSources sources;
    int snapshots = 0;
    sources.load_credentials = [] { return Result<std::optional<StoredCredentials>>(std::nullopt); };
    sources.default_model = [] { return std::string("llama3.2:3b"); };
    sources.load_settings = [] { return Result<HostSettings>(default_host_settings()); };
    // Counts how often the status code reads the job list; each call returns the same single
    // running job.
    sources.list_jobs = [&snapshots] {
        ++snapshots;
        return std::vector<records::BackgroundJob>{{.id = "j", .kind = "context.syncAll", .status = "running",
                                                   .message = "Synchronisation des sources liées…"}};
    };
    // The sources are set for the whole process, not for one app, so they must be in place before
    // the queued task reads them.
    set_host_status_sources(sources);
    auto app = std::make_shared<FakeApp>();
    AppHandleCell cell;
    SetupParts parts;
    parts.handle_cell = &cell;
    std::vector<runtime::Runtime::Task> queued;
    parts.spawn = [&](TaskPool, runtime::Runtime::Task task) { queued.push_back(std::move(task)); };
    ASSERT_TRUE(setup_app(*app, parts).has_value());
    // Setup leaves the plain name on the tray; the status line appears only once the queued task
    // has run.
    EXPECT_EQ(app->tray->tooltip(), "Tolvaranix Host");
    ASSERT_EQ(queued.size(), 4u);
    queued[1](std::stop_token{});  // the first tooltip, the only default body with an effect
    EXPECT_EQ(app->tray->tooltip(), "Tolvaranix Host — Tâche · Synchronisation des sources liées…");
    EXPECT_TRUE(app->emitted.empty());
    EXPECT_EQ(snapshots, 2);  // the count of the snapshot, then the line's live read
    // list_jobs refers to the local counter, so the sources are cleared before that counter goes
    // out of scope.
    set_host_status_sources({});
}

TEST(StartupTasks, RelayAutostartRunsOnlyWithStoredCredentials) {
    using Loaded = Result<std::optional<StoredCredentials>>;
    // starts is the exact number of calls to start_relay, so 1 beside a failing start_result also
    // means that a failure is not retried.
    struct Case {
        const char* name;
        Loaded loaded;
        Status start_result;
        int starts;
    };
    const std::vector<Case> cases = {
        {"stored credentials", Loaded(StoredCredentials{"h", "s", std::nullopt}), Status{}, 1},
        {"start fails silently", Loaded(StoredCredentials{"h", "s", std::nullopt}), fail("relais injoignable"), 1},
        {"none stored", Loaded(std::nullopt), Status{}, 0},
        {"read error", Loaded(fail("Keyring indisponible")), Status{}, 0},
    };
    for (const auto& c : cases) {
        int starts = 0;
        RelayAutostart parts;
        parts.load_credentials = [&] { return c.loaded; };
        parts.start_relay = [&] {
            ++starts;
            return c.start_result;
        };
        // Nothing is returned to check: neither a failed read nor a failed start reaches the
        // caller.
        autostart_relay(parts);
        EXPECT_EQ(starts, c.starts) << c.name;
    }
}

// A shell that runs the setup hook and answers what the test tells it.
class ScriptedShell final : public platform::Shell {
public:
    // after_setup plays the part of the event loop: it gets the app once setup has succeeded, and
    // its result becomes the result of run.
    explicit ScriptedShell(std::function<Result<int>(FakeApp&)> after_setup) : after_(std::move(after_setup)) {}
    Result<int> run(platform::AppDefinition def, platform::ShellContext) override {
        auto app = std::make_shared<FakeApp>();
        if (def.setup) {
            // A setup error ends the run here, so after_ never sees an app that is only half set
            // up.
            if (auto ok = def.setup(*app); !ok) return fail(ok.error());
        }
        return after_(*app);
    }

private:
    std::function<Result<int>(FakeApp&)> after_;
};

// Gives parts with a context that succeeds and a spawn that drops its tasks, so a child process
// does no background work. A test then replaces only the part it wants to fail.
RunParts parts_with(std::function<Result<int>(FakeApp&)> after_setup) {
    RunParts parts;
    parts.shell = std::make_unique<ScriptedShell>(std::move(after_setup));
    parts.create_context = [] { return Result<platform::ShellContext>(platform::ShellContext{}); };
    parts.setup.spawn = [](TaskPool, runtime::Runtime::Task) {};
    return parts;
}

// run decides the exit code of the whole process, so it is called only in the child; the parent
// starts this same test again and checks the outcome.
TEST(Run, EndsWithTheRequestedExitCode) {
    if (!testing::in_child()) {
        auto r = testing::rerun_in_child({});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return;
    }
    run(parts_with([](FakeApp& app) {
        app.tray->definition.on_menu(app, "tray_quit");
        // The 9 marks a quit that requested no exit, which would otherwise look like the expected
        // 0.
        return Result<int>(app.exit_codes.empty() ? 9 : app.exit_codes.front());
    }));
}

TEST(Run, FailedContextEnds101) {
    if (!testing::in_child()) {
        auto r = testing::rerun_in_child({});
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_THAT(r.output, HasSubstr("contexte"));
        EXPECT_THAT(r.output, HasSubstr("table des assets illisible"));
        return;
    }
    // The shell would answer 0, so a 101 can come only from the failed context.
    auto parts = parts_with([](FakeApp&) { return Result<int>(0); });
    parts.create_context = [] { return Result<platform::ShellContext>(fail("table des assets illisible")); };
    run(std::move(parts));
}

TEST(Run, SetupErrorEnds101WithItsText) {
    if (!testing::in_child()) {
        auto r = testing::rerun_in_child({});
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_THAT(r.output, HasSubstr("icone tray introuvable"));
        return;
    }
    // spawn is left unset here because setup fails at the tray, before any task is spawned.
    RunParts parts;
    parts.create_context = [] { return Result<platform::ShellContext>(platform::ShellContext{}); };
    struct NoIconShell final : platform::Shell {
        Result<int> run(platform::AppDefinition def, platform::ShellContext) override {
            FakeApp app;
            app.icon.reset();
            // The app lives on the stack, so the deleter does nothing; the default one would
            // delete an object that new never made.
            auto handle = std::shared_ptr<FakeApp>(&app, [](FakeApp*) {});
            if (auto ok = def.setup(*handle); !ok) return fail(ok.error());
            return 0;
        }
    };
    parts.shell = std::make_unique<NoIconShell>();
    run(std::move(parts));
}

TEST(Run, ShellFailureEnds101) {
    if (!testing::in_child()) {
        auto r = testing::rerun_in_child({});
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_THAT(r.output, HasSubstr("Impossible d'ouvrir l'affichage"));
        return;
    }
    // Setup succeeds here and the error comes from the shell afterwards, the third way to reach
    // 101.
    run(parts_with([](FakeApp&) { return Result<int>(fail("Impossible d'ouvrir l'affichage graphique")); }));
}

}  // namespace
}  // namespace tolvaranix::lib
