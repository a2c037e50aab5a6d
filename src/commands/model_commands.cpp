// The window's model commands: the server made to run, its state, the
// embedding model and model pulls. Each runs on the asynchronous command pool
// and waits there for the model runtime; progress reaches the window as
// "ollama-progress" events while it runs. A model name starting with "-" is
// refused by the pull itself before any program runs.
#include <exception>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/long_work.hpp"
#include "commands/prepare_steps.hpp"
#include "commands/routines.hpp"
#include "records/model_server.hpp"

namespace tolvaranix::commands::routines {
namespace {

// Before each model of a list: its place in the list, at 0 %.
ollama::OllamaProgress model_list_announcement(const std::string& model, std::uint32_t index,
                                               std::uint32_t count) {
    ollama::OllamaProgress p;
    p.phase = std::string(ollama::kPhasePull);
    p.message = fmt::format("Modèle {} sur {} : {}", index, count, model);
    p.percent = 0.0;
    p.current_model = model;
    p.model_index = index;
    p.model_count = count;
    return p;
}

}  // namespace

void ensure_ollama_running(const CommandServices& services, const platform::Invocation& call,
                           platform::Responder& responder) {
    answer(responder, services.ollama().start_ollama(call_events(call), ollama::Install::allowed));
}

// On the control lane: answered at once when the model is there, with the
// running download's outcome when one runs; a download of its own goes to
// the long lane.
void ensure_embedding_model(const CommandServices& services, const platform::Invocation& call,
                            platform::Responder& responder) {
    if (!services.long_work) return answer(responder, ensure_embed_model(services, call, ollama::Install::allowed));
    services.long_work->ensure_embed_model(services, call, ollama::Install::allowed,
                                           [responder](const Status& ready) mutable { answer(responder, ready); });
}

void pull_model(const CommandServices& services, const platform::Invocation& call, platform::Responder& responder) {
    auto model = arg<std::string>(call, "model");
    if (!model) return responder.reject(model.error());
    // Pulled again even when installed: the window asks for the latest copy.
    answer(responder, services.ollama().pull_ollama_model(*model, call_events(call), nullptr, ollama::Install::allowed));
}

void pull_models(const CommandServices& services, const platform::Invocation& call, platform::Responder& responder) {
    auto models = arg<std::vector<std::string>>(call, "models");
    if (!models) return responder.reject(models.error());
    const ollama::WindowEvents events = call_events(call);
    const auto count = static_cast<std::uint32_t>(models->size());
    // One after the other, as listed (twice when listed twice); the first
    // failure ends the list and is the answer.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string& model = (*models)[i];
        ollama::emit_ollama_progress(events, model_list_announcement(model, i + 1, count));
        if (auto pulled = services.ollama().pull_ollama_model(model, events, nullptr, ollama::Install::allowed);
            !pulled)
            return responder.reject(pulled.error());
    }
    responder.resolve_null();
}

void check_ollama(const CommandServices& services, const platform::Invocation&, platform::Responder& responder) {
    // A probe of at most about a second on this pool's thread, never on the
    // window's; a cached status of 3 s or less is answered without one.
    try {
        responder.resolve_json(records::write_ollama_status(services.ollama().get_ollama_status_cached()));
    } catch (const std::exception& e) {
        responder.reject(fmt::format("La vérification d'Ollama a échoué : {}", e.what()));
    }
}

}  // namespace tolvaranix::commands::routines
