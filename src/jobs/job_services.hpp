// What a background job needs from the rest of the host: the store, the model
// server, link sync, the agent loop, the host status, the window, the relay
// and the desktop. The start-up code fills one JobServices with the product's
// functions; tests give stand-ins. An empty function is skipped (a check that
// is empty answers "yes, ready"; an empty sync or agent fails with a text).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "records/context_records.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::jobs {

// Step number, label, status: what the agent loop reports at each step.
using AgentStepCallback = std::function<void(std::uint32_t step, std::string_view label, std::string_view status)>;

// Titles of the desktop notices: "Indexation terminée", "Lien synchronisé",
// "Agent terminé" (same numbering as the host's notification kinds).
enum class NoticeTitle { indexing_done = 0, link_synced = 1, agent_done = 2 };

struct JobServices {
    // Store preparation and listing (by path); their failures are not the job's.
    std::function<Status()> ensure_context_db;
    std::function<Result<std::vector<records::ContextLink>>()> list_all_context_links;
    // Model server: whether a model is there, pulling it, starting the server.
    std::function<bool(std::string_view model)> is_model_installed;
    std::function<void(std::string_view model)> pull_model;
    std::function<void()> start_model_server;
    std::function<std::string()> get_default_model;
    // One link's sync; success or the sync's error text.
    std::function<Status(std::string_view link_id)> sync_link;
    // Required. The tool-using agent: model, conversation, bases, step
    // reports, cancel check; the final answer or an error (of kind cancelled
    // when the check stopped it).
    std::function<Result<std::string>(std::string_view model, std::vector<nlohmann::json> conversation,
                                      std::vector<std::string> context_ids, AgentStepCallback on_step,
                                      std::function<bool()> cancel_requested)>
        run_agent_loop;
    // Reports.
    std::function<void()> emit_host_status;
    std::function<void(std::string_view event, const records::BackgroundJob& job)> emit_job_event;
    std::function<void(std::string_view type, nlohmann::json payload, std::optional<std::string> request_id)>
        send_relay_if_connected;
    std::function<void(NoticeTitle title, std::string_view body)> show_desktop_notification;
    // Starts a job's task; it must not run it inline (the caller may hold
    // nothing, but expects to return before the job ends).
    std::function<void(std::function<void()> task)> spawn;
};

// The window-event half of the product wiring: the snapshot as JSON text to
// the application handle, skipped while there is none.
void emit_job_event_to_window(std::string_view event, const records::BackgroundJob& job);

}  // namespace tolvaranix::jobs
