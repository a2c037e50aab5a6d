#include "relay/handlers/history.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "history/history_store.hpp"
#include "records/messages.hpp"
#include "relay/handlers/payload.hpp"

namespace tolvaranix::relay_handlers {

namespace {

std::optional<std::string> owned_text(const nlohmann::json& payload, std::string_view key) {
    auto text = payload_text(payload, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// A required id is a text of at least one byte (spaces count).
std::optional<std::string> required_id(const nlohmann::json& payload, std::string_view key) {
    auto text = payload_text(payload, key);
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

std::vector<records::HistoryRow> payload_messages(const nlohmann::json& payload) {
    if (!payload.is_object()) return {};
    const auto it = payload.find("messages");
    if (it == payload.end()) return {};
    return records::collect_history_messages(*it);
}

nlohmann::json thread_list(Result<std::vector<records::ThreadListSummary>> threads, std::string_view what) {
    if (!threads) {
        note_store_error(what, threads.error());
        return nlohmann::json::array();
    }
    return json::to_value(*threads);
}

}  // namespace

void handle_history_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const ToolHandlerServices& services) {
    const auto dir = services.data_dir();
    (void)history::ensure_history_db(dir);
    const auto limit = payload_count(request.payload, "limit").value_or(history_list_default_limit);
    (void)reply(request, sink, "history.list",
                nlohmann::json{{"threads", thread_list(history::list_recent_threads(dir, limit), "history.list")}});
}

void handle_history_get(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const ToolHandlerServices& services) {
    const auto dir = services.data_dir();
    (void)history::ensure_history_db(dir);
    const auto id = required_id(request.payload, "threadId");
    if (!id) {
        (void)reply_error(request, sink, "history.error", "threadId requis");
        return;
    }
    auto thread = history::get_thread(dir, *id);
    if (!thread) {
        (void)reply_error(request, sink, "history.error", thread.error());
        return;
    }
    (void)reply(request, sink, "history.get",
                nlohmann::json{{"messages", json::to_value(thread->messages)}, {"thread", json::to_value(thread->thread)}});
}

void handle_history_save(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const ToolHandlerServices& services) {
    const auto dir = services.data_dir();
    (void)history::ensure_history_db(dir);
    const auto thread_id = owned_text(request.payload, "threadId");
    const auto title = owned_text(request.payload, "title");
    const auto model = owned_text(request.payload, "model");
    const auto context_ids = payload_strings(request.payload, "contextIds");
    const auto rows = payload_messages(request.payload);

    std::vector<history::MessageInput> inputs;
    inputs.reserve(rows.size());
    for (const auto& r : rows) inputs.push_back({r.role, r.content});
    auto saved = history::save_conversation(dir, thread_id, title, model, context_ids, inputs);
    if (!saved) {
        (void)reply_error(request, sink, "history.error", saved.error());
        return;
    }

    std::vector<records::ChatMessage> messages;
    messages.reserve(rows.size());
    for (const auto& r : rows) messages.push_back({r.role, r.content});
    if (services.artifacts.data_dir) (void)creatives::extract_artifacts(*saved, messages, services.artifacts);
    if (services.append_client_event) {
        services.append_client_event("history.saved",
                                     nlohmann::json{{"messageCount", rows.size()},
                                                    {"threadId", *saved},
                                                    {"title", title ? nlohmann::json(*title) : nlohmann::json()}});
    }
    (void)reply(request, sink, "history.saved", nlohmann::json{{"threadId", *saved}});
}

void handle_history_delete(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const ToolHandlerServices& services) {
    const auto dir = services.data_dir();
    (void)history::ensure_history_db(dir);
    const auto id = required_id(request.payload, "threadId");
    if (!id) {
        (void)reply_error(request, sink, "history.error", "threadId requis");
        return;
    }
    if (auto deleted = history::delete_thread(dir, *id); !deleted) {
        (void)reply_error(request, sink, "history.error", deleted.error());
        return;
    }
    (void)reply(request, sink, "history.deleted", nlohmann::json::object());
}

void handle_history_fork(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const ToolHandlerServices& services) {
    const auto dir = services.data_dir();
    (void)history::ensure_history_db(dir);
    const auto fork_at = payload_count(request.payload, "forkAtIndex").value_or(0);
    const auto parent = required_id(request.payload, "parentThreadId");
    if (!parent) {
        (void)reply_error(request, sink, "history.error", "parentThreadId requis");
        return;
    }
    const auto model = owned_text(request.payload, "model");
    const auto context_ids = payload_strings(request.payload, "contextIds");
    auto forked = history::fork_thread(dir, *parent, fork_at, model, context_ids);
    if (!forked) {
        (void)reply_error(request, sink, "history.error", forked.error());
        return;
    }
    (void)reply(request, sink, "history.forked", nlohmann::json{{"threadId", *forked}});
}

void handle_history_branches(const records::WsEnvelope& request, const relay::RelaySink& sink,
                             const ToolHandlerServices& services) {
    const auto dir = services.data_dir();
    (void)history::ensure_history_db(dir);
    const auto root = required_id(request.payload, "rootThreadId");
    if (!root) {
        (void)reply_error(request, sink, "history.error", "rootThreadId requis");
        return;
    }
    (void)reply(request, sink, "history.branches",
                nlohmann::json{{"threads", thread_list(history::list_thread_family(dir, *root), "history.branches")}});
}

}  // namespace tolvaranix::relay_handlers
