#include "chat_turn/relay_chat_turn.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>
#include <utility>

#include "context/store/host_store.hpp"
#include "lib/host_status.hpp"
#include "chat_prompt/chat_prompt.hpp"
#include "conversation_summary/conversation_summary.hpp"
#include "playbooks/playbooks.hpp"
#include "lib/settings_store.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/model_rules.hpp"
#include "ollama/runtime.hpp"
#include "projects/projects.hpp"
#include "providers/cloud_stream.hpp"
#include "records/messages.hpp"
#include "relay_outbound/chat_messages.hpp"

namespace tolvaranix::chat_turn {
namespace {

using nlohmann::json;

constexpr std::size_t kKeptMessages = 20;

std::optional<std::string> text_at(const json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool bool_at(const json& payload, std::string_view key) {
    if (!payload.is_object()) return false;
    const auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}


Status run_agent_branch(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const chat_queue::CancelFlag& cancel, const RelayChatServices& services,
                        const std::string& model, std::vector<json> messages,
                        const std::vector<std::string>& context_ids, const std::optional<std::string>& project_id) {
    if (services.insert_agent_system_blocks) services.insert_agent_system_blocks(messages, context_ids, project_id);
    // The step lines leave in order; a failed send does not stop the later
    // ones, a cancel drops them.
    relay::OrderedRelaySender deltas(sink, request.request_id, {.stop_at_first_failure = false, .cancel = cancel});
    Result<std::string> answer;
    {
        const relay::AgentStepContext step_context{request.request_id, sink, deltas};
        const chat_queue::AgentStepCallback on_step = [&step_context](std::uint32_t step, std::string_view tool,
                                                                      std::string_view status) {
            relay::report_agent_step(step_context, step, tool, status);
        };
        try {
            answer = services.run_agent_loop(model, std::move(messages), context_ids, on_step,
                                             [cancel] { return cancel->load(); });
        } catch (const std::exception& e) {
            answer = fail(fmt::format("L'agent s'est arrêté : {}", e.what()));
        }
    }
    deltas.close_and_wait();
    if (cancel->load()) return relay::send_chat_done(sink, request.request_id);
    if (!answer) return relay::send_chat_error(sink, request.request_id, answer.error());
    if (!answer->empty()) (void)relay::send_chat_delta(sink, request.request_id, *answer);
    return finish_relay_chat(request, sink, *answer, services.save);
}

Status stream_cloud_answer(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const chat_queue::CancelFlag& cancel, const RelayChatServices& services,
                           const std::string& model, std::vector<json> messages) {
    auto [pieces, receiver] = providers::make_text_channel();
    Status streamed = fail("Le flux du fournisseur cloud n'a pas démarré.");
    std::thread task([&, pieces = std::move(pieces)]() mutable {
        try {
            streamed = services.stream_cloud_chat(model, std::move(messages), std::move(pieces), *cancel);
        } catch (const std::exception& e) {
            streamed = fail(fmt::format("Le flux du fournisseur cloud s'est arrêté : {}", e.what()));
        } catch (...) {
            streamed = fail("Le flux du fournisseur cloud s'est arrêté.");
        }
    });
    std::string answer;
    while (auto piece = receiver.recv()) {
        if (cancel->load()) break;
        answer += *piece;
        (void)relay::send_chat_delta(sink, request.request_id, *piece);
    }
    receiver.close();  // later pieces are dropped; the task is not held up
    task.join();
    if (!streamed) return fail(streamed.error());
    return finish_relay_chat(request, sink, answer, services.save);
}

}  // namespace

Status ensure_model_server(ollama::OllamaRuntime& rt) {
    // Model availability reads the same cache; a fresh "running" spares each
    // turn a round trip to the server before its first message.
    if (rt.get_ollama_status_cached().running) return {};
    // A relay turn never installs the server: only the window asks for that.
    return rt.start_ollama(ollama::WindowEvents{}, ollama::Install::never);
}

std::string build_route_notice(const providers::ChatRoute& route, std::string_view model, bool is_cloud,
                               bool thinking) {
    if (is_cloud) return fmt::format("Modèle cloud → {}\nConnexion au fournisseur…\n\n", model);
    if (thinking) return fmt::format("Mode réflexion → {}\nChargement du modèle sur votre PC…\n\n", model);
    if (route.intent != providers::TaskIntent::none) {
        return fmt::format("Routage tâche « {} » → {}{}\nChargement du modèle sur votre PC…\n\n",
                           route.intent == providers::TaskIntent::summary ? "résumé" : "rédaction", model,
                           route.fallback_used ? " (modèle secours)" : "");
    }
    return "Chargement du modèle sur votre PC…\n\n";
}

Status run_relay_chat(const records::WsEnvelope& request, const relay::RelaySink& sink,
                      const chat_queue::CancelFlag& cancel, const RelayChatServices& services) {
    const json& payload = request.payload;
    const relay::RequestId& id = request.request_id;

    std::vector<json> messages;
    if (payload.is_object()) {
        if (const auto it = payload.find("messages"); it != payload.end() && it->is_array()) {
            messages.assign(it->begin(), it->end());
        }
    }
    std::optional<std::string> requested = text_at(payload, "model");
    if (requested && requested->empty()) requested.reset();
    const auto task_word = text_at(payload, "taskIntent");
    const providers::TaskIntent intent =
        task_word ? services.parse_model_task(*task_word) : providers::TaskIntent::none;
    const bool thinking = bool_at(payload, "thinkingMode");

    const std::string question = records::last_user_message_text(messages);
    const providers::ChatRoute route = services.route_chat_model(requested, intent, question);
    std::string model = route.model;
    if (thinking && !chat_queue::is_cloud_model(route.model)) {
        auto resolved = services.resolve_thinking_model(route.model);
        if (!resolved) return fail(resolved.error());
        model = std::move(*resolved);
    }
    const bool is_cloud = chat_queue::is_cloud_model(model);
    if (is_cloud && thinking) {
        return relay::send_chat_error(sink, id, "Le mode réflexion n'est pas disponible avec les modèles cloud.");
    }
    if (!is_cloud) {
        if (auto started = services.start_ollama(); !started) return fail(started.error());
        auto summarized = services.summarize_history(std::move(messages), model);
        if (!summarized) return fail(summarized.error());
        messages = std::move(*summarized);
    }
    if (messages.size() > kKeptMessages) {
        messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kKeptMessages));
    }
    const std::string text = records::last_user_message_text(messages);

