// The host's one background job registry and the calls the window commands,
// the relay handlers, the watcher and the host status make on it.
//
// install_job_services() hands the registry the product's functions once, at
// start-up, before the first job; the registry is made at its first use and
// lives as long as the process. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_services.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::jobs {

// The parts of the wiring this module can make itself: the host's context
// store, the default model, window events through the application handle,
// the relay, desktop notices and job tasks on the host runtime's blocking
// pool. The model server, link sync, the agent loop and the host status are
// the start-up code's to add.
JobServices default_job_services();

// False (and nothing changed) once the registry has been made.
bool install_job_services(JobServices services);

JobRegistry& registry();

Result<std::string> start_job(records::JobRequest request, JobOrigin origin = JobOrigin::host);
Status cancel_job(std::string_view id);
bool has_active_jobs();
// The host's quit: running jobs stop as a cancel would, none starts after.
void stop_jobs();
std::vector<records::BackgroundJob> list_jobs();

}  // namespace tolvaranix::jobs
