// Start of the server, the wait until it answers, and the monitor that keeps
// it running.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/errno_text.hpp"
#include "ollama/runtime.hpp"
#include "ollama/serve_log.hpp"
#include "ollama/serve_watch.hpp"

namespace tolvaranix::ollama {
namespace fs = std::filesystem;

OllamaRuntime::OllamaRuntime(Environment env) : env_(std::move(env)) {}

OllamaRuntime::~OllamaRuntime() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasks_mutex_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

namespace {
// A start that waited its time on a server still starting, launched by it or before.
constexpr std::string_view kStillStarting = "Ollama est en cours de démarrage — réessayez dans quelques secondes";

std::optional<Environment>& chosen_environment() {
    static std::optional<Environment> env;
    return env;
}
}  // namespace

void set_runtime_environment(Environment env) { chosen_environment() = std::move(env); }

OllamaRuntime& runtime() {
    // Made at first use (main()'s host status sources are the first reader), on
    // the environment a test program set before; the product's otherwise.
    // Never destroyed: detached work may still use it while the process ends.
    static OllamaRuntime* instance =
        new OllamaRuntime(chosen_environment() ? std::move(*chosen_environment()) : product_environment());
    return *instance;
}

SteadyTime OllamaRuntime::now() const { return env_.now ? env_.now() : std::chrono::steady_clock::now(); }

void OllamaRuntime::pause(std::chrono::milliseconds d) const {
    if (env_.sleep)
        env_.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

void OllamaRuntime::spawn_task(std::function<void()> task) {
    std::lock_guard lock(tasks_mutex_);
    // Finished threads are joined here, so a long-lived runtime keeps only live ones.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                      }),
                      done});
}

Status OllamaRuntime::start_ollama(const WindowEvents& app, Install install) {
    if (refresh_ollama_status().running) return {};

    std::uint64_t round = [&] {
        std::lock_guard lock(start_mutex_);
        return start_round_;
    }();
    bool expected = false;
    if (!starting_.compare_exchange_strong(expected, true)) {
        // Another start is under way: wait for it, without events. A server
        // that ended under it is told to every waiter at once.
        for (int i = 0; i < env_.timings.start_wait_polls; ++i) {
            if (auto died = wait_start_round(round, env_.timings.start_pause)) return fail(std::move(*died));
            if (refresh_ollama_status().running) return {};
            if (!starting_.load()) break;
        }
        if (auto died = wait_start_round(round, std::chrono::milliseconds(0))) return fail(std::move(*died));
        if (refresh_ollama_status().running) return {};
        return fail(std::string(kStillStarting));
    }

    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{starting_};
    std::optional<std::string> died;
    auto started = start_holding_flag(app, install, died);
    {
        std::lock_guard lock(start_mutex_);
        ++start_round_;
        start_death_ = std::move(died);
    }
    start_ended_.notify_all();
    return started;
}

std::optional<std::string> OllamaRuntime::wait_start_round(std::uint64_t& round, std::chrono::milliseconds d) {
    std::unique_lock lock(start_mutex_);
    if (env_.sleep && start_round_ == round) {
        lock.unlock();
        pause(d);
        lock.lock();
    } else {
        start_ended_.wait_for(lock, d, [&] { return start_round_ != round; });
    }
    if (start_round_ == round) return std::nullopt;
    if (start_death_) return start_death_;
    // Ended otherwise: a start made since is the one to wait on.
    round = start_round_;
    return std::nullopt;
}

