// The host core behind the loopback bridge, for the browser suite: the
// built-in context, the program's commands and plugins. Prints
// "URL <address>" once it listens; each stdin line "emit <event> <json>"
// sends an event, "dialog <json>" queues the next picker's answer (null, a
// path or a list of paths), "open ok" or "open fail <text>" sets how the URL
// opener answers from then on (at start it fails); end of input ends the
// program. Every address the page asks to open is printed "OPENED <json>".
// The page's addresses come from the environment, as in the product; the
// update commands read the release manifest of that backend too, and never
// restart anything. With TLX_HARNESS_OLLAMA_URL the host talks to the model
// server at that address instead of the fixed local port, so browser tests
// run side by side, each with its own fake server; TLX_HARNESS_OLLAMA_ARCHIVE
// ("<address> <sha-256>") names the archive its installation downloads. The status's sources and
// the link-sync jobs are wired as the program's start-up wires them. With
// TLX_HARNESS_WATCH=1 the folder watcher runs as in the program, its changes
// queued as link-sync jobs after a short debounce. With TLX_HARNESS_RELAY=1
// the relay services are wired as the program wires them (its relay
// handlers, chat bodies, session and heartbeat loops), their periods
// shortened, so pairing and the service commands reach the backend for real.
// "leak <bytes>" drops that much memory unfreed, for the suite's test of its
// own leak check.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/config.hpp"
#include "app/context.hpp"
#include "chat_queue/chat_queue.hpp"
#include "chat_turn/relay_chat_turn.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "context/store/heartbeat_summary.hpp"
#include "context/store/host_store.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "context/watcher/folder_watcher.hpp"
#include "e2e/harness/bridge_harness.hpp"
#include "jobs/jobs.hpp"
#include "lib/credentials.hpp"
#include "lib/host_status.hpp"
#include "lib/startup.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/runtime.hpp"
#include "providers/cloud_catalogue.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/install.hpp"
#include "relay/session/relay_loops.hpp"
#include "relay/start_relay.hpp"
#include "relay_outbound/chat_messages.hpp"
#include "updater/update_check.hpp"

// The sanitizers' leak check, there when the harness is linked with their
// runtime: this unit itself is built without their instrumentation, so no
// macro of the compiler tells.
extern "C" [[gnu::weak]] void __lsan_do_leak_check();

namespace {

using namespace tolvaranix;

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

// The opener's scripted answer: none succeeds, else the failure text.
std::mutex open_mutex;
std::optional<std::string> open_failure = "Ouverture indisponible dans le banc de test";

// A program file of its own under HOME, so that an installation could never
// replace the harness.
updater::UpdateEnvironment harness_updates() {
    updater::UpdateEnvironment env;
    const std::string base = lib::resolve_backend_url(lib::StoredCredentials{});
    env.manifest_url = base + std::string(app::kReleaseManifestPath);
    if (auto config = app::build_app_config("", base)) {
        if (auto it = config->plugins.find("updater"); it != config->plugins.end()) env.updater_settings = it->second;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        env.program = std::filesystem::path(home) / "programme" / "tolvaranix-host";
        std::error_code ec;
        std::filesystem::create_directories(env.program.parent_path(), ec);
        if (!std::filesystem::exists(env.program)) std::ofstream(env.program) << "#!/bin/sh\n";
    }
    env.timings.manifest_timeout = std::chrono::seconds(10);
    env.timings.updater_check_timeout = std::chrono::seconds(10);
    env.timings.download_timeout = std::chrono::seconds(30);
    env.restart = [](const std::filesystem::path&) -> Status { return fail("Pas de redémarrage dans le banc de test"); };
    return env;
}

// The part of the program's start-up wiring the window's views rely on: the
// status's model list and link syncs run as background jobs.
void wire_host_parts() {
    if (const char* url = std::getenv("TLX_HARNESS_OLLAMA_URL"); url && *url) {
        ollama::Environment env = ollama::product_environment();
        env.base_url = url;
        // "<address> <sha-256>": the server's archive, served by the test, and
        // an installation that looks for its program a moment only.
        if (const char* archive = std::getenv("TLX_HARNESS_OLLAMA_ARCHIVE"); archive && *archive) {
            std::istringstream fields(archive);
            fields >> env.archive_url >> env.archive_sha256;
            env.timings.install_checks = 2;
            env.timings.install_pause = std::chrono::milliseconds(50);
        }
        ollama::set_runtime_environment(std::move(env));
    }
    lib::HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(ollama::runtime().get_ollama_status_cached()); };
    sources.models_disk_free_gb = [] { return ollama::runtime().get_models_disk_free_gb(); };
    sources.available_models = [] { return providers::list_available_models(); };
    sources.list_jobs = [] { return jobs::list_jobs(); };
    lib::set_host_status_sources(std::move(sources));

    jobs::JobServices services = jobs::default_job_services();
    services.sync_link = [](std::string_view link_id) {
        static const sync::SyncServices sync_services = [] {
            auto s = sync::SyncServices::for_host();
            s.on_progress = jobs::report_link_sync_progress;
            return s;
        }();
        return sync::sync_link(store::host_context_store(), link_id, sync_services, sync::IfRunning::wait);
    };
    services.emit_host_status = [] { lib::emit_host_status(); };
    services.is_model_installed = [](std::string_view model) { return ollama::runtime().is_model_installed(model); };
    jobs::install_job_services(std::move(services));
}

