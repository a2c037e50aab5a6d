// One relay chat turn ("chat.start"): read the request, choose the model,
// shorten a local history, tell the client which model answers, find the
// knowledge bases, then either run the tool-using agent or build the prompt
// and stream the answer from the local model server or a cloud provider,
// piece by piece. A turn that produced an answer (a partial one after a
// cancel too) ends with finish_relay_chat; the chat session turns an error
// text into "chat.error".
//
// Every task a turn starts (the cloud stream, the ordered sender of a tool-using
// turn) is awaited before the turn returns, so no message of a turn can
// follow its closing one.
//
// Thread-safety: one turn per call, on the calling thread (the chat queue's
// worker).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "chat_queue/agent_seam.hpp"
#include "chat_queue/chat_queue.hpp"
#include "chat_turn/relay_chat_end.hpp"
#include "ollama/runtime.hpp"
#include "providers/model_routing.hpp"
#include "providers/text_channel.hpp"
#include "records/relay.hpp"
#include "relay/chat/local_answer.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::chat_turn {

// What prompt assembly gets and changes: the system blocks go in front of
// `messages`; it may send "chat.citations" and attach images.
struct RelayPrompt {
    std::vector<nlohmann::json>& messages;
    std::string_view text;  // the last user message's content
    std::string_view model;
    const std::vector<std::string>& context_ids;
    const std::optional<std::string>& project_id;
    const records::WsEnvelope& request;
    const relay::RelaySink& sink;
};

struct RelayChatServices {
    std::function<providers::ChatRoute(const std::optional<std::string>& requested, providers::TaskIntent intent,
                                       std::string_view question)>
        route_chat_model;
    std::function<providers::TaskIntent(std::string_view word)> parse_model_task;
    std::function<Result<std::string>(std::string_view model)> resolve_thinking_model;
    std::function<Status()> start_ollama;
    // The user and assistant items, older ones condensed into a summary.
    std::function<Result<std::vector<nlohmann::json>>(std::vector<nlohmann::json> messages, std::string_view model)>
        summarize_history;
    std::function<bool(std::string_view model)> is_model_available;
    std::function<Result<std::optional<std::string>>()> get_active_project_id;
    std::function<Result<std::vector<std::string>>(const std::string& project_id)> get_project_knowledge_base_ids;
    std::function<void(std::vector<nlohmann::json>& messages, const std::vector<std::string>& context_ids,
                       const std::optional<std::string>& project_id)>
        insert_agent_system_blocks;
    chat_queue::AgentLoop run_agent_loop;  // required
    std::function<void(const RelayPrompt& prompt)> assemble_relay_prompt;
    std::function<Status(std::string model, std::vector<nlohmann::json> messages, providers::TextSender pieces,
                         const std::atomic<bool>& cancel)>
        stream_cloud_chat;
    std::function<Status(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const chat_queue::CancelFlag& cancel, std::string_view model,
                         const std::vector<nlohmann::json>& messages, bool thinking,
                         const relay::FinishRelayChat& finish)>
        stream_local_answer;
    RelayChatSaveServices save;

    // The product's routing, model server, summary, prompt assembly,
    // projects, agent loop, cloud and local streams and saving.
    static RelayChatServices for_host();
};

Status run_relay_chat(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const chat_queue::CancelFlag& cancel, const RelayChatServices& services);

// The local model server before a local turn: a status seen running within
// the status cache's freshness is taken as it is; otherwise the server is
// probed and, when down, started.
Status ensure_model_server(ollama::OllamaRuntime& rt);

// The first "chat.delta" of a turn: which model answers.
std::string build_route_notice(const providers::ChatRoute& route, std::string_view model, bool is_cloud,
                               bool thinking);

// The chat sessions of the process, with the product's turn and playbook
// run as their bodies; called once at start-up.
void install_host_chat_bodies();

}  // namespace tolvaranix::chat_turn
