// Location of the server program, the server status and its cache, the free
// space of the models folder.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/process/process.hpp"
#include "base/runtime/runtime.hpp"
#include "lib/credentials.hpp"
#include "lib/data_dir.hpp"
#include "lib/host_status.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::ollama {
namespace fs = std::filesystem;
namespace {

// stat follows symbolic links, so a link to a program counts. A directory, whose execute bit only
// means it may be entered, is refused by the regular-file test.
bool is_executable_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Mount points are written with \040-style octal escapes.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const auto oct = s.substr(i + 1, 3);
            // The first digit stops at 3 so that the value fits one byte (\377 is 255). For \040
            // the sum is 0*64 + 4*8 + 0 = 32, a space.
            if (oct.size() == 3 && oct[0] >= '0' && oct[0] <= '3' && oct[1] >= '0' && oct[1] <= '7' && oct[2] >= '0' &&
                oct[2] <= '7') {
                out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Whole components: "/home" holds "/home/a" but not "/homework".
bool holds(const fs::path& mount, const fs::path& path) {
    auto m = mount.begin();
    auto p = path.begin();
    for (; m != mount.end(); ++m, ++p) {
        if (m->empty()) continue;  // a trailing "/"
        if (p == path.end() || *m != *p) return false;
    }
    return true;
}

// Bytes to units of 2^30, rounded to the nearest tenth: 1,600,000,000 bytes is about 1.490 and
// gives 1.5.
double one_decimal_gb(double bytes) { return std::round(bytes / 1073741824.0 * 10.0) / 10.0; }

}  // namespace

// The order is the priority, since search_binary takes the first usable entry: the user's own
// copy, then the one under the data folder, then the system's. An unset or empty HOME drops its
// entry instead of giving a path relative to nothing.
std::vector<fs::path> default_candidates(const fs::path& data_dir) {
    std::vector<fs::path> out;
    if (const char* home = std::getenv("HOME"); home && *home) out.push_back(fs::path(home) / ".local" / "bin" / "ollama");
    out.push_back(data_dir / "runtime" / "bin" / "ollama");
    out.push_back("/usr/local/bin/ollama");
    out.push_back("/usr/bin/ollama");
    return out;
}

#ifndef TLX_OLLAMA_ARCHIVE_URL
#define TLX_OLLAMA_ARCHIVE_URL ""
#endif
#ifndef TLX_OLLAMA_ARCHIVE_SHA256
#define TLX_OLLAMA_ARCHIVE_SHA256 ""
#endif

std::string_view pinned_archive_url() { return TLX_OLLAMA_ARCHIVE_URL; }
std::string_view pinned_archive_sha256() { return TLX_OLLAMA_ARCHIVE_SHA256; }

Environment product_environment() {
    Environment env;
    env.archive_url = std::string(pinned_archive_url());
    env.archive_sha256 = std::string(pinned_archive_sha256());
    env.data_dir = [] { return lib::resolve_data_dir(); };
    env.candidates = [] { return default_candidates(lib::resolve_data_dir()); };
    // Both levels must hold: the load gave a result, and that result contains credentials.
    // Otherwise the host counts as not paired, and maybe_autostart_ollama starts nothing.
    env.is_paired = [] {
        auto creds = lib::load_credentials();
        return creds && creds->has_value();
    };
    env.emit_host_status = [] { lib::emit_host_status(); };
    env.stop = runtime::host_runtime().stop_token();
    return env;
}

// The path is appended to base_url with no separator added, so it has to bring its own leading
// slash, as "/api/tags" does.
http::Request OllamaClient::request(std::string method, std::string_view path, std::string body) const {
    http::Request r;
    r.method = std::move(method);
    r.url = base_url + std::string(path);
    r.body = std::move(body);
    r.connect_timeout = connect_timeout;
    r.timeout = timeout;
    return r;
}

Status check_model_name(std::string_view model) {
    // Emptiness is tested first because front() on an empty view is undefined. The size counts
    // bytes, and bytes outside ASCII fail the loop below. "llama3:8b" passes, "-llama3" does not.
    bool ok = !model.empty() && model.size() <= 200 && model.front() != '-';
    for (char c : model) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == ':' || c == '/' || c == '-';
        if (!allowed) ok = false;
    }
    if (!ok)
        return fail(
            "Nom de modèle refusé : lettres, chiffres et « . _ : / - » seulement, 200 octets au plus, sans « - » au début");
    return {};
}

