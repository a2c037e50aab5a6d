// The window commands against a fake model server on 127.0.0.1: the model
// runtime on its address (the installed models seeded in a status cache that
// stays), link sync and indexing through it (each embedding held back while
// `hold_embeddings` is set), a job registry whose link sync is the real one
// (held back while `hold_syncs` is set), the fake "ollama"
// program when a test installs it, and an application handle that records
// the window events of the calls made with call_in_window().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/nlohmann_json.hpp"
#include "base/process/process.hpp"
#include "commands/command_fixture.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "support/fake_model_server.hpp"

namespace tolvaranix::testing {

namespace fs = std::filesystem;

// An application handle that keeps the events emitted to its window.
class RecordingApp final : public platform::App {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    const platform::AppInfo& info() const override { return info_; }
    std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
    std::optional<platform::Icon> default_window_icon() const override { return std::nullopt; }
    Status build_tray(platform::TrayDefinition) override { return fail("pas de zone de notification"); }
    std::shared_ptr<platform::TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
    }
    void notify(platform::Notification) override {}
    platform::FileDialogs& dialogs() override { return dialogs_; }
    Status open_url(std::string_view) override { return {}; }
    void exit(int) override {}

    // The payloads of the events of that name, as sent.
    std::vector<std::string> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> messages(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& p : payloads(name)) out.push_back(nlohmann::json::parse(p).value("message", ""));
        return out;
    }

private:
    struct NoDialogs final : platform::FileDialogs {
        void show(platform::FileDialogRequest, platform::FileDialogDone done) override {
            done(std::vector<std::string>{});
        }
    };
    platform::AppInfo info_{"Tolvaranix Host", "0.0.0-test", "app.tolvaranix.runner"};
    NoDialogs dialogs_;
    mutable std::mutex mutex_;  // guards: events_
    std::vector<Event> events_;
};

class ServedFixture : public CommandFixture {
protected:
    ServedFixture() {
        use_models({"llama3.2:3b", "nomic-embed-text:latest"});
        jobs::JobServices job_services;
        job_services.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(threads_mutex);
            job_threads.emplace_back(std::move(task));
        };
        job_services.ensure_context_db = [this] { return store.ensure_context_db(); };
        job_services.list_all_context_links = [this] { return store::list_all_context_links(store); };
        job_services.sync_link = [this](std::string_view link_id) -> Status {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (hold_syncs.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return sync::sync_link(store, link_id, *sync_services);
        };
        job_services.emit_job_event = [this](std::string_view event, const records::BackgroundJob& job) {
            std::lock_guard lock(threads_mutex);
            job_events.emplace_back(std::string(event), job);
        };
        registry = std::make_unique<jobs::JobRegistry>(std::move(job_services));
        services_override = [this](commands::CommandServices& s) {
            s.sync = [this]() -> const sync::SyncServices& { return *sync_services; };
            s.spawn = [this](std::function<void()> work) {
                std::lock_guard lock(threads_mutex);
                waiters.emplace_back(std::move(work));
            };
        };
        dispatcher = std::make_unique<commands::Dispatcher>(services());
    }

