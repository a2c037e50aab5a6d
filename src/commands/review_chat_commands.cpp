// The window's review and local chat commands. Both wait on the local model
// for as long as it takes, on the asynchronous command pool: the review
// answers its whole result, the chat streams its answer as window events and
// answers null once it is over.
#include "agent/pr_review.hpp"
#include "commands/args.hpp"
#include "commands/prepare_steps.hpp"
#include "commands/routines.hpp"
#include "context/rag/excerpts.hpp"
#include "local_chat/local_chat.hpp"
#include "ollama/chat.hpp"
#include "records/diff_review.hpp"

namespace tolvaranix::commands::routines {
namespace {

// The host's chat pieces on this dispatcher's model server and store; the
// server is started, never installed.
local_chat::LocalChatServices window_chat_services(const CommandServices& services,
                                                   const platform::Invocation& call) {
    ollama::WindowEvents events = call_events(call);
    auto s = local_chat::LocalChatServices::for_host([events](std::string_view event, std::string payload) {
        if (events) events(event, std::move(payload));
    });
    ollama::OllamaRuntime& runtime = services.ollama();
    store::ContextStore& store = services.store();
    s.start_ollama = [&runtime, events] { return runtime.start_ollama(events, kIndexingInstall); };
    s.is_model_installed = [&runtime](std::string_view model) { return runtime.is_model_installed(model); };
    s.chat_stream = [&runtime](std::string_view model, const std::vector<nlohmann::json>& messages) {
        return ollama::ollama_chat_stream(runtime, model, messages);
    };
    s.retrieve_excerpts = [&runtime, &store](const std::vector<std::string>& ids,
                                             std::string_view question) -> Result<std::optional<std::string>> {
        rag::RetrievalServices retrieval = rag::RetrievalServices::for_host();
        retrieval.embed = [&runtime](std::string_view text) {
            return ollama::ollama_embed(runtime, rag::embedding_model, text);
        };
        auto found = rag::retrieve_excerpts(store, ids, question, {}, {}, retrieval);
        if (!found) return fail(found.error());
        if (!*found) return std::optional<std::string>();
        return std::optional<std::string>((*found)->system_text);
    };
    return s;
}

}  // namespace

void review_git_diff(const CommandServices& services, const platform::Invocation& call,
                     platform::Responder& responder) {
    auto input = arg<records::PrReviewInput>(call, "input");
    if (!input) return responder.reject(input.error());
    const agent::ReviewServices review = agent::host_review_services(services.store(), services.ollama());
    auto result = agent::review_diff(*input, agent::ReviewOrigin::window, review);
    if (!result) return responder.reject(result.error());
    responder.resolve_json(records::write_pr_review_result(*result));
}

void local_chat(const CommandServices& services, const platform::Invocation& call, platform::Responder& responder) {
    auto model = arg<std::string>(call, "model");
    if (!model) return responder.reject(model.error());
    auto messages = arg<std::vector<nlohmann::json>>(call, "messages");
    if (!messages) return responder.reject(messages.error());
    auto context_ids = arg<std::vector<std::string>>(call, "contextIds");
    if (!context_ids) return responder.reject(context_ids.error());
    answer(responder, local_chat::run_local_chat(*model, std::move(*messages), *context_ids,
                                                 window_chat_services(services, call)));
}

}  // namespace tolvaranix::commands::routines