// The relay services as the program's start-up wires them, on the host
// store; the heartbeat and the pause between sessions are short so that a
// test sees several of each.
void wire_relay() {
    if (const char* on = std::getenv("TLX_HARNESS_RELAY"); !on || std::string_view(on) != "1") return;
    chat_turn::install_host_chat_bodies();
    relay_handlers::install_host_relay_handlers();
    relay::RelayStartServices services;
    services.ensure_context_db = [] { return store::host_context_store().ensure_context_db(); };
    auto deps = relay_handlers::host_relay_service_deps();
    deps->session.transport.timings.heartbeat_period = std::chrono::milliseconds(400);
    deps->session.transport.timings.reconnect = std::chrono::milliseconds(400);
    deps->session.transport.timings.request_timeout = std::chrono::seconds(10);
    relay_handlers::set_host_relay_start_services(std::move(services), std::move(deps));
}

// The program's folder watcher on the host store; it ends with the harness.
std::optional<std::jthread> start_watcher() {
    if (const char* on = std::getenv("TLX_HARNESS_WATCH"); !on || std::string_view(on) != "1") return std::nullopt;
    watcher::WatcherServices watch;
    watch.list_all_context_links = [] { return store::list_all_context_links(store::host_context_store()); };
    watch.queue_link_sync = [](const std::string& link_id) {
        (void)jobs::start_job({.kind = records::JobKind::context_sync, .link_id = link_id});
    };
    watch.debounce_ms = [] { return std::uint64_t{300}; };
    watch.emit_host_status = [] { lib::emit_host_status(); };
    watch.warn = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
    // New links are watched at the first quiet read.
    watcher::WatcherTimings timings;
    timings.receive_timeout = std::chrono::milliseconds(200);
    auto folder_watcher = std::make_shared<watcher::FolderWatcher>(std::move(watch), timings);
    return std::jthread([folder_watcher](std::stop_token stop) { folder_watcher->run(std::move(stop)); });
}

// Ends as the program does: static destructors are skipped, since the
// command pool, the jobs and the watcher may still be reading what they would
// free. The leak check the sanitized build would run at exit runs here first.
[[noreturn]] void end_harness(int code) {
    std::cout.flush();
    std::fflush(nullptr);
    if (__lsan_do_leak_check) __lsan_do_leak_check();
    std::_Exit(code);
}

// Memory nothing points to any more, in blocks of 1 KB.
[[gnu::noinline]] void leak(std::size_t bytes) {
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t block = std::min<std::size_t>(left, 1024);
        auto* p = new char[block];
        std::memset(p, 0x5a, block);
        asm volatile("" : : "r"(p) : "memory");  // kept: the compiler may not drop it
        left -= block;
    }
}

}  // namespace

int main() {
    wire_host_parts();
    wire_relay();
    auto context = app::create_app_context();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        end_harness(101);
    }
    static const updater::UpdateEnvironment updates = harness_updates();
    auto services = commands::CommandServices::for_host();
    services.updates = []() -> const updater::UpdateEnvironment& { return updates; };
    // Never destroyed, like the program's own: a command still running at
    // the end must not hold up the exit.
    static const commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));

    auto shell = commands::shell_context_of(std::move(*context));
    auto plugins = commands::host_plugins(shell);
    auto harness = testing::BridgeHarness::start({
        std::move(shell),
        [](platform::Invocation call, platform::Responder responder) {
            dispatcher->dispatch(std::move(call), std::move(responder));
        },
        std::move(plugins),
        [](std::string_view url) -> Status {
            say("OPENED " + nlohmann::json(std::string(url)).dump());
            std::lock_guard lock(open_mutex);
            if (open_failure) return fail(*open_failure);
            return {};
        },
    });
    if (!harness) {
        std::fprintf(stderr, "%s\n", harness.error().c_str());
        end_harness(1);
    }
    // The host's own emitters (jobs, status) reach the page as in the window.
    lib::global_app_handle().set((*harness)->app());
    auto watching = start_watcher();
    say("URL " + (*harness)->page_url());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("dialog ", 0) == 0) {
            const auto answer = nlohmann::json::parse(line.substr(7), nullptr, false);
            std::vector<std::string> paths;
            if (answer.is_string()) paths.push_back(answer.get<std::string>());
            if (answer.is_array())
                for (const auto& p : answer)
                    if (p.is_string()) paths.push_back(p.get<std::string>());
            (*harness)->queue_dialog_answer(std::move(paths));
            say("QUEUED");
            continue;
        }
        if (line == "open ok" || line.rfind("open fail ", 0) == 0) {
            {
                std::lock_guard lock(open_mutex);
                if (line == "open ok") open_failure.reset();
                else open_failure = line.substr(10);
            }
            say("OPEN SET");
            continue;
        }
        if (line.rfind("leak ", 0) == 0) {
            leak(std::strtoull(line.c_str() + 5, nullptr, 10));
            say("LEAKED");
            continue;
        }
        if (line.rfind("emit ", 0) != 0) continue;
        auto space = line.find(' ', 5);
        if (space == std::string::npos) continue;
        (*harness)->emit(line.substr(5, space - 5), line.substr(space + 1));
        say("EMITTED");
    }
    end_harness(0);
}
