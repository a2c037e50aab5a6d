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

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

std::optional<double> read_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || s == ".") return std::nullopt;
    return v;
}

std::uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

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

std::string strip_ansi_sequences(std::string_view line) {
    const std::u32string chars = base::decode_utf8(line);
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c != U'\x1b') {
            base::append_utf8(out, c);
            continue;
        }
        if (i + 1 < chars.size() && chars[i + 1] == U'[') {
            std::size_t j = i + 2;
            while (j < chars.size() && !is_ascii_letter(chars[j])) ++j;
            i = j;  // the final letter too (or past the end)
        }
        // A lone ESC is dropped; the next character is handled as usual.
    }
    return std::string(base::trim_ws(out));
}

std::optional<std::uint64_t> parse_size_bytes(std::string_view text) {
    const std::u32string chars = base::decode_utf8(base::trim_ws(text));
    std::string number;
    std::string unit;
    for (char32_t c : chars) {
        if ((c >= U'0' && c <= U'9') || c == U'.')
            number.push_back(static_cast<char>(c));
        else if (!base::is_white_space(c))
            base::append_utf8(unit, c);
    }
    const auto value = read_decimal(number);
    if (!value) return std::nullopt;
    double factor = 0;
    if (unit == "b" || unit == "o")
        factor = 1;
    else if (unit == "kb" || unit == "ko")
        factor = 1024;
    else if (unit == "mb" || unit == "mo")
        factor = 1048576;
    else if (unit == "gb" || unit == "go")
        factor = 1073741824;
    else
        return std::nullopt;
    return saturating_u64(*value * factor);
}

std::optional<OllamaProgress> translate_installer_output_line(std::string_view phase, std::string_view line) {
    const std::string clean = strip_ansi_sequences(line);
    if (clean.empty()) return std::nullopt;

    if (const auto sign = clean.find('%'); sign != std::string::npos) {
        std::size_t start = sign;
        while (start > 0 && ((clean[start - 1] >= '0' && clean[start - 1] <= '9') || clean[start - 1] == '.')) --start;
        if (const auto value = read_decimal(std::string_view(clean).substr(start, sign - start))) {
            const double percent = std::clamp(*value, 0.0, 100.0);
            OllamaProgress p = phase_record(phase, fmt::format("Progression : {} %", format_percent(percent)));
            p.percent = percent;
            return p;
        }
    }

    const std::string lower = base::to_lower_full(clean);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto slash = lower.find('/', start);
        parts.push_back(std::string_view(lower).substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() == 2) {
        const auto done = parse_size_bytes(parts[0]);
        const auto total = parse_size_bytes(parts[1]);
        if (done && total && *total != 0) {
            const double percent = static_cast<double>(*done) / static_cast<double>(*total) * 100.0;
            const std::uint64_t left = *done > *total ? 0 : *total - *done;
            OllamaProgress p = phase_record(phase, fmt::format("{} / {} · reste {} ({} %)", format_bytes_fr(*done),
                                                               format_bytes_fr(*total), format_bytes_fr(left),
                                                               format_percent(percent)));
            p.percent = percent;
            p.bytes_downloaded = *done;
            p.bytes_total = *total;
            return p;
        }
    }
    return phase_record(phase, clean);
}

void report_installer_output_line(const WindowEvents& app, std::string_view phase, std::string_view line) {
    if (auto p = translate_installer_output_line(phase, line)) emit_ollama_progress(app, *p);
}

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