    (void)relay::send_chat_delta(sink, id, build_route_notice(route, model, is_cloud, thinking));
    if (!services.is_model_available(model)) {
        return relay::send_chat_error(sink, id, chat_queue::model_unavailable_text(model));
    }

    std::vector<std::string> context_ids;
    if (payload.is_object()) {
        if (const auto it = payload.find("contextIds"); it != payload.end()) {
            context_ids = records::collect_json_strings(*it);
        }
    }
    std::optional<std::string> project_id = text_at(payload, "projectId");
    if (!project_id) {
        if (auto active = services.get_active_project_id(); active) project_id = std::move(*active);
    }
    if (context_ids.empty() && project_id) {
        if (auto bases = services.get_project_knowledge_base_ids(*project_id); bases) context_ids = std::move(*bases);
    }

    if (bool_at(payload, "enableTools")) {
        return run_agent_branch(request, sink, cancel, services, model, std::move(messages), context_ids,
                                project_id);
    }
    if (services.assemble_relay_prompt) {
        services.assemble_relay_prompt(RelayPrompt{messages, text, model, context_ids, project_id, request, sink});
    }
    if (is_cloud) return stream_cloud_answer(request, sink, cancel, services, model, std::move(messages));
    const relay::FinishRelayChat finish = [&services](const records::WsEnvelope& r, const relay::RelaySink& s,
                                                      std::string answer) {
        return finish_relay_chat(r, s, answer, services.save);
    };
    return services.stream_local_answer(request, sink, cancel, model, messages, thinking, finish);
}

RelayChatServices RelayChatServices::for_host() {
    RelayChatServices s;
    s.route_chat_model = [](const std::optional<std::string>& requested, providers::TaskIntent intent,
                            std::string_view question) {
        return providers::route_chat_model(requested, intent, question);
    };
    s.parse_model_task = [](std::string_view word) { return providers::parse_model_task(word); };
    s.resolve_thinking_model = [](std::string_view model) {
        return ollama::resolve_thinking_model(ollama::product_model_sources(ollama::runtime()), model);
    };
    s.start_ollama = [] { return ensure_model_server(ollama::runtime()); };
    s.summarize_history = [](std::vector<json> messages, std::string_view model) {
        static const conversation_summary::SummaryServices summary = conversation_summary::SummaryServices::for_host();
        return conversation_summary::summarize_history(messages, model, summary);
    };
    s.is_model_available = [](std::string_view model) { return providers::is_model_available(model); };
    s.get_active_project_id = [] { return lib::get_active_project_id(); };
    s.get_project_knowledge_base_ids = [](const std::string& project) {
        return projects::get_project_knowledge_base_ids(store::host_context_store(), project);
    };
    s.run_agent_loop = playbooks::host_agent_loop();
    s.insert_agent_system_blocks = [](std::vector<json>& messages, const std::vector<std::string>& context_ids,
                                      const std::optional<std::string>& project_id) {
        static const chat_prompt::PromptServices prompt = chat_prompt::PromptServices::for_host();
        chat_prompt::insert_agent_system_blocks(messages, context_ids, project_id, prompt);
    };
    s.assemble_relay_prompt = [](const RelayPrompt& p) {
        static const chat_prompt::PromptServices prompt = chat_prompt::PromptServices::for_host();
        chat_prompt::assemble_relay_prompt(
            p.messages,
            chat_prompt::RelayPromptRequest{p.text, p.model, p.context_ids, p.project_id, p.request.payload,
                                            p.request.request_id, p.sink},
            prompt);
    };
    s.stream_cloud_chat = [](std::string model, std::vector<json> messages, providers::TextSender pieces,
                             const std::atomic<bool>& cancel) {
        static const providers::CloudStreamServices cloud = providers::product_cloud_stream_services();
        return providers::stream_cloud_chat(cloud, std::move(model), std::move(messages), std::move(pieces), cancel);
    };
    s.stream_local_answer = [](const records::WsEnvelope& request, const relay::RelaySink& sink,
                               const chat_queue::CancelFlag& cancel, std::string_view model,
                               const std::vector<json>& messages, bool thinking, const relay::FinishRelayChat& finish) {
        return relay::stream_local_answer(ollama::runtime(), local_metrics::metrics(), request, sink, cancel, model,
                                          messages, thinking, finish);
    };
    s.save = RelayChatSaveServices::for_host();
    return s;
}

void install_host_chat_bodies() {
    chat_queue::install_host_chat_sessions(chat_queue::ChatSessionServices::for_host(
        [turn = RelayChatServices::for_host()](const records::WsEnvelope& request, const relay::RelaySink& sink,
                                               const chat_queue::CancelFlag& cancel) {
            return run_relay_chat(request, sink, cancel, turn);
        },
        [playbook = playbooks::PlaybookServices::for_host()](const records::WsEnvelope& request,
                                                             const relay::RelaySink& sink,
                                                             const chat_queue::CancelFlag& cancel) {
            return playbooks::run_playbook(request, sink, cancel, playbook);
        }));
}

}  // namespace tolvaranix::chat_turn
