#include "ollama/serve_watch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace tolvaranix::ollama {
namespace fs = std::filesystem;

namespace {

// A server as the host launches it: above init, leading a session of its own
// (it is started with setsid). A record naming anything else is damaged or
// stale: pid 1, whose group signal is kill(-1) to every process of the user,
// or a process of some shell's job.
bool launched_as_a_server(pid_t pid, const process::ProcStat& state) { return pid > 1 && state.session == pid; }

// Its whole group, which it leads; false when `pid` is no server of ours (or
// is gone), which is then never signalled.
bool signal_server(pid_t pid, int sig) {
    const auto state = process::read_proc_stat(pid);
    if (!state || !launched_as_a_server(pid, *state)) return false;
    if (state->group == pid && ::kill(-pid, sig) == 0) return true;
    return ::kill(pid, sig) == 0;
}

}  // namespace

fs::path serve_record_path(const fs::path& data_dir) { return data_dir / "activity" / "ollama-serve.pid"; }

std::optional<ServeRecord> read_serve_record(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    std::istringstream fields(*text);
    ServeRecord r;
    int answered = 0;
    fields >> r.pid >> r.start_ticks >> answered;
    if (!fields || r.pid <= 0) return std::nullopt;
    r.answered = answered != 0;
    return r;
}

void write_serve_record(const fs::path& path, const ServeRecord& record) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    (void)base::write_file_atomic(path,
                                  fmt::format("{} {} {}\n", record.pid, record.start_ticks, record.answered ? 1 : 0));
}

std::optional<std::uint64_t> running_process_start(pid_t pid) {
    const auto state = process::read_proc_stat(pid);
    if (!state || state->state == 'Z' || state->state == 'X') return std::nullopt;
    return state->start_ticks;
}

bool serve_record_alive(const ServeRecord& record) {
    const auto state = process::read_proc_stat(record.pid);
    return state && state->state != 'Z' && state->state != 'X' && state->start_ticks == record.start_ticks &&
           launched_as_a_server(record.pid, *state);
}

std::optional<std::chrono::milliseconds> serve_record_age(const ServeRecord& record) {
    const auto uptime = base::read_file("/proc/uptime");
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!uptime || ticks_per_second <= 0) return std::nullopt;
    double up_seconds = 0;
    std::istringstream(*uptime) >> up_seconds;
    const double started = static_cast<double>(record.start_ticks) / static_cast<double>(ticks_per_second);
    if (up_seconds < started) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<std::int64_t>((up_seconds - started) * 1000.0));
}

ServeWatch::ServeWatch(pid_t pid, fs::path log, std::uintmax_t log_start, fs::path record)
    : pid_(pid), log_(std::move(log)), log_start_(log_start), record_(std::move(record)) {
    // Not reaped before the reaper runs: its start time is there to read.
    start_ticks_ = running_process_start(pid_);
    if (start_ticks_) write_serve_record(record_, {pid_, *start_ticks_, false});
}

std::optional<process::Exit> ServeWatch::ended() const {
    std::lock_guard lock(mutex_);
    return exit_;
}

void ServeWatch::wait_for_end(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, d, [&] { return exit_.has_value(); });
}

void ServeWatch::note_answered() {
    std::optional<std::uint64_t> ticks;
    {
        std::lock_guard lock(mutex_);
        if (answered_ || exit_) return;
        answered_ = true;
        ticks = start_ticks_;
    }
    if (ticks) write_serve_record(record_, {pid_, *ticks, true});
}

bool ServeWatch::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

bool ServeWatch::end_group(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
    for (const auto& [sig, wait] : {std::pair{SIGTERM, grace}, std::pair{SIGKILL, limit}}) {
        {
            std::lock_guard lock(mutex_);
            if (exit_) return true;
            signal_server(pid_, sig);
        }
        wait_for_end(wait);
    }
    return ended().has_value();
}

std::string ServeWatch::tail() const { return read_serve_tail(log_, log_start_); }

void ServeWatch::reap(process::Child& child) {
    for (;;) {
        // Seen ended without reaping it: a signal sent under the lock until
        // then still reaches this child, never a process that took its pid.
        child.await_end();
        std::unique_lock lock(mutex_);
        auto reaped = child.wait_until(std::chrono::steady_clock::now());
        if (reaped && !*reaped) continue;
        exit_ = reaped ? **reaped : process::Exit{};
        break;
    }
    changed_.notify_all();
}

std::shared_ptr<ServeWatch> watch_serve(process::Child child, const fs::path& log, std::uintmax_t log_start,
                                        const fs::path& record) {
    auto watch = std::make_shared<ServeWatch>(child.pid(), log, log_start, record);
    std::thread([watch, child = std::move(child)]() mutable { watch->reap(child); }).detach();
    return watch;
}

bool end_recorded_serve(const ServeRecord& record, std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
    const auto ended = [&] {
        const auto state = process::read_proc_stat(record.pid);
        if (!state || state->start_ticks != record.start_ticks) return true;
        if (state->state != 'Z' && state->state != 'X') return false;
        // Our own child after a re-execution: reaped here, as nothing else will.
        int status = 0;
        if (state->parent == ::getpid()) (void)::waitpid(record.pid, &status, WNOHANG);
        return true;
    };
    const auto ended_within = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (!ended()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    if (ended()) return true;
    // Not a server of ours: nothing to end, and nothing signalled.
    if (!signal_server(record.pid, SIGTERM)) return true;
    if (ended_within(grace)) return true;
    if (!ended()) signal_server(record.pid, SIGKILL);
    return ended_within(limit);
}

std::string serve_end_text(const process::Exit& exit, std::string_view tail) {
    const int code = exit.signal ? 128 + exit.signal : exit.code;
    std::string text = fmt::format("Ollama s'est arrêté au démarrage (code {})", code);
    if (!tail.empty()) text += fmt::format(" : {}", tail);
    return text;
}

}  // namespace tolvaranix::ollama