Status OllamaRuntime::start_holding_flag(const WindowEvents& app, Install install, std::optional<std::string>& died) {
    if (refresh_ollama_status().running) return {};

    if (!locate_ollama_binary() && install == Install::allowed) {
        if (auto installed = install_ollama(app); !installed) return installed;
    }
    const auto binary = locate_ollama_binary();
    if (!binary) return fail("Ollama non installé");

    const std::string models = ollama_models_dir();
    std::error_code ec;
    fs::create_directories(models, ec);
    if (ec) return fail(base::errno_text(ec));

    emit_ollama_phase(app, kPhaseStart, "Démarrage d'Ollama…");
    const fs::path data = data_folder();
    if (auto waited = wait_on_starting_server(app, data, died)) return std::move(*waited);
    if (auto ended = end_unanswered_server(data); !ended) return ended;
    process::SpawnOptions serve;
    serve.program = binary->string();
    serve.args = {"serve"};
    serve.env = {{"OLLAMA_MODELS", models}};
    serve.in = process::Stdio::null;
    // Both streams into its own log: it can always write there, whether the
    // host still runs or not; the cause of an early end is read back there.
    auto log = open_serve_log(serve_log_path(data));
    if (log) {
        serve.out = serve.err = process::Stdio::descriptor;
        serve.out_fd = serve.err_fd = log->fd.get();
    } else {
        fmt::print(stderr, "{} ; la sortie d'Ollama est ignorée\n", log.error());
        serve.out = serve.err = process::Stdio::null;
    }
    serve.new_session = true;
    auto child = process::spawn(serve);
    if (!child) return fail(child.error());
    // The server outlives the start; the watch reaps it when it ends.
    const auto watch = watch_serve(std::move(*child), log ? log->path : fs::path(), log ? log->start : 0,
                                   serve_record_path(data));
    if (log) log->fd = base::UniqueFd();  // the host keeps no descriptor of the server's
    {
        std::lock_guard lock(serve_mutex_);
        serve_ = watch;
        serve_launched_ = now();
    }
    return await_readiness(app, *watch, died, "Ollama n'a pas démarré à temps");
}

Status OllamaRuntime::await_readiness(const WindowEvents& app, ServeWatch& watch, std::optional<std::string>& died,
                                      std::string_view late) {
    const auto ended = [&]() -> std::optional<Error> {
        const auto exit = watch.ended();
        if (!exit) return std::nullopt;
        died = serve_end_text(*exit, watch.tail());
        return Error(*died);
    };
    for (int i = 0; i < env_.timings.readiness_checks; ++i) {
        if (refresh_ollama_status().running) {
            watch.note_answered();
            emit_ollama_phase(app, kPhaseStart, "Ollama est prêt.");
            return {};
        }
        if (auto end = ended()) return fail(std::move(*end));
        if (i % 5 == 0) emit_ollama_phase(app, kPhaseStart, "Attente du démarrage d'Ollama…");
        if (env_.sleep)
            pause(env_.timings.start_pause);
        else
            watch.wait_for_end(env_.timings.start_pause);
    }
    if (auto end = ended()) return fail(std::move(*end));
    return fail(std::string(late));
}

fs::path OllamaRuntime::data_folder() const { return env_.data_dir ? env_.data_dir() : fs::path("."); }

std::shared_ptr<ServeWatch> OllamaRuntime::last_serve() {
    std::lock_guard lock(serve_mutex_);
    return serve_;
}

std::optional<Status> OllamaRuntime::wait_on_starting_server(const WindowEvents& app, const fs::path& data,
                                                             std::optional<std::string>& died) {
    const auto& t = env_.timings;
    const auto [last, launched] = [&] {
        std::lock_guard lock(serve_mutex_);
        return std::pair{serve_, serve_launched_};
    }();
    if (last && !last->ended()) {
        // A slow first start (a cold disk, a loaded machine, a GPU library
        // taking its time) must not be ended by the next "Réessayer".
        if (last->answered() || now() - launched >= t.serve_start_patience) return std::nullopt;
        return await_readiness(app, *last, died, kStillStarting);
    }
    // Launched by an earlier process (before a quit or a re-execution).
    auto record = read_serve_record(serve_record_path(data));
    if (!record || record->answered || (last && last->pid() == record->pid) || !serve_record_alive(*record))
        return std::nullopt;
    const auto age = serve_record_age(*record);
    if (!age || *age >= t.serve_start_patience) return std::nullopt;
    for (int i = 0; i < t.readiness_checks; ++i) {
        if (refresh_ollama_status().running) {
            record->answered = true;
            write_serve_record(serve_record_path(data), *record);
            emit_ollama_phase(app, kPhaseStart, "Ollama est prêt.");
            return Status{};
        }
        // Ended while waited on: not ours to tell, a launch follows.
        if (!serve_record_alive(*record)) return std::nullopt;
        if (i % 5 == 0) emit_ollama_phase(app, kPhaseStart, "Attente du démarrage d'Ollama…");
        pause(t.start_pause);
    }
    return fail(std::string(kStillStarting));
}

