// The local model server: where its program is, whether it runs and which
// models it holds, how it is started and kept running, how it is installed
// when missing, and how models are pulled and removed.
//
// One OllamaRuntime holds the process-wide state of all of this (the
// program's location, the last status, the free-space measures, the start
// flag and the hold-back of automatic restarts) together with the seams it
// runs against: the server's base address, the data folder, the places the
// program is looked for, the pairing check, the host-status emitter, the
// clock and the pauses. runtime() is the program's one instance, on the real
// addresses and periods; tests build their own.
//
// Every operation blocks its caller and may be called from any thread; none
// of them should run on an async worker (they wait on the network, on child
// processes and on pauses). No lock is held while another is taken, nor
// across a request to the server or a child process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/client.hpp"
#include "base/result.hpp"
#include "ollama/progress.hpp"
#include "records/model_server.hpp"

namespace tolvaranix::ollama {

class ServeWatch;
using records::OllamaStatus;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:11434";
// The pinned vendor archive for Linux and its SHA-256 (build settings).
std::string_view pinned_archive_url();
std::string_view pinned_archive_sha256();

// The periods and bounds of every loop and wait; the defaults are the real ones.
struct Timings {
    std::chrono::milliseconds probe_timeout{900};
    // The version check of a program found only through PATH.
    std::chrono::milliseconds version_check_limit{10000};
    // How long a status probe waits for a search of the program under way.
    std::chrono::milliseconds probe_search_wait{900};
    std::chrono::seconds status_fresh{3};   // a status this many whole seconds old is reused
    std::chrono::seconds disk_fresh{44};
    std::chrono::seconds autostart_holdback{45};
    std::chrono::milliseconds monitor_period{6000};
    std::chrono::milliseconds start_pause{1000};
    int readiness_checks = 45;
    int start_wait_polls = 50;
    // A server launched that runs without having answered is still starting:
    // a start waits on it rather than launch another, until it has run this long.
    std::chrono::milliseconds serve_start_patience{300000};
    // How a server launched before that never answered is ended ahead of the
    // next launch: SIGTERM, SIGKILL after the grace, given up after the limit.
    std::chrono::milliseconds serve_stop_grace{5000};
    std::chrono::milliseconds serve_stop_limit{10000};
    std::chrono::milliseconds install_pause{1000};
    int install_checks = 45;
    std::chrono::milliseconds download_timeout{600000};
    std::chrono::milliseconds client_connect_timeout{15000};
    std::chrono::milliseconds client_timeout{600000};
    // How often a running pull looks at the quit and at its caller's stop.
    std::chrono::milliseconds pull_stop_check{50};
};

struct Environment {
    std::string base_url{kDefaultBaseUrl};
    // The effective data folder, asked on every use.
    std::function<std::filesystem::path()> data_dir;
    // The fixed places of the program, in order, before PATH is searched.
    std::function<std::vector<std::filesystem::path>()> candidates;
    // Looked up in PATH when no candidate holds the program.
    std::string path_program = "ollama";
    std::function<bool()> is_paired;
    // The host-status emitter; does nothing until the host status is wired.
    std::function<void()> emit_host_status;
    std::string archive_url;
    std::string archive_sha256;  // lower-case hex; empty refuses every installation
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::function<SteadyTime()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The host's quit: a running pull then ends its child's process group at
    // once, and no pull starts. None (the default) never stops.
    std::stop_token stop;
    Timings timings;
};

// The real seams: the settings' data folder, the pairing credentials, the
// pinned archive, the steady clock, real pauses.
Environment product_environment();

// $HOME/.local/bin/ollama, <data>/runtime/bin/ollama, /usr/local/bin/ollama, /usr/bin/ollama.
std::vector<std::filesystem::path> default_candidates(const std::filesystem::path& data_dir);

// What generation and embedding calls to the server are sent with.
struct OllamaClient {
    std::string base_url;
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds timeout{600000};

    http::Request request(std::string method, std::string_view path, std::string body = {}) const;
};

// Whether a start may download and unpack the server when it is missing.
enum class Install { allowed, never };

// Model names reach a command line (and may come from the relay): letters,
// digits and "._:/-", no leading "-", at most 200 bytes.
Status check_model_name(std::string_view model);

// The free gigabytes of `path`'s disk from a mount table text: the longest
// mount point that holds the path, measured at the deepest existing ancestor.
std::optional<double> measure_free_space_gb(const std::filesystem::path& path, std::string_view mountinfo);

class OllamaRuntime {
public:
    explicit OllamaRuntime(Environment env);
    ~OllamaRuntime();
    OllamaRuntime(const OllamaRuntime&) = delete;
    OllamaRuntime& operator=(const OllamaRuntime&) = delete;

    const Environment& environment() const { return env_; }

    // ---- location and status ----
    std::optional<std::filesystem::path> locate_ollama_binary();
    std::string ollama_models_dir() const;
    OllamaStatus probe_ollama_status();
    // Kept unless a probe that began later is kept already: a probe that
    // began first and ended last holds the older answer, and the kept one
    // is returned instead. A status given without the probe's ticket counts
    // as learnt now.
    OllamaStatus cache_ollama_status(OllamaStatus status, std::optional<std::uint64_t> began = std::nullopt);
    OllamaStatus get_ollama_status_cached();
    // A probe stored at once, so every caller sees it.
    OllamaStatus refresh_ollama_status();
    bool is_model_installed(std::string_view name);
    Result<OllamaClient> build_ollama_client() const;
    std::optional<double> get_models_disk_free_gb();
    std::optional<double> path_free_space_gb(const std::filesystem::path& path);
    void reset_ollama_caches();

