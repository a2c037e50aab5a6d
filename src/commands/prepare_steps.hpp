// Steps shared by the window commands that prepare the model server or fill
// knowledge bases: the calling window's events, and the embedding model made
// present before anything is indexed.
//
// Only the model commands may install a missing server (the user asked for
// it on the onboarding or model screens); linking, sync and import start an
// installed one and otherwise answer why they cannot.
//
// Every function blocks its thread for as long as the server takes.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "commands/command_services.hpp"
#include "ollama/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::sync {
struct SyncServices;
}

namespace tolvaranix::commands {

inline constexpr std::string_view kEmbeddingModelName = "nomic-embed-text";
inline constexpr ollama::Install kIndexingInstall = ollama::Install::never;

// The calling window's events; none without an application handle.
ollama::WindowEvents call_events(const platform::Invocation& call);

// Nothing when the server lists "nomic-embed-text" or a tag of it; otherwise
// its pull, which starts the server first. Progress reaches the window.
Status ensure_embed_model(const CommandServices& services, const platform::Invocation& call,
                          ollama::Install install);

// The link sync and indexing services, or why there are none.
Result<const sync::SyncServices*> link_sync_services(const CommandServices& services);

// The context store prepared, then the embedding model: the first steps of
// linking and of queuing a sync.
Status prepare_store_and_embed_model(const CommandServices& services, const platform::Invocation& call);

}  // namespace tolvaranix::commands
