// What the relay handlers of knowledge bases, memory, playbooks, projects
// and jobs reach beyond the settings: the context store and its data folder,
// the local model server (the embedding model), the indexer and the job
// registry. for_host() gives the product's; tests give a store of their own
// and stand-ins for the model server and the jobs.
//
// The settings are read and written through the settings store itself
// (lib/settings_store.hpp: a setter runs under its process-wide lock and
// never saves over an unreadable file).
//
// A plain value; copied into each handler call. The store must outlive it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"
#include "jobs/job_registry.hpp"
#include "records/job_records.hpp"

namespace tolvaranix::relay_handlers {

struct RelayHandlerServices {
    store::ContextStore* store = nullptr;
    std::function<std::filesystem::path()> data_dir;
    // The embedding model's presence and its download (result not looked at).
    std::function<bool(std::string_view model)> is_model_installed;
    std::function<void(std::string_view model)> pull_model;
    indexing::IndexServices index;
    std::function<Result<std::string>(records::JobRequest request)> start_job;
    std::function<std::vector<records::BackgroundJob>()> list_jobs;

    static RelayHandlerServices for_host();
};

}  // namespace tolvaranix::relay_handlers