// Takes the text of the mount table, not its path. Gives nothing when the path cannot be made
// absolute, when no listed mount holds it, or when no folder on the way up to the root can be
// measured.
std::optional<double> measure_free_space_gb(const fs::path& path, std::string_view mountinfo) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    // Resolves "." and ".." in the text alone, without needing the folder to exist; holds compares
    // component by component and would be misled by them.
    abs = abs.lexically_normal();

    std::optional<fs::path> best;
    std::size_t best_len = 0;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount;
        if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
        fs::path mp = unescape_mount(mount);
        const auto len = mp.native().size();
        if (holds(mp, abs) && (!best || len > best_len)) {
            best = mp;
            best_len = len;
        }
    }
    if (!best) return std::nullopt;

    fs::path probe = abs;
    struct statvfs st{};
    // The models folder may not exist yet, and statvfs fails on a missing path. The nearest parent
    // that answers is measured instead; the root check ends the climb, as the parent of "/" is "/"
    // again.
    while (::statvfs(probe.c_str(), &st) != 0) {
        if (probe == probe.root_path() || !probe.has_relative_path()) return std::nullopt;
        probe = probe.parent_path();
    }
    // f_bavail counts the blocks an unprivileged user may still fill, in units of f_frsize. Both
    // become doubles before the product, which therefore cannot overflow an integer.
    return one_decimal_gb(static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize));
}

// ---- OllamaRuntime: location ----

std::optional<fs::path> OllamaRuntime::search_binary() {
    // Listed places are accepted on the file check alone. Only a program found through the search
    // path is also run, below, and must end its version check with success within the limit.
    if (env_.candidates) {
        for (const auto& c : env_.candidates())
            if (is_executable_file(c)) return c;
    }
    auto found = process::find_in_path(env_.path_program);
    if (!found) return std::nullopt;
    std::error_code ec;
    fs::path abs = fs::absolute(*found, ec);
    if (ec) return std::nullopt;
    process::SpawnOptions version;
    version.program = abs.string();
    version.args = {"--version"};
    auto run = process::run_captured(version, env_.timings.version_check_limit);
    if (!run || !run->exit.success()) return std::nullopt;
    return abs;
}

// The outer optional is empty when the wait ran out with the search still going; the inner one is
// empty when the search finished without finding a program. Callers share one search at a time
// through search_, and waiters loop until it is done.
std::optional<std::optional<fs::path>> OllamaRuntime::locate_within(std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(binary_mutex_);
    const auto deadline = wait ? std::chrono::steady_clock::now() + *wait : std::chrono::steady_clock::time_point::max();
    // A miss is never kept (the user may put the program in place and retry),
    // and a kept path is used only while the program is still there.
    if (search_ == Search::done && (!binary_ || !is_executable_file(*binary_))) {
        search_ = Search::idle;
        binary_.reset();
    }
    for (;;) {
        if (search_ == Search::done) return binary_;
        if (search_ == Search::idle) {
            // The search runs on a thread of its own, so a caller with a
            // deadline (a status probe) is never held by a hung version check.
            search_ = Search::running;
            // The number ties a result to its search. If reset_ollama_caches raises it meanwhile,
            // the late result is dropped, and the woken waiters find the state idle and begin a
            // new search.
            const std::uint64_t generation = ++search_generation_;
            // Released so that spawn_task, which takes tasks_mutex_ and may join finished threads,
            // does not run under binary_mutex_. The search may be done before the lock is retaken,
            // hence the fresh look at the state.
            lock.unlock();
            spawn_task([this, generation] {
                auto found = search_binary();
                std::lock_guard guard(binary_mutex_);
                if (generation == search_generation_) {
                    binary_ = std::move(found);
                    search_ = Search::done;
                }
                binary_cv_.notify_all();
            });
            lock.lock();
            continue;
        }
        if (!wait) {
            binary_cv_.wait(lock);
        } else if (binary_cv_.wait_until(lock, deadline) == std::cv_status::timeout && search_ == Search::running) {
            return std::nullopt;
        }
    }
}

// Without a deadline locate_within never returns an empty outer optional, so it can be
// dereferenced. The call blocks as long as the search does.
std::optional<fs::path> OllamaRuntime::locate_ollama_binary() { return *locate_within(std::nullopt); }

std::string OllamaRuntime::ollama_models_dir() const {
    const fs::path data = env_.data_dir ? env_.data_dir() : fs::path(".");
    return lib::path_text(data / "models");
}

