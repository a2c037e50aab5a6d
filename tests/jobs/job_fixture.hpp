// A registry with stand-in services that writes every report into one
// ordered log, and a spawner that keeps job tasks until the test runs them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/job_registry.hpp"
#include "jobs/job_request.hpp"

namespace tolvaranix::jobs::testing {

inline records::JobRequest sync_of(std::string link) {
    return {.kind = records::JobKind::context_sync, .link_id = std::move(link)};
}
inline records::JobRequest sync_all() { return {.kind = records::JobKind::context_sync_all}; }
inline records::JobRequest linkless_sync() { return {.kind = records::JobKind::context_sync}; }
inline records::JobRequest agent_run(std::string prompt) {
    return {.kind = records::JobKind::agent_run, .prompt = std::move(prompt)};
}

inline records::ContextLink link(std::string id, std::string path, bool enabled = true) {
    records::ContextLink l;
    l.id = std::move(id);
    l.path = std::move(path);
    l.enabled = enabled;
    return l;
}

inline std::string state_of(const records::BackgroundJob& j) {
    return fmt::format("{}|{}|{}", j.status, j.message, j.progress);
}

class JobFixture : public ::testing::Test {
protected:
    JobFixture() : registry(make_services()) {}

    JobServices make_services() {
        JobServices s;
        s.list_all_context_links = [this]() -> Result<std::vector<records::ContextLink>> {
            if (listing_error) return fail("base illisible");
            return links;
        };
        s.is_model_installed = [this](std::string_view) { return model_installed; };
        s.pull_model = [this](std::string_view m) { record("pull:" + std::string(m)); };
        s.ensure_context_db = [this]() -> Status {
            record("ensure_db");
            return {};
        };
        s.start_model_server = [this] { record("start_server"); };
        s.get_default_model = [] { return std::string("qwen2.5:7b"); };
        s.sync_link = [this](std::string_view id) -> Status {
            record("sync:" + std::string(id));
            if (on_sync) return on_sync(std::string(id));
            return {};
        };
        s.run_agent_loop = [this](std::string_view model, std::vector<nlohmann::json> conversation,
                                  std::vector<std::string> ids, AgentStepCallback on_step,
                                  std::function<bool()> cancelled) -> Result<std::string> {
            agent_model = std::string(model);
            agent_conversation = std::move(conversation);
            agent_context_ids = std::move(ids);
            return agent(on_step, cancelled);
        };
        // The host status reads the registry, like the real one does.
        s.emit_host_status = [this] {
            const auto jobs = registry.list_jobs();
            record(jobs.empty() ? std::string("status:-") : "status:" + state_of(jobs.front()));
        };
        s.emit_job_event = [this](std::string_view event, const records::BackgroundJob& job) {
            record(fmt::format("event:{}:{}", event, state_of(job)));
            event_jobs.push_back(job);
        };
        s.send_relay_if_connected = [this](std::string_view type, nlohmann::json payload,
                                           std::optional<std::string> request_id) {
            EXPECT_FALSE(request_id.has_value());
            record(fmt::format("relay:{}:{}", type, payload.dump()));
        };
        s.show_desktop_notification = [this](NoticeTitle title, std::string_view body) {
            record(fmt::format("notice:{}:{}", static_cast<int>(title), body));
        };
        s.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        };
        return s;
    }

    void record(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }

    // Runs the oldest kept job task on this thread.
    void run_next() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            ASSERT_FALSE(tasks.empty());
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }

    // Log lines starting with `prefix`, in order.
    std::vector<std::string> lines(std::string_view prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    std::string start(records::JobRequest r, JobOrigin origin = JobOrigin::host) {
        auto id = registry.start_job(std::move(r), origin);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
        return id.value_or("");
    }

    std::mutex mutex;
    std::vector<std::string> log;       // guards: mutex
    std::deque<std::function<void()>> tasks;  // guards: mutex
    std::vector<records::BackgroundJob> event_jobs;

    std::vector<records::ContextLink> links;
    bool listing_error = false;
    bool model_installed = true;
    std::function<Status(const std::string&)> on_sync;
    std::function<Result<std::string>(const AgentStepCallback&, const std::function<bool()>&)> agent =
        [](const AgentStepCallback&, const std::function<bool()>&) -> Result<std::string> { return "réponse"; };
    std::string agent_model;
    std::vector<nlohmann::json> agent_conversation;
    std::vector<std::string> agent_context_ids;

    JobRegistry registry;
};

}  // namespace tolvaranix::jobs::testing
