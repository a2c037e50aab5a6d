// What the relay handlers of chat history, MCP tools, patches, diff review,
// model pulls, terminal runs and inline edits reach: the chat-history folder,
// the creatives folder and the activity log, the MCP catalogue, the context
// store (patch targets and their audit rows), the review, inline-edit and
// terminal services of their own modules, and the model server's pull.
// for_host() gives the product's; tests give their own folders, fakes and
// timings.
//
// A plain value, copied once into the installed handlers; the store and the
// MCP client it points at must outlive them.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "agent/pr_review.hpp"
#include "base/result.hpp"
#include "agent/inline_edit/inline_edit.hpp"
#include "context/store/context_store.hpp"
#include "creatives/artifacts.hpp"
#include "mcp/catalogue.hpp"
#include "ollama/progress.hpp"
#include "terminal/terminal_run.hpp"

namespace tolvaranix::relay_handlers {

struct ModelPullServices {
    // Makes the local model server run; its outcome is not looked at.
    std::function<Status()> start_model_server;
    // The model runtime's pull: every record goes to `progress` (from the
    // threads that read the pull's output) and to the window. Once `stop` is
    // requested the pull ends, what the server has downloaded kept.
    std::function<Status(std::string_view model, const ollama::OllamaProgressCallback& progress,
                         std::stop_token stop)>
        pull;
};

struct ToolHandlerServices {
    // The data folder of chat_history.db.
    std::function<std::filesystem::path()> data_dir;
    creatives::ArtifactServices artifacts;
    std::function<void(std::string_view event, nlohmann::json details)> append_client_event;
    mcp::McpContext mcp;
    store::ContextStore* store = nullptr;
    agent::ReviewServices review;
    inline_edit::InlineEditServices inline_edit;
    terminal::TerminalTimings terminal;
    ModelPullServices model_pull;

    static ToolHandlerServices for_host();
};

}  // namespace tolvaranix::relay_handlers
