#include "relay/session/heartbeat.hpp"

#include <cmath>
#include <exception>

#include "base/json/writer.hpp"
#include "base/text_bound.hpp"
#include "lib/cloud_refusal.hpp"
#include "relay/session/backend_call.hpp"

namespace tolvaranix::relay {
namespace {

constexpr std::size_t kHeartbeatErrorLimit = 4096;

// A source that throws counts as one that has nothing to say.
template <class T, class F>
T read_source(const F& source, T neutral) {
    if (!source) return neutral;
    try {
        return source();
    } catch (const std::exception&) {
        return neutral;
    }
}

// A name stored before names had a bound goes out cut to it: the body stays
// small whatever the store holds.
nlohmann::json summary_json(const records::KnowledgeBaseSummary& s) {
    return nlohmann::json{{"docCount", s.doc_count},
                          {"id", s.id},
                          {"linkedDocCount", s.linked_doc_count},
                          {"name", base::bounded_name(s.name)},
                          {"status", s.status},
                          {"syncStatus", s.sync_status}};
}

}  // namespace

std::string heartbeat_body(const HeartbeatSources& sources) {
    nlohmann::json body = nlohmann::json::object();
    // Gathered in this order; the object writes its keys sorted.
    body["status"] = read_source(sources.has_active_jobs, false) ? "busy" : "online";
    body["default_model"] = read_source(sources.default_model, std::string(lib::default_model_id));
    body["installed_models"] = read_source(sources.installed_models, std::vector<std::string>{});
    const auto free_gb = read_source(sources.models_disk_free_gb, std::optional<double>{});
    body["disk_free_gb"] = free_gb && std::isfinite(*free_gb) ? nlohmann::json(*free_gb) : nlohmann::json(nullptr);
    nlohmann::json bases = nlohmann::json::array();
    const auto summary = read_source(sources.context_summary,
                                     Result<std::vector<records::KnowledgeBaseSummary>>(std::vector<records::KnowledgeBaseSummary>{}));
    if (summary)
        for (const auto& s : *summary) bases.push_back(summary_json(s));
    body["context_summary"] = std::move(bases);
    const auto metrics = read_source(sources.last_metrics, std::optional<nlohmann::json>{});
    body["last_metrics"] = metrics ? *metrics : nlohmann::json(nullptr);
    return json::write_value(body);
}

Status send_heartbeat(const lib::StoredCredentials& credentials, const std::string& base_url,
                      const HeartbeatSources& sources, const BackendTransport& transport,
                      const std::atomic<bool>* cancel) {
    BackendCall call;
    call.url = backend_endpoint(base_url, "/functions/v1/runner-heartbeat");
    call.headers = {{"X-Device-Secret", credentials.device_secret},
                    {"X-Host-Id", credentials.host_id},
                    {"Content-Type", "application/json"}};
    call.body = heartbeat_body(sources);
    call.body_limit = kHeartbeatErrorLimit;
    auto answer = send_backend_call(call, transport, cancel);
    if (!answer) return fail(answer.error());
    if (!answer->ok) return fail(lib::cloud_refusal_text(answer->status, answer->body));
    return {};
}

}  // namespace tolvaranix::relay
