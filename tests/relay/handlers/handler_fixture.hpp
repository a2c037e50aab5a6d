// Fixture of the relay handler tests: a sealed store in a temp folder, the
// settings file under a temp XDG_DATA_HOME, a stand-in model server that
// embeds every text as [its length, 1], and a job registry whose tasks wait
// until the test runs them. call() runs one handler on a fresh recording
// sink and answers the frames it sent, as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/store/context_store.hpp"
#include "records/relay.hpp"
#include "jobs/job_registry.hpp"
#include "lib/settings_store.hpp"
#include "platform/seal/seal_key.hpp"
#include "relay/handlers/handler_services.hpp"
#include "support/recording_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::relay_handlers::testing {

namespace fs = std::filesystem;

using Handler = void (*)(const records::WsEnvelope&, const relay::RelaySink&, const RelayHandlerServices&);

// The id defaults to "req-1"; pass std::nullopt for an envelope without a request id.
inline records::WsEnvelope request(std::string type, nlohmann::json payload,
                                   std::optional<std::string> id = "req-1") {
    return {std::move(type), std::move(payload), std::move(id)};
}

class HandlerTest : public ::testing::Test {
protected:
    // This body runs after the member initialisers, so tmp already exists, but store and registry
    // were built while XDG_DATA_HOME still had its former value.
    HandlerTest() {
        // The value is copied because the pointer from getenv may dangle once setenv changes the
        // variable.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (tmp.path() / "home").c_str(), 1);
    }
    ~HandlerTest() override {
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    fs::path settings_path() const { return tmp.path() / "home" / "Tolvaranix" / "settings.json"; }
    void write_settings(const std::string& text) { tolvaranix::testing::write_text(settings_path(), text); }

    // Runs inside the initialiser of registry. The lambdas keep this and read the fields when
    // called, so a test may set sync_error after the registry exists.
    jobs::JobServices job_services() {
        jobs::JobServices s;
        s.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            job_tasks.push_back(std::move(task));
        };
        s.sync_link = [this](std::string_view) -> Status {
            if (sync_error) return fail(*sync_error);
            return {};
        };
        s.send_relay_if_connected = [this](std::string_view type, nlohmann::json payload,
                                           std::optional<std::string>) {
            std::lock_guard lock(mutex);
            job_messages.push_back(std::string(type) + " " + payload.dump());
        };
        return s;
    }

    // Built afresh for each call(). The lambdas read data_dir and model_installed when invoked,
    // but store keeps the folder it was constructed with.
    RelayHandlerServices services() {
        RelayHandlerServices s;
        s.store = &store;
        s.data_dir = [this] { return data_dir; };
        s.is_model_installed = [this](std::string_view) { return model_installed; };
        s.pull_model = [this](std::string_view model) {
            std::lock_guard lock(mutex);
            pulls.emplace_back(model);
        };
        // The length counts bytes: "abc" gives [3, 1], and "é" in UTF-8 gives [2, 1]. Texts of
        // equal length get the same vector.
        s.index.embed = [](std::string_view text) -> Result<std::vector<float>> {
            return std::vector<float>{static_cast<float>(text.size()), 1.0f};
        };
        s.index.describe_image = [](std::string_view) -> Result<indexing::ImageText> {
            return indexing::ImageText{"vision", "Une image de test."};
        };
        s.index.load_settings = [] { return lib::load_host_settings(); };
        s.start_job = [this](records::JobRequest r) { return registry.start_job(std::move(r), jobs::JobOrigin::relay); };
        s.list_jobs = [this] { return registry.list_jobs(); };
        return s;
    }

    // The frames are read as soon as the handler returns, so a task still waiting in job_tasks has
    // added nothing to them.
    std::vector<std::string> call(Handler handler, const records::WsEnvelope& envelope) {
        auto rec = tolvaranix::testing::make_recording_sink();
        handler(envelope, rec.sink, services());
        return rec.writer->frames();
    }
    // The one frame a handler sent.
    std::string call_one(Handler handler, const records::WsEnvelope& envelope) {
        auto frames = call(handler, envelope);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. With
        // no frame the empty string avoids back() on an empty vector, and payload_of() then throws
        // while parsing it.
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? std::string() : frames.back();
    }
    // The payload of the one frame, parsed.
    nlohmann::json payload_of(Handler handler, const records::WsEnvelope& envelope) {
        return nlohmann::json::parse(call_one(handler, envelope))["payload"];
    }

    // Runs the oldest waiting task on the calling thread.
    void run_next_job() {
        std::function<void()> task;
        {
            // The lock ends before the task runs: a task that spawns another or sends a relay
            // message takes this non-recursive mutex again and would deadlock.
            std::lock_guard lock(mutex);
            ASSERT_FALSE(job_tasks.empty());
            task = std::move(job_tasks.front());
            job_tasks.pop_front();
        }
        task();
    }

    // Declaration order matters from here: data_dir needs tmp, store needs data_dir, and registry
    // comes after the queue, mutex and messages its callbacks use. Destruction goes the other way,
    // so registry goes first and the temp folder last.
    tolvaranix::testing::TempDir tmp;
    fs::path data_dir = tmp.path() / "data";
    store::ContextStore store{data_dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x2a)};
    bool model_installed = true;
    std::optional<std::string> sync_error;
    // Held by the callbacks while they append to pulls, job_tasks or job_messages.
    std::mutex mutex;
    std::vector<std::string> pulls;
    std::deque<std::function<void()>> job_tasks;
    std::vector<std::string> job_messages;
    jobs::JobRegistry registry{job_services()};

private:
    // Empty when the variable was not set, which the destructor restores with unsetenv; a variable
    // set to "" is kept apart from that.
    std::optional<std::string> saved_xdg_;
};

}  // namespace tolvaranix::relay_handlers::testing