    ~ServedFixture() override {
        hold_embeddings = false;
        hold_syncs = false;
        stop_dispatcher();
        // Waiters queue jobs; jobs use the server and the sync services of
        // this fixture, which go before the base's own clean-up runs.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(threads_mutex);
            threads.swap(waiters);
        }
        for (auto& t : threads) t.join();
        threads.clear();
        {
            std::lock_guard lock(threads_mutex);
            threads.swap(job_threads);
        }
        for (auto& t : threads) t.join();
        if (!fake_control.empty()) ::unsetenv("TLX_FAKE_OLLAMA_DIR");
    }

    // A new model runtime on the server, which lists `installed` (so does
    // the runtime's status cache). With `program`, the fake "ollama" is where
    // the runtime looks first.
    void use_models(std::vector<std::string> installed, bool program = false) {
        server.set_models(installed);
        ollama::Environment env;
        env.base_url = server.url();
        env.data_dir = [] { return lib::resolve_data_dir(); };
        env.candidates = [program, bin = tmp.path() / "bin" / "ollama"] {
            return program ? std::vector<fs::path>{bin} : std::vector<fs::path>{};
        };
        env.path_program = "tlx-absent-program";
        env.is_paired = [] { return false; };
        env.emit_host_status = [] {};
        env.timings.status_fresh = std::chrono::hours(24);  // the seeded list stays until a pull refreshes it
        model_runtime = std::make_unique<ollama::OllamaRuntime>(env);
        model_runtime->cache_ollama_status({.installed = program, .running = true, .models = std::move(installed)});
        indexing::IndexServices index = indexing::IndexServices::for_runtime(*model_runtime);
        index.embed = [this, embed = index.embed](std::string_view text) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (hold_embeddings.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return embed(text);
        };
        sync_services = std::make_unique<sync::SyncServices>(sync::SyncServices::with_index(std::move(index)));
    }

    // The fake "ollama" program, driven by files of its control folder.
    void install_fake_program(std::vector<std::string> installed) {
        fake_control = tmp.path() / "fake-ollama";
        fs::create_directories(fake_control);
        fs::create_directories(tmp.path() / "bin");
        fs::copy_file(TLX_FAKE_OLLAMA, tmp.path() / "bin" / "ollama", fs::copy_options::overwrite_existing);
        ::setenv("TLX_FAKE_OLLAMA_DIR", fake_control.c_str(), 1);
        use_models(std::move(installed), true);
    }
    void control_file(const std::string& name, const std::string& text) { write_text(fake_control / name, text); }

    // The arguments of every run of the fake program, in order.
    std::vector<std::string> program_runs() const {
        std::vector<std::string> out;
        std::ifstream in(fake_control / "calls.log");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string pid, args;
            std::getline(fields, pid, '\t');
            std::getline(fields, args, '\t');
            if (args != "--version") out.push_back(args);
        }
        return out;
    }

    // A call from the window with the recording application handle.
    Answer call_in_window(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher->dispatch(platform::Invocation{std::move(name), std::move(args), {}, app},
                             platform::Responder([promise](bool ok, std::string text) {
                                 promise->set_value(Answer{ok, std::move(text)});
                             }));
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return err("pas de réponse");
        return future.get();
    }

    // The last status the window was told of the job, once it has ended.
    std::optional<records::BackgroundJob> ended_job(const std::string& id) {
        std::optional<records::BackgroundJob> out;
        wait_until_true([&] {
            std::lock_guard lock(threads_mutex);
            for (const auto& [event, job] : job_events)
                if (job.id == id && job.status != "queued" && job.status != "running") out = job;
            return out.has_value();
        });
        return out;
    }

    std::string new_base(const std::string& name = "Notes") {
        auto kb = value("create_knowledge_base", {{"name", name}, {"description", ""}});
        return kb.value("id", "");
    }

    // Runs git in `dir` with a fixed identity.
    void git(const fs::path& dir, std::vector<std::string> args) {
        process::SpawnOptions o;
        o.program = "git";
        o.search_path = true;
        o.cwd = dir.string();
        o.args = {"-c", "user.name=Test", "-c", "user.email=test@example.org", "-c", "commit.gpgsign=false"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        auto run = process::run_captured(o);
        ASSERT_TRUE(run && run->exit.success()) << (run ? run->err : run.error());
    }

    FakeModelServer server;
    std::unique_ptr<sync::SyncServices> sync_services;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::atomic<bool> hold_syncs{false};
    std::atomic<bool> hold_embeddings{false};
    std::vector<std::thread> waiters;
    std::vector<std::pair<std::string, records::BackgroundJob>> job_events;
    fs::path fake_control;
};

}  // namespace tolvaranix::testing