    // ---- start and supervision ----
    Status start_ollama(const WindowEvents& app, Install install = Install::allowed);
    // Ticks until `stop` is requested.
    void monitor_ollama_loop(std::stop_token stop);
    void maybe_autostart_ollama();
    void monitor_restart_ollama();
    void note_autostart_failure();
    void clear_autostart_failure();
    bool starting() const { return starting_.load(); }

    // ---- installation ----
    Status install_ollama(const WindowEvents& app);

    // ---- models ----
    // `stop` ends this pull's process group as the quit does (what the
    // server has downloaded so far is kept for the next pull to resume).
    Status pull_ollama_model(std::string_view model, const WindowEvents& app,
                             const OllamaProgressCallback& callback = nullptr, Install install = Install::allowed,
                             std::stop_token stop = {});
    Status remove_ollama_model(std::string_view model);

private:
    // None when the search did not end within `wait` (none: wait for it).
    std::optional<std::optional<std::filesystem::path>> locate_within(std::optional<std::chrono::milliseconds> wait);
    std::optional<std::filesystem::path> search_binary();
    // `died` is set to the answer when the server started here ended.
    Status start_holding_flag(const WindowEvents& app, Install install, std::optional<std::string>& died);
    std::filesystem::path data_folder() const;
    // The watch of the server this process launched last, if any.
    std::shared_ptr<ServeWatch> last_serve();
    // The server launched last, in this process or an earlier one, when it
    // runs and never answered but has not had serve_start_patience yet:
    // waited on as a launch would be, and its outcome. None when there is no
    // such server (or it ended while waited on, for one of an earlier process).
    std::optional<Status> wait_on_starting_server(const WindowEvents& app, const std::filesystem::path& data,
                                                  std::optional<std::string>& died);
    // Readiness checks until the server answers, its watch ends, or the checks
    // run out (failing with `late`).
    Status await_readiness(const WindowEvents& app, ServeWatch& watch, std::optional<std::string>& died,
                           std::string_view late);
    // The server launched last, in this process or an earlier one, when it
    // runs but never answered, ended before another is launched.
    Status end_unanswered_server(const std::filesystem::path& data);
    // The server answers: the one launched last, if it runs, did answer.
    void note_server_answering();
    // How the server ended, once the start under way at `round` has ended
    // with its server's end; none while that start runs (waited up to `d`)
    // or when it ended otherwise (`round` then names the starts ended so far).
    std::optional<std::string> wait_start_round(std::uint64_t& round, std::chrono::milliseconds d);
    void spawn_task(std::function<void()> task);
    SteadyTime now() const;
    void pause(std::chrono::milliseconds d) const;
    void pause_until_stop(std::chrono::milliseconds d, const std::stop_token& stop) const;

    Environment env_;

    // The program's location: idle (not searched), running, done.
    enum class Search { idle, running, done };
    std::mutex binary_mutex_;
    std::condition_variable binary_cv_;
    Search search_ = Search::idle;
    std::uint64_t search_generation_ = 0;
    std::optional<std::filesystem::path> binary_;

    std::mutex status_mutex_;  // guards: status_, kept_probe_
    std::optional<std::pair<OllamaStatus, SteadyTime>> status_;
    std::uint64_t kept_probe_ = 0;  // the ticket of the probe status_ holds
    std::atomic<std::uint64_t> probe_tickets_{0};

    std::mutex disk_mutex_;
    std::map<std::filesystem::path, std::pair<double, SteadyTime>> disk_free_;

    std::atomic<bool> starting_{false};
    std::mutex start_mutex_;  // guards: start_round_, start_death_
    std::condition_variable start_ended_;
    std::uint64_t start_round_ = 0;  // starts ended so far
    std::optional<std::string> start_death_;  // how the last one's server ended, if it did
    std::mutex serve_mutex_;  // guards: serve_, serve_launched_
    std::shared_ptr<ServeWatch> serve_;  // the server this process launched last
    SteadyTime serve_launched_{};        // when, by now()
    std::atomic<bool> record_answer_checked_{false};  // a record of an earlier process looked at
    std::mutex autostart_mutex_;
    std::optional<SteadyTime> last_autostart_failure_;

    // Threads this runtime started (searches, restarts), joined at the end.
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasks_mutex_;
    std::vector<Task> tasks_;
};

// The program's instance, on product_environment().
OllamaRuntime& runtime();

// For test programs: the instance made on `env` instead. Only before the
// instance's first use; a later call changes nothing.
void set_runtime_environment(Environment env);

// Unattended work (background jobs, the host's start-up, relay-started
// playbooks, edits and reviews) takes the server as it finds it: an installed
// one is started, and pulled onto; a missing one is never installed, which
// is for the window's own commands to ask.
Status start_unattended(OllamaRuntime& rt, const WindowEvents& app = {});
Status pull_unattended(OllamaRuntime& rt, std::string_view model, const WindowEvents& app = {});

}  // namespace tolvaranix::ollama
