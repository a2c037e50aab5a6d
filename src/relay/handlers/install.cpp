#include "relay/handlers/install.hpp"

#include <memory>
#include <utility>

#include "chat_queue/chat_queue.hpp"
#include "context/store/heartbeat_summary.hpp"
#include "context/store/host_store.hpp"
#include "jobs/jobs.hpp"
#include "lib/settings_store.hpp"
#include "lib/startup.hpp"
#include "local_metrics/local_metrics.hpp"
#include "ollama/progress.hpp"
#include "ollama/runtime.hpp"
#include "providers/cloud_catalogue.hpp"
#include "relay/handlers/knowledge_bases.hpp"
#include "relay/handlers/memory_playbooks.hpp"
#include "relay/handlers/projects_jobs.hpp"
#include "relay_outbound/chat_messages.hpp"

namespace tolvaranix::relay_handlers {

using relay::RelayRequestType;

RelayHandlerServices RelayHandlerServices::for_host() {
    RelayHandlerServices s;
    s.store = &store::host_context_store();
    s.data_dir = [] { return lib::resolve_data_dir(); };
    s.is_model_installed = [](std::string_view model) { return ollama::runtime().is_model_installed(model); };
    // The window still shows the download's progress; a web client never has the server installed.
    s.pull_model = [](std::string_view model) {
        (void)ollama::runtime().pull_ollama_model(model, ollama::window_events(lib::global_app_handle().get()),
                                                  nullptr, ollama::Install::never);
    };
    s.index = indexing::IndexServices::for_host();
    s.start_job = [](records::JobRequest request) { return jobs::start_job(std::move(request), jobs::JobOrigin::relay); };
    s.list_jobs = [] { return jobs::list_jobs(); };
    return s;
}

void install_relay_handlers(relay::RelayDispatcher& dispatcher, RelayHandlerServices services) {
    const auto shared = std::make_shared<const RelayHandlerServices>(std::move(services));
    const auto put = handler_putter(dispatcher, shared);
    put(RelayRequestType::context_list, handle_context_list);
    put(RelayRequestType::context_create, handle_context_create);
    put(RelayRequestType::context_delete, handle_context_delete);
    put(RelayRequestType::context_status, handle_context_status);
    put(RelayRequestType::context_chunks, handle_context_chunks);
    put(RelayRequestType::context_upload, handle_context_upload);
    put(RelayRequestType::memory_list, handle_memory_list);
    put(RelayRequestType::memory_add, handle_memory_add);
    put(RelayRequestType::memory_delete, handle_memory_delete);
    put(RelayRequestType::memory_set_enabled, handle_memory_set_enabled);
    put(RelayRequestType::project_list, handle_project_list);
    put(RelayRequestType::project_open, handle_project_open);
    put(RelayRequestType::job_start, handle_job_start);
    put(RelayRequestType::job_list, handle_job_list);
    // Built from the built-in table alone: quick.
    dispatcher.set_handler(
        RelayRequestType::playbook_list,
        [](records::WsEnvelope request, relay::RelaySink sink) { handle_playbook_list(request, sink); },
        relay::RelayHandlerPlace::dispatch_thread);

    // In place: each only queues or raises a flag.
    dispatcher.set_handler(RelayRequestType::chat_start, [](records::WsEnvelope request, relay::RelaySink sink) {
        chat_queue::enqueue_chat_request(chat_queue::ChatSessionKind::chat, std::move(request), std::move(sink));
    });
    dispatcher.set_handler(RelayRequestType::playbook_run, [](records::WsEnvelope request, relay::RelaySink sink) {
        chat_queue::enqueue_chat_request(chat_queue::ChatSessionKind::playbook, std::move(request), std::move(sink));
    });
    dispatcher.set_handler(RelayRequestType::chat_cancel, [](records::WsEnvelope request, relay::RelaySink) {
        chat_queue::cancel_chat_request(request);
    });
    dispatcher.set_handler(RelayRequestType::job_cancel, [](records::WsEnvelope request, relay::RelaySink) {
        chat_queue::handle_job_cancel(request);
    });
}

void install_host_relay_handlers() {
    install_relay_handlers(relay::host_relay_dispatcher(), RelayHandlerServices::for_host());
    install_tool_relay_handlers(relay::host_relay_dispatcher(), ToolHandlerServices::for_host());
}

std::shared_ptr<relay::RelayServiceDeps> host_relay_service_deps() {
    auto deps = std::make_shared<relay::RelayServiceDeps>();
    deps->session.dispatch = [](records::WsEnvelope envelope, relay::RelaySink sink) {
        relay::dispatch_relay_request(std::move(envelope), std::move(sink));
    };
    deps->session.host_status_payload = [] {
        return relay::host_status_message({.chat_queue_len = [] { return std::uint64_t{chat_queue::chat_queue_len()}; },
                                           .has_active_jobs = [] { return jobs::has_active_jobs(); }});
    };
    deps->heartbeat.has_active_jobs = [] { return jobs::has_active_jobs(); };
    deps->heartbeat.installed_models = [] { return providers::list_available_models(); };
    deps->heartbeat.models_disk_free_gb = [] { return ollama::runtime().get_models_disk_free_gb(); };
    deps->heartbeat.context_summary = [] { return store::summarize_bases_for_heartbeat(store::host_context_store()); };
    deps->heartbeat.last_metrics = [] { return local_metrics::metrics().last_metrics_for_heartbeat(); };
    return deps;
}

void set_host_relay_start_services(relay::RelayStartServices services, std::shared_ptr<const relay::RelayServiceDeps> deps) {
    services.send_heartbeat = [deps](const lib::StoredCredentials& credentials, const std::string& base_url) {
        return relay::send_heartbeat_until_stop(credentials, base_url, *deps, relay::relay_start_mark());
    };
    services.spawn_relay_loops = [deps](lib::StoredCredentials credentials, std::string base_url, std::uint64_t mark) {
        relay::spawn_relay_loops(std::move(credentials), std::move(base_url), mark, deps);
    };
    relay::set_relay_start_services(std::move(services));
}

}  // namespace tolvaranix::relay_handlers
