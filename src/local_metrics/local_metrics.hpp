// The figures of the last local generation: speed, latency, memory in use
// and token counts. A chat calls begin, records each JSON object of the
// server's answer, then finishes; the host status and the heartbeat read the
// last figures. One pending generation per recorder: a later begin replaces
// the earlier one. The two cells have their own locks, never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::local_metrics {

struct LocalMetrics {
    std::string model;
    double tokens_per_second = 0.0;
    std::uint64_t latency_ms = 0;
    double ram_used_gb = 0.0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::string completed_at;

    bool operator==(const LocalMetrics&) const = default;
};

// For the window and the host status: declared key order.
nlohmann::ordered_json local_metrics_value(const LocalMetrics& m);

struct MetricsSeams {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::string()> now_rfc3339;
    // Total and available memory, gigabytes with one decimal.
    std::function<std::pair<double, double>()> memory;
    std::function<void()> emit_host_status;
};

class MetricsRecorder {
public:
    explicit MetricsRecorder(MetricsSeams seams);

    void begin_request_metrics(std::string model);
    void record_usage_metrics(const nlohmann::json& value);
    void finish_request_metrics();
    std::optional<LocalMetrics> get_last_metrics() const;
    // snake_case keys, sorted; none before the first finished generation.
    std::optional<nlohmann::json> last_metrics_for_heartbeat() const;

private:
    struct Pending {
        std::string model;
        std::chrono::steady_clock::time_point start;
        std::optional<std::uint64_t> total_duration;
        std::optional<std::uint64_t> eval_duration;
        std::uint32_t prompt_tokens = 0;
        std::uint32_t completion_tokens = 0;
    };
    MetricsSeams seams_;
    std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    mutable std::mutex last_mutex_;
    std::optional<LocalMetrics> last_;
};

// The process's recorder, on the real clock and memory probe; each finished
// generation emits the host status.
MetricsRecorder& metrics();

}  // namespace tolvaranix::local_metrics