// Raising the generation disowns a search still running, and the notify wakes its waiters to start
// another. The two mutexes are taken one after the other, never together.
void OllamaRuntime::reset_ollama_caches() {
    {
        std::lock_guard lock(binary_mutex_);
        search_ = Search::idle;
        binary_.reset();
        ++search_generation_;
        binary_cv_.notify_all();
    }
    std::lock_guard lock(status_mutex_);
    status_.reset();
}

// ---- status ----

OllamaStatus OllamaRuntime::probe_ollama_status() {
    OllamaStatus status;
    // The bounded wait means that installed can be false merely because the search is still going.
    // running does not depend on it: any server answering at base_url counts.
    const auto located = locate_within(env_.timings.probe_search_wait);
    status.installed = located && located->has_value();

    http::Request request = http::get(env_.base_url + "/api/tags");
    request.timeout = env_.timings.probe_timeout;
    auto response = http::send(request);
    if (!response || !response->ok()) return status;
    status.running = true;
    // A successful answer whose body cannot be read still means a running server, with an empty
    // model list.
    if (auto tags = records::read_tags_response(response->body)) {
        for (auto& m : tags->models) status.models.push_back(std::move(m.name));
    }
    return status;
}

// Keeps the answer of the probe that began last, not of the one that ended last. If probe 5 is
// stored and probe 4 then arrives, 4 is dropped and its caller gets the answer of 5. Without
// began, the status counts as beginning now.
OllamaStatus OllamaRuntime::cache_ollama_status(OllamaStatus status, std::optional<std::uint64_t> began) {
    const std::uint64_t ticket = began ? *began : probe_tickets_.fetch_add(1) + 1;
    std::lock_guard lock(status_mutex_);
    if (status_ && kept_probe_ > ticket) return status_->first;
    status_ = std::make_pair(status, now());
    kept_probe_ = ticket;
    return status;
}

OllamaStatus OllamaRuntime::refresh_ollama_status() {
    // The ticket is drawn before the probe: the order the probes began in
    // decides which answer stays.
    const std::uint64_t began = probe_tickets_.fetch_add(1) + 1;
    return cache_ollama_status(probe_ollama_status(), began);
}

OllamaStatus OllamaRuntime::get_ollama_status_cached() {
    {
        std::lock_guard lock(status_mutex_);
        if (status_) {
            // The cast drops the fraction, so an entry aged 5.9 s counts as 5 and still passes a
            // limit of 5.
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - status_->second);
            if (age <= env_.timings.status_fresh) return status_->first;
        }
    }
    // Called after the lock is released, because cache_ollama_status takes status_mutex_ itself.
    return refresh_ollama_status();
}

bool OllamaRuntime::is_model_installed(std::string_view name) {
    const OllamaStatus status = get_ollama_status_cached();
    // The colon keeps "llama3" from matching "llama3.1:8b" while it still matches "llama3:8b". A
    // name given with its tag has to match exactly. With no server running the list is empty and
    // the answer is false.
    const std::string tagged = std::string(name) + ":";
    for (const auto& m : status.models)
        if (m == name || m.starts_with(tagged)) return true;
    return false;
}

// Sends nothing, so success here does not tell that the server answers.
Result<OllamaClient> OllamaRuntime::build_ollama_client() const {
    return OllamaClient{env_.base_url, env_.timings.client_connect_timeout, env_.timings.client_timeout};
}

// ---- free space ----

std::optional<double> OllamaRuntime::path_free_space_gb(const fs::path& path) {
    {
        // Held for the lookup only; the measurement runs unlocked so that a slow disk does not
        // block other callers. Two callers may then measure the same path, and the later store
        // stays.
        std::lock_guard lock(disk_mutex_);
        if (auto it = disk_free_.find(path); it != disk_free_.end()) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.second);
            if (age <= env_.timings.disk_fresh) return it->second.first;
        }
    }
    std::ifstream in(env_.mountinfo);
    std::stringstream text;
    text << in.rdbuf();
    const auto value = measure_free_space_gb(path, text.str());
    // A failure, such as an unreadable mount table that leaves the text empty, is not cached: the
    // next call measures again.
    if (!value) return std::nullopt;
    std::lock_guard lock(disk_mutex_);
    disk_free_[path] = {*value, now()};
    return value;
}

std::optional<double> OllamaRuntime::get_models_disk_free_gb() {
    const fs::path data = env_.data_dir ? env_.data_dir() : fs::path(".");
    return path_free_space_gb(data / "models");
}

}  // namespace tolvaranix::ollama
