// The end of a relay chat that produced an answer (a partial one after a
// cancel too): the request metrics are closed, "chat.done" is sent, and only
// when it left is the exchange saved to the chat history, its artifacts
// written out and, once the save succeeded, "chat.saved" logged (a failed
// save is one French line on stderr with the thread and the reason). The history saved is the client's own
// message list with the answer in place of, or after, its last assistant
// message; a request without a thread saves nothing.
//
// Thread-safety: any thread; each call works on its own arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "records/messages.hpp"
#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::chat_turn {

struct RelayChatSaveServices {
    std::function<void()> finish_request_metrics;
    std::function<Status(const std::string& thread_id, const std::optional<std::string>& model,
                         const std::vector<std::string>& context_ids, const std::vector<records::HistoryRow>& messages)>
        save_conversation;
    // Writes the artifacts of the saved messages into the creatives folder.
    std::function<void(const std::string& thread_id, const std::vector<records::HistoryRow>& messages)>
        extract_artifacts;
    std::function<void(std::string_view event, nlohmann::json details)> append_client_event;

    // The generation metrics, chat_history.db and the creatives folder in
    // the data folder, and the activity log.
    static RelayChatSaveServices for_host();
};

Status finish_relay_chat(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string_view answer,
                         const RelayChatSaveServices& services);
// Never fails towards its caller.
void save_relay_chat(const records::WsEnvelope& request, std::string_view answer,
                     const RelayChatSaveServices& services);

}  // namespace tolvaranix::chat_turn
