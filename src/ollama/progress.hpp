// Progress of the model server's long operations (download and installation
// of the server, its start, model pulls): the "ollama-progress" event, its
// emitters, and the translators that turn child output lines into progress.
//
// Emitting never fails towards the caller and is never throttled. Every
// function here is safe from any thread and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::ollama {

inline constexpr std::string_view kProgressEvent = "ollama-progress";

inline constexpr std::string_view kPhaseDownload = "ollama_download";
inline constexpr std::string_view kPhaseInstall = "ollama_install";
inline constexpr std::string_view kPhaseStart = "ollama_start";
inline constexpr std::string_view kPhasePull = "model_pull";

struct OllamaProgress {
    std::string phase;
    std::string message;
    std::optional<double> percent;
    std::optional<std::uint64_t> bytes_downloaded;
    std::optional<std::uint64_t> bytes_total;
    std::optional<std::string> current_model;
    std::optional<std::uint32_t> model_index;
    std::optional<std::uint32_t> model_count;

    bool operator==(const OllamaProgress&) const = default;
};

inline auto json_record(json::Tag<OllamaProgress>) {
    return json::record<OllamaProgress>("OllamaProgress",
                                        json::field("phase", &OllamaProgress::phase),
                                        json::field("message", &OllamaProgress::message),
                                        json::field("percent", &OllamaProgress::percent),
                                        json::field("bytesDownloaded", &OllamaProgress::bytes_downloaded),
                                        json::field("bytesTotal", &OllamaProgress::bytes_total),
                                        json::field("currentModel", &OllamaProgress::current_model),
                                        json::field("modelIndex", &OllamaProgress::model_index),
                                        json::field("modelCount", &OllamaProgress::model_count));
}

// Compact, keys in declared order, every key present; a non-finite percent is null.
std::string write_ollama_progress(const OllamaProgress& progress);

// Where window events go: the caller's window when it has one. An empty
// function means no window (relay requests, automatic restarts).
using WindowEvents = std::function<void(std::string_view event, std::string payload_json)>;

// The events of an application handle; empty for a null handle.
WindowEvents window_events(platform::AppHandle app);

// Called from several threads at once during a pull.
using OllamaProgressCallback = std::shared_ptr<const std::function<void(OllamaProgress)>>;

void emit_ollama_phase(const WindowEvents& app, std::string_view phase, std::string message);
void emit_ollama_progress(const WindowEvents& app, const OllamaProgress& progress);
// The event first, then the callback, with the same record.
void report_ollama_progress(const WindowEvents& app, OllamaProgress progress,
                            const OllamaProgressCallback& callback);

// "512 o", "1.5 Ko", "1024.0 Ko", "4.0 Go".
std::string format_bytes_fr(std::uint64_t bytes);

struct PullProgressUpdate {
    std::string message;
    double percent = 0;
    std::optional<std::uint64_t> bytes_downloaded;
    std::optional<std::uint64_t> bytes_total;

    bool operator==(const PullProgressUpdate&) const = default;
};

// None for a line that is not a JSON progress record, has no status, or is a
// download line without a total.
std::optional<PullProgressUpdate> translate_pull_progress_line(std::string_view line);

// A percent printed without decimals, halves away from zero.
std::string format_percent(double percent);

}  // namespace tolvaranix::ollama
