#include "local_metrics/local_metrics.hpp"

#include <cmath>

#include "base/time.hpp"
#include "hardware/hardware.hpp"
#include "lib/host_status.hpp"

namespace tolvaranix::local_metrics {

namespace {

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::uint32_t count_of(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    return static_cast<std::uint32_t>(non_negative(*it).value_or(0));  // its low 32 bits
}

std::optional<std::uint64_t> duration_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : non_negative(*it);
}

}  // namespace

nlohmann::ordered_json local_metrics_value(const LocalMetrics& m) {
    nlohmann::ordered_json j;
    j["model"] = m.model;
    j["tokensPerSecond"] = m.tokens_per_second;
    j["latencyMs"] = m.latency_ms;
    j["ramUsedGb"] = m.ram_used_gb;
    j["promptTokens"] = m.prompt_tokens;
    j["completionTokens"] = m.completion_tokens;
    j["completedAt"] = m.completed_at;
    return j;
}

MetricsRecorder::MetricsRecorder(MetricsSeams seams) : seams_(std::move(seams)) {}

void MetricsRecorder::begin_request_metrics(std::string model) {
    const auto start = seams_.now();
    std::lock_guard lock(pending_mutex_);
    pending_ = Pending{std::move(model), start, std::nullopt, std::nullopt, 0, 0};
}

void MetricsRecorder::record_usage_metrics(const nlohmann::json& value) {
    if (!value.is_object()) return;
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return;
    if (const auto usage = value.find("usage"); usage != value.end()) {
        pending_->prompt_tokens = count_of(*usage, "prompt_tokens");
        pending_->completion_tokens = count_of(*usage, "completion_tokens");
    }
    if (const auto done = value.find("done"); done != value.end() && done->is_boolean() && done->get<bool>()) {
        pending_->total_duration = duration_of(value, "total_duration");
        pending_->eval_duration = duration_of(value, "eval_duration");
        if (pending_->prompt_tokens == 0) pending_->prompt_tokens = count_of(value, "prompt_eval_count");
        if (pending_->completion_tokens == 0) pending_->completion_tokens = count_of(value, "eval_count");
    }
}

void MetricsRecorder::finish_request_metrics() {
    std::optional<Pending> p;
    {
        std::lock_guard lock(pending_mutex_);
        p = std::exchange(pending_, std::nullopt);
    }
    if (!p || (p->prompt_tokens == 0 && p->completion_tokens == 0)) return;

    LocalMetrics m;
    m.model = std::move(p->model);
    if (p->total_duration) {
        m.latency_ms = *p->total_duration / 1000000;
    } else {
        const auto elapsed = seams_.now() - p->start;
        m.latency_ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    }
    const std::uint64_t generation_ms = p->eval_duration ? *p->eval_duration / 1000000 : m.latency_ms;
    if (p->completion_tokens != 0 && generation_ms != 0)
        m.tokens_per_second = one_decimal(p->completion_tokens / (static_cast<double>(generation_ms) / 1000.0));
    const auto [total, available] = seams_.memory();
    m.ram_used_gb = one_decimal(total - available);
    m.prompt_tokens = p->prompt_tokens;
    m.completion_tokens = p->completion_tokens;
    m.completed_at = seams_.now_rfc3339();
    {
        std::lock_guard lock(last_mutex_);
        last_ = std::move(m);
    }
    if (seams_.emit_host_status) seams_.emit_host_status();
}

std::optional<LocalMetrics> MetricsRecorder::get_last_metrics() const {
    std::lock_guard lock(last_mutex_);
    return last_;
}

std::optional<nlohmann::json> MetricsRecorder::last_metrics_for_heartbeat() const {
    const auto m = get_last_metrics();
    if (!m) return std::nullopt;
    return nlohmann::json{{"model", m->model},
                          {"tokens_per_second", m->tokens_per_second},
                          {"latency_ms", m->latency_ms},
                          {"ram_used_gb", m->ram_used_gb},
                          {"prompt_tokens", m->prompt_tokens},
                          {"completion_tokens", m->completion_tokens},
                          {"completed_at", m->completed_at}};
}

MetricsRecorder& metrics() {
    static MetricsRecorder recorder(MetricsSeams{
        .now = [] { return std::chrono::steady_clock::now(); },
        .now_rfc3339 = [] { return base::now_rfc3339(); },
        .memory =
            [] {
                const auto m = hardware::probe_memory();
                return std::pair{m.total_gb, m.available_gb};
            },
        .emit_host_status = [] { lib::emit_host_status(); },
    });
    return recorder;
}

}  // namespace tolvaranix::local_metrics