Status OllamaRuntime::end_unanswered_server(const fs::path& data) {
    const std::shared_ptr<ServeWatch> last = last_serve();
    const auto& t = env_.timings;
    const auto stuck = [](pid_t pid) {
        return fail(fmt::format("Le serveur Ollama lancé avant (processus {}) ne s'arrête pas", pid));
    };
    if (last && !last->ended()) {
        // One that answered once is busy, not stuck: left alone.
        if (last->answered() || last->end_group(t.serve_stop_grace, t.serve_stop_limit)) return {};
        return stuck(last->pid());
    }
    const auto record = read_serve_record(serve_record_path(data));
    if (!record || record->answered || (last && last->pid() == record->pid)) return {};
    if (end_recorded_serve(*record, t.serve_stop_grace, t.serve_stop_limit)) return {};
    return stuck(record->pid);
}

void OllamaRuntime::note_server_answering() {
    const std::shared_ptr<ServeWatch> last = last_serve();
    if (last && !last->ended()) return last->note_answered();
    // Launched by an earlier process (before a quit or a re-execution): its
    // record learns it once.
    if (last || record_answer_checked_.exchange(true)) return;
    const auto path = serve_record_path(data_folder());
    if (auto record = read_serve_record(path); record && !record->answered && serve_record_alive(*record)) {
        record->answered = true;
        write_serve_record(path, *record);
    }
}

Status start_unattended(OllamaRuntime& rt, const WindowEvents& app) { return rt.start_ollama(app, Install::never); }

Status pull_unattended(OllamaRuntime& rt, std::string_view model, const WindowEvents& app) {
    return rt.pull_ollama_model(model, app, nullptr, Install::never);
}

void OllamaRuntime::note_autostart_failure() {
    std::lock_guard lock(autostart_mutex_);
    last_autostart_failure_ = now();
}

void OllamaRuntime::clear_autostart_failure() {
    std::lock_guard lock(autostart_mutex_);
    last_autostart_failure_.reset();
}

void OllamaRuntime::monitor_restart_ollama() {
    // Unattended: it restarts an installed server, it never installs one.
    if (auto started = start_ollama({}, Install::never); started) {
        clear_autostart_failure();
    } else {
        note_autostart_failure();
        fmt::print(stderr, "Ollama auto-start : {}\n", started.error());
    }
    if (env_.emit_host_status) env_.emit_host_status();
}

void OllamaRuntime::maybe_autostart_ollama() {
    if (!env_.is_paired || !env_.is_paired()) return;
    if (starting_.load()) return;
    {
        std::lock_guard lock(autostart_mutex_);
        if (last_autostart_failure_) {
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now() - *last_autostart_failure_);
            if (since < env_.timings.autostart_holdback) return;
        }
    }
    spawn_task([this] { monitor_restart_ollama(); });
}

void OllamaRuntime::pause_until_stop(std::chrono::milliseconds d, const std::stop_token& stop) const {
    if (env_.sleep) return env_.sleep(d);
    // The wait between ticks ends with the stop: "Quitter" must not wait a period.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
}

void OllamaRuntime::monitor_ollama_loop(std::stop_token stop) {
    // A fixed schedule: ticks that fell due during a long tick follow at once.
    SteadyTime next = now();
    while (!stop.stop_requested()) {
        const SteadyTime t = now();
        if (next > t) pause_until_stop(std::chrono::ceil<std::chrono::milliseconds>(next - t), stop);
        if (stop.stop_requested()) break;
        std::optional<OllamaStatus> status;
        try {
            status = refresh_ollama_status();
        } catch (...) {
            // A tick whose probe failed emits nothing and counts as not running.
        }
        if (status && env_.emit_host_status) env_.emit_host_status();
        if (status && status->running) note_server_answering();
        // The server's log, which no one else bounds.
        keep_serve_log_bounded(serve_log_path(data_folder()));
        if (!status || !status->running) maybe_autostart_ollama();
        next += env_.timings.monitor_period;
    }
}

}  // namespace tolvaranix::ollama
