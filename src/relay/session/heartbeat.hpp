// The heartbeat: one POST that tells the backend, apart from the relay
// WebSocket, that the paired host is alive and what it offers (busy or not,
// its models, free disk space for models, a summary of its knowledge bases,
// the figures of its last local generation).
//
// The body's values come from HeartbeatSources, each read when the body is
// built; a source that fails gives its neutral value and never fails the
// heartbeat. Building the body writes nothing anywhere.
//
// Thread-safety: send_heartbeat blocks (HTTP) and may run on several
// threads at once; every call uses its own client.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/credentials.hpp"
#include "lib/settings_store.hpp"
#include "records/context_records.hpp"
#include "relay/session/relay_session.hpp"

namespace tolvaranix::relay {

struct HeartbeatSources {
    std::function<bool()> has_active_jobs;
    std::function<std::string()> default_model = [] { return lib::get_default_model(); };
    // Installed local models, then the enabled cloud models, no duplicates.
    std::function<std::vector<std::string>()> installed_models;
    std::function<std::optional<double>()> models_disk_free_gb;
    // One summary per knowledge base; an error gives an empty list. A name
    // goes out cut to the names' bound (base/text_bound.hpp).
    std::function<Result<std::vector<records::KnowledgeBaseSummary>>()> context_summary;
    // The last local generation's figures (sorted keys), none when unmeasured.
    std::function<std::optional<nlohmann::json>()> last_metrics;
};

// The compact body, keys in byte order at every depth.
std::string heartbeat_body(const HeartbeatSources& sources);

// POST {base}/functions/v1/runner-heartbeat with X-Device-Secret, X-Host-Id
// and Content-Type, in that order. A 2xx is success; another status gives
// its body text (at most 4 KiB of it) as the error; a transport failure the
// client's text. An answer with an empty body is told with its status
// (lib/cloud_refusal.hpp). The request deadline applies; `cancel` abandons it.
Status send_heartbeat(const lib::StoredCredentials& credentials, const std::string& base_url,
                      const HeartbeatSources& sources, const BackendTransport& transport,
                      const std::atomic<bool>* cancel = nullptr);

}  // namespace tolvaranix::relay
