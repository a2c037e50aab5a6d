#include "ollama/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "records/model_server.hpp"

namespace tolvaranix::ollama {
namespace {

OllamaProgress phase_record(std::string_view phase, std::string message) {
    OllamaProgress p;
    p.phase = std::string(phase);
    p.message = std::move(message);
    return p;
}

}  // namespace

std::string write_ollama_progress(const OllamaProgress& progress) {
    OllamaProgress copy = progress;
    if (copy.percent && !std::isfinite(*copy.percent)) copy.percent.reset();
    return json::write_record(copy);
}

WindowEvents window_events(platform::AppHandle app) {
    if (!app) return {};
    return [app = std::move(app)](std::string_view event, std::string payload) { app->emit(event, std::move(payload)); };
}

void emit_ollama_progress(const WindowEvents& app, const OllamaProgress& progress) {
    if (!app) return;
    try {
        app(kProgressEvent, write_ollama_progress(progress));
    } catch (...) {
        // A window that cannot take the event changes nothing for the work.
    }
}

void emit_ollama_phase(const WindowEvents& app, std::string_view phase, std::string message) {
    emit_ollama_progress(app, phase_record(phase, std::move(message)));
}

void report_ollama_progress(const WindowEvents& app, OllamaProgress progress, const OllamaProgressCallback& callback) {
    emit_ollama_progress(app, progress);
    if (callback && *callback) (*callback)(std::move(progress));
}

std::string format_bytes_fr(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} o", bytes);
    double x = static_cast<double>(bytes) / 1024.0;
    const char* unit = "Ko";
    if (x >= 1024) {
        x /= 1024;
        unit = "Mo";
    }
    if (x >= 1024) {
        x /= 1024;
        unit = "Go";
    }
    return fmt::format("{:.1f} {}", x, unit);
}

std::string format_percent(double percent) { return fmt::format("{:.0f}", std::round(percent)); }

std::optional<PullProgressUpdate> translate_pull_progress_line(std::string_view line) {
    auto record = records::read_pull_progress_line(line);
    if (!record || !record->status) return std::nullopt;
    const std::string& status = *record->status;
    PullProgressUpdate u;
    if (status == "pulling manifest") {
        u.message = "Récupération du manifeste…";
    } else if (status == "downloading" || status == "downloading digest") {
        if (!record->total) return std::nullopt;
        const std::uint64_t total = *record->total;
        const std::uint64_t done = record->completed.value_or(0);
        u.percent = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
        u.message = fmt::format("Téléchargement : {} / {} ({} %)", format_bytes_fr(done), format_bytes_fr(total),
                                format_percent(u.percent));
        u.bytes_downloaded = done;
        u.bytes_total = total;
    } else if (status == "verifying sha256 digest") {
        u.message = "Vérification de l'intégrité…";
        u.percent = 95;
    } else if (status == "writing manifest") {
        u.message = "Écriture du manifeste…";
        u.percent = 98;
    } else if (status == "success") {
        u.message = "Modèle prêt !";
        u.percent = 100;
    } else {
        u.message = status;
    }
    return u;
}

}  // namespace tolvaranix::ollama
