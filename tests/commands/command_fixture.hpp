// The window commands over real stores in a temp folder: the settings and the
// data folder under $XDG_DATA_HOME there, a sealed context.db, an in-memory
// credential store, a model-server runtime on an address nobody serves, the
// hardware read from files of the fixture, a job registry of its own and a
// recording URL opener. call() goes through the real dispatcher and waits for
// the answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "context/store/context_store.hpp"
#include "jobs/job_registry.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "support/memory_credential_store.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_model_runtime.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::testing {

struct Answer {
    bool ok = false;
    std::string text;
    bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.text; }

inline Answer ok(std::string text) { return {true, std::move(text)}; }
inline Answer err(std::string text) { return {false, std::move(text)}; }

template <class F>
bool wait_until_true(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class CommandFixture : public ::testing::Test {
protected:
    CommandFixture() {
        ::setenv("XDG_DATA_HOME", (tmp.path() / "home" / ".local" / "share").c_str(), 1);
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
        secrets.store = &keyring;
        secrets.local_app_data = [this] { return std::optional(tmp.path() / "home" / ".local" / "share"); };
        secrets.data_dir = [] { return lib::resolve_data_dir(); };
        catalogue.load_settings = [] { return lib::load_host_settings(); };
        catalogue.provider_key = [this](lib::CloudProviderKind kind) { return lib::get_cloud_provider_key(secrets, kind); };
        catalogue.installed_models = [] { return std::vector<std::string>{"llama3.2:3b"}; };
        write_text(tmp.path() / "meminfo", "MemTotal:       16384000 kB\nMemAvailable:    8192000 kB\n");
        hardware.meminfo = tmp.path() / "meminfo";
        hardware.drm = tmp.path() / "no-drm";
        hardware.cpu_cores = [] { return std::uint64_t{8}; };
        hardware.run = [](const std::vector<std::string>&) -> Result<std::string> { return fail("absent"); };
        jobs::JobServices job_services;
        job_services.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(threads_mutex);
            job_threads.emplace_back(std::move(task));
        };
        job_services.run_agent_loop = [this](std::string_view, std::vector<nlohmann::json>, std::vector<std::string>,
                                             jobs::AgentStepCallback,
                                             std::function<bool()> cancelled) -> Result<std::string> {
            while (!cancelled() && !release_agent.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (cancelled()) return fail(ErrorKind::cancelled, "Annulé");
            return std::string("fini");
        };
        registry = std::make_unique<jobs::JobRegistry>(std::move(job_services));
        model_runtime = make_test_model_runtime("http://127.0.0.1:9", tmp.path() / "home" / ".local" / "share" / "Tolvaranix",
                                                {"llama3.2:3b"});
        dispatcher = std::make_unique<commands::Dispatcher>(services());
    }

    ~CommandFixture() override {
        stop_dispatcher();
        release_agent = true;
        {
            std::lock_guard lock(threads_mutex);
            for (auto& t : job_threads) t.join();
        }
        ::unsetenv("XDG_DATA_HOME");
    }

    // Opens every hold of the test (a failed assertion may have returned
    // before its own release), then ends the dispatcher's lanes within a
    // deadline. Work still running then would use this fixture once it is
    // gone: it is named and the test program ends at once, failed, rather
    // than blocking in a destructor.
    void stop_dispatcher() {
        holds_open = true;
        if (!dispatcher) return;
        const std::vector<std::string> stuck = dispatcher->stop(std::chrono::seconds(20));
        if (!stuck.empty()) {
            std::string names;
            for (const std::string& n : stuck) names += " " + n;
            std::fprintf(stderr, "ÉCHEC : commande(s) encore en cours 20 s après la fin du test :%s\n", names.c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        dispatcher.reset();
    }

    // Waits until `release` or the end of the test.
    void hold_until(const std::atomic<bool>& release) const {
        while (!release.load() && !holds_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    commands::CommandServices services() {
        commands::CommandServices s;
        s.store = [this]() -> store::ContextStore& { return store; };
        s.data_dir = [] { return lib::resolve_data_dir(); };
        s.secrets = [this]() -> const lib::SecretStorage& { return secrets; };
        s.ollama = [this]() -> ollama::OllamaRuntime& { return *model_runtime; };
        s.hardware = hardware;
        s.catalogue = [this]() -> const providers::CatalogueSources& { return catalogue; };
        s.jobs = [this]() -> jobs::JobRegistry& { return *registry; };
        s.drives = [] { return std::vector<lib::WindowsDrive>{{"/", "Disque /"}, {"/mnt/d", "Disque /mnt/d"}}; };
        s.open_url = [this](const platform::Invocation&, std::string_view url) -> Status {
            std::lock_guard lock(threads_mutex);
            opened.emplace_back(url);
            return {};
        };
        if (services_override) services_override(s);
        return s;
    }

    Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher->dispatch(platform::Invocation{std::move(name), std::move(args), {}, nullptr},
                             platform::Responder([promise](bool ok, std::string text) {
                                 promise->set_value(Answer{ok, std::move(text)});
                             }));
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return err("pas de réponse");
        return future.get();
    }

    // The answer's JSON value; fails the test for an error answer.
    nlohmann::json value(std::string name, nlohmann::json args = nlohmann::json::object()) {
        Answer a = call(std::move(name), std::move(args));
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? nlohmann::json::parse(a.text, nullptr, false) : nlohmann::json();
    }

    std::filesystem::path data_dir() const { return lib::resolve_data_dir(); }

    TempDir tmp;
    platform::MemoryCredentialStore keyring;
    lib::SecretStorage secrets;
    providers::CatalogueSources catalogue;
    hardware::Sources hardware;
    // The data folder is asked at every cycle, so it follows the settings.
    store::ContextStore store{store::ContextStoreConfig{.data_dir = [] { return lib::resolve_data_dir(); },
                                                        .keys = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)}};
    std::mutex threads_mutex;
    std::vector<std::thread> job_threads;
    std::vector<std::string> opened;
    std::atomic<bool> release_agent{false};
    std::atomic<bool> holds_open{false};
    std::unique_ptr<jobs::JobRegistry> registry;
    std::unique_ptr<ollama::OllamaRuntime> model_runtime;
    std::function<void(commands::CommandServices&)> services_override;
    std::unique_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace tolvaranix::testing
