/*
 * Readiness checks shared by several commands: a step returns early on failure or when nothing is
 * left to do, so the model pull comes last.
 */
#include "commands/prepare_steps.hpp"

#include "context/store/context_store.hpp"
#include "context/sync/link_sync.hpp"

namespace tolvaranix::commands {

ollama::WindowEvents call_events(const platform::Invocation& call) { return ollama::window_events(call.app); }

Status ensure_embed_model(const CommandServices& services, const platform::Invocation& call,
                          ollama::Install install) {
    ollama::OllamaRuntime& runtime = services.ollama();
    if (runtime.is_model_installed(kEmbeddingModelName)) return {};
    return runtime.pull_ollama_model(kEmbeddingModelName, call_events(call), nullptr, install);
}

Result<const sync::SyncServices*> link_sync_services(const CommandServices& services) {
    if (!services.sync) return fail("Synchronisation des liens indisponible");
    // The caller borrows this pointer and must not delete it; the unset case was refused above,
    // before the call.
    return &services.sync();
}

Status prepare_store_and_embed_model(const CommandServices& services, const platform::Invocation& call) {
    // The store comes first: when it fails, its status is returned and no model download begins.
    if (auto ready = services.store().ensure_context_db(); !ready) return ready;
    return ensure_embed_model(services, call, kIndexingInstall);
}

}  // namespace tolvaranix::commands
