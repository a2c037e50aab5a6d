#include "relay/handlers/tool_services.hpp"

#include <utility>

#include "activity/client_events.hpp"
#include "context/store/host_store.hpp"
#include "lib/settings_store.hpp"
#include "lib/startup.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::relay_handlers {

ToolHandlerServices ToolHandlerServices::for_host() {
    ToolHandlerServices s;
    auto& store = store::host_context_store();
    s.data_dir = [] { return lib::resolve_data_dir(); };
    s.artifacts = creatives::ArtifactServices::for_host();
    s.append_client_event = [](std::string_view event, nlohmann::json details) {
        activity::append_client_event(event, std::move(details));
    };
    s.mcp = mcp::default_mcp_context(&store);
    s.store = &store;
    s.review = agent::host_review_services(store, ollama::runtime());
    s.inline_edit = inline_edit::InlineEditServices::for_host();
    // A web client starts an installed server; it never has one installed.
    s.model_pull.start_model_server = [] {
        return ollama::runtime().start_ollama(ollama::WindowEvents{}, ollama::Install::never);
    };
    s.model_pull.pull = [](std::string_view model, const ollama::OllamaProgressCallback& progress,
                           std::stop_token stop) {
        return ollama::runtime().pull_ollama_model(model, ollama::window_events(lib::global_app_handle().get()),
                                                   progress, ollama::Install::never, std::move(stop));
    };
    return s;
}

}  // namespace tolvaranix::relay_handlers
