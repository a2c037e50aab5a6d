#include "jobs/jobs.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "activity/notifications.hpp"
#include "base/runtime/runtime.hpp"
#include "context/store/host_store.hpp"
#include "context/store/links.hpp"
#include "jobs/job_request.hpp"
#include "lib/settings_store.hpp"
#include "lib/startup.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::jobs {

namespace {

std::mutex install_mutex;
std::optional<JobServices> installed;  // guards: install_mutex
bool made = false;                     // guards: install_mutex

}  // namespace

void emit_job_event_to_window(std::string_view event, const records::BackgroundJob& job) {
    if (auto app = lib::global_app_handle().get()) app->emit(event, json::write_record(job));
}

JobServices default_job_services() {
    JobServices services;
    services.ensure_context_db = [] { return store::host_context_store().ensure_context_db(); };
    services.list_all_context_links = [] { return store::list_all_context_links(store::host_context_store()); };
    services.get_default_model = [] { return lib::get_default_model(); };
    services.emit_job_event = emit_job_event_to_window;
    services.send_relay_if_connected = [](std::string_view type, nlohmann::json payload,
                                          std::optional<std::string> request_id) {
        relay::send_relay_if_connected(type, std::move(payload), request_id);
    };
    services.show_desktop_notification = [](NoticeTitle title, std::string_view body) {
        activity::show_desktop_notification(static_cast<activity::NotificationKind>(title), body);
    };
    services.spawn = [](std::function<void()> task) {
        runtime::host_runtime().spawn_blocking([task = std::move(task)](std::stop_token) { task(); });
    };
    return services;
}

bool install_job_services(JobServices services) {
    std::lock_guard lock(install_mutex);
    if (made) return false;
    installed = std::move(services);
    return true;
}

JobRegistry& registry() {
    // Made at the first job or listing, on what main()'s wire_background_work
    // installed before (default_job_services() when nothing was).
    // Never destroyed: job tasks may still run while the process exits.
    static JobRegistry* instance = [] {
        std::lock_guard lock(install_mutex);
        made = true;
        return new JobRegistry(installed ? std::move(*installed) : default_job_services());
    }();
    return *instance;
}

Result<std::string> start_job(records::JobRequest request, JobOrigin origin) {
    return registry().start_job(std::move(request), origin);
}

Status cancel_job(std::string_view id) {
    if (!registry().cancel_job(id)) return fail("Tâche introuvable ou déjà terminée");
    return {};
}

bool has_active_jobs() { return registry().has_active_jobs(); }

void stop_jobs() { registry().stop_all(); }

std::vector<records::BackgroundJob> list_jobs() { return registry().list_jobs(); }

}  // namespace tolvaranix::jobs
