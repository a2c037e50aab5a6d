#include "chat_turn/relay_chat_end.hpp"

#include <utility>

#include <fmt/format.h>

#include "activity/client_events.hpp"
#include "base/unicode.hpp"
#include "creatives/artifacts.hpp"
#include "history/history_store.hpp"
#include "lib/settings_store.hpp"
#include "local_metrics/local_metrics.hpp"
#include "relay_outbound/chat_messages.hpp"

namespace tolvaranix::chat_turn {

Status finish_relay_chat(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string_view answer,
                         const RelayChatSaveServices& services) {
    if (services.finish_request_metrics) services.finish_request_metrics();
    Status sent = relay::send_chat_done(sink, request.request_id);
    if (sent) save_relay_chat(request, answer, services);
    return sent;
}

void save_relay_chat(const records::WsEnvelope& request, std::string_view answer,
                     const RelayChatSaveServices& services) {
    const nlohmann::json& payload = request.payload;
    if (!payload.is_object()) return;
    const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto thread_id = text_of("threadId");
    if (!thread_id || thread_id->empty()) return;
    const auto model = text_of("model");
    std::vector<std::string> context_ids;
    if (const auto it = payload.find("contextIds"); it != payload.end()) {
        context_ids = records::collect_json_strings(*it);
    }
    std::vector<records::HistoryRow> messages;
    if (const auto it = payload.find("messages"); it != payload.end()) {
        messages = records::collect_history_messages(*it);
    }
    const std::string trimmed(base::trim_ws(answer));
    if (!trimmed.empty()) {
        if (!messages.empty() && messages.back().role == "assistant") {
            messages.back().content = trimmed;
        } else {
            messages.push_back({"assistant", trimmed});
        }
    }
    if (messages.empty()) return;
    Status saved;
    if (services.save_conversation) saved = services.save_conversation(*thread_id, model, context_ids, messages);
    if (services.extract_artifacts) services.extract_artifacts(*thread_id, messages);
    if (!saved) {
        // Told on stderr, never logged as saved.
        fmt::print(stderr, "Conversation du relais non enregistrée (fil « {} ») : {}\n", *thread_id,
                   saved.error().text());
        return;
    }
    if (services.append_client_event) {
        services.append_client_event(
            "chat.saved", nlohmann::json{{"messageCount", messages.size()},
                                         {"model", model ? nlohmann::json(*model) : nlohmann::json()},
                                         {"threadId", *thread_id}});
    }
}

RelayChatSaveServices RelayChatSaveServices::for_host() {
    RelayChatSaveServices s;
    s.finish_request_metrics = [] { local_metrics::metrics().finish_request_metrics(); };
    s.save_conversation = [](const std::string& thread_id, const std::optional<std::string>& model,
                             const std::vector<std::string>& context_ids,
                             const std::vector<records::HistoryRow>& rows) -> Status {
        std::vector<history::MessageInput> messages;
        messages.reserve(rows.size());
        for (const auto& r : rows) messages.push_back({r.role, r.content});
        auto saved = history::save_conversation(lib::resolve_data_dir(), thread_id, std::nullopt, model, context_ids,
                                                messages);
        if (!saved) return fail(saved.error());
        return {};
    };
    s.extract_artifacts = [](const std::string& thread_id, const std::vector<records::HistoryRow>& rows) {
        std::vector<records::ChatMessage> messages;
        messages.reserve(rows.size());
        for (const auto& r : rows) messages.push_back({r.role, r.content});
        (void)creatives::extract_artifacts(thread_id, messages);
    };
    s.append_client_event = [](std::string_view event, nlohmann::json details) {
        activity::append_client_event(event, std::move(details));
    };
    return s;
}

}  // namespace tolvaranix::chat_turn
