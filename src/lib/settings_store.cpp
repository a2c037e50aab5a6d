#include "lib/settings_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/errno_text.hpp"
#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "lib/data_dir.hpp"
#include "sync_schedule/cron.hpp"

namespace tolvaranix::lib {
namespace fs = std::filesystem;

namespace {

// guards: every write of settings.json, and each setter's load-change-save, so
// two saves never interleave and no setter works from a stale copy.
std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

Result<HostSettings> load_from(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Only a file that is not there means "use the defaults". A link to a
        // disk that is not mounted, a loop or an I/O error is a read error:
        // defaults would turn air-gapped mode off, and a setter would replace
        // the link with a file of its own.
        struct stat link {};
        const bool missing = (err == ENOENT && ::lstat(path.c_str(), &link) != 0) || err == ENOTDIR;
        if (missing) return default_host_settings();
        return fail(fmt::format("Impossible de lire {} : {}", path_text(path), base::errno_text(err)));
    }
    auto text = base::read_file(path);
    if (!text) return fail(std::move(text.error()));
    if (!base::is_valid_utf8(*text)) {
        return fail(fmt::format("Impossible de lire {} : le contenu n'est pas du texte UTF-8",
                                path_text(path)));
    }
    return visit_host_settings(std::string_view(*text));
}

// The data folder a save stores: the trimmed text, or the app root. A drive
// root becomes its own sub-folder only when the user chooses the folder, that
// is when `stored` (the folder of settings.json, none when it cannot be read)
// is not the same text: a stored folder that later became a mount point stays
// where the user's files are.
fs::path chosen_data_dir(std::string_view data_dir, std::optional<std::string_view> stored,
                         const fs::path& app_root) {
    const std::string_view trimmed = base::trim_ws(data_dir);
    if (trimmed.empty()) return app_root;
    if (stored && base::trim_ws(*stored) == trimmed) return fs::path(trimmed);
    return normalize_data_dir(trimmed);
}

// Creates the data tree, then replaces settings.json. Caller holds settings_mutex().
Status save_with_data_dir(HostSettings record, const fs::path& folder, const fs::path& app_root) {
    if (auto made = ensure_data_layout(folder); !made) return made;
    record.data_dir = path_text(folder);
    record.models_dir = path_text(folder / "models");
    std::error_code ec;
    fs::create_directories(app_root, ec);
    if (ec) return fail(data_folder_failure(app_root, ec));
    return base::write_file_atomic(app_root / "settings.json", write_settings_json(record));
}

bool is_cloud_model(std::string_view model) {
    return model.starts_with("openai:") || model.starts_with("anthropic:");
}

// Caller holds settings_mutex(). `stored_dir`: as for chosen_data_dir().
Status store_locked(const HostSettings& settings, std::optional<std::string_view> stored_dir) {
    if (settings.selected_models.empty()) return fail("Sélectionnez au moins un modèle");
    const auto& selected = settings.selected_models;
    if (std::find(selected.begin(), selected.end(), settings.default_model) == selected.end() &&
        !is_cloud_model(settings.default_model)) {
        return fail("Le modèle par défaut doit faire partie de la sélection");
    }
    if (settings.scheduled_sync.enabled) {
        if (auto cron = sync_schedule::parse_cron(settings.scheduled_sync.cron); !cron) {
            return fail(std::move(cron.error()));
        }
    }
    const fs::path app_root = app_root_dir();
    return save_with_data_dir(settings, chosen_data_dir(settings.data_dir, stored_dir, app_root),
                              app_root);
}

}  // namespace

Result<HostSettings> load_host_settings() { return load_from(settings_path()); }

fs::path resolve_data_dir() {
    if (auto settings = load_host_settings()) {
        const std::string_view trimmed = base::trim_ws(settings->data_dir);
        if (!trimmed.empty()) return fs::path(trimmed);
    }
    return app_root_dir();
}

fs::path context_dir() { return resolve_data_dir() / "context"; }

fs::path sync_schedule_log_path() { return resolve_data_dir() / "activity" / "sync-schedule.log"; }

Status store_host_settings(const HostSettings& settings) {
    std::lock_guard lock(settings_mutex());
    const auto stored = load_host_settings();
    return store_locked(settings, stored ? std::optional<std::string_view>(stored->data_dir)
                                         : std::nullopt);
}

Result<HostSettings> store_data_dir(std::string_view folder) {
    std::lock_guard lock(settings_mutex());
    // An unreadable file is never replaced by defaults: the user's other
    // settings would be lost without a word.
    auto settings = load_host_settings();
    if (!settings) return fail(std::move(settings.error()));
    const fs::path app_root = app_root_dir();
    const fs::path dir = chosen_data_dir(folder, std::nullopt, app_root);
    if (auto saved = save_with_data_dir(*settings, dir, app_root); !saved) {
        return fail(std::move(saved.error()));
    }
    settings->data_dir = path_text(dir);
    settings->models_dir = path_text(dir / "models");
    return settings;
}

Status set_active_project_id(std::optional<std::string> project_id) {
    std::lock_guard lock(settings_mutex());
    auto settings = load_host_settings();
    if (!settings) return fail(std::move(settings.error()));
    settings->active_project_id = std::move(project_id);
    return store_locked(*settings, settings->data_dir);
}

Status store_user_memory_enabled(bool enabled) {
    std::lock_guard lock(settings_mutex());
    auto settings = load_host_settings();
    if (!settings) return fail(std::move(settings.error()));
    settings->user_memory_enabled = enabled;
    return store_locked(*settings, settings->data_dir);
}

Result<std::optional<std::string>> get_active_project_id() {
    auto settings = load_host_settings();
    if (!settings) return fail(std::move(settings.error()));
    return settings->active_project_id;
}

std::string get_default_model() {
    auto settings = load_host_settings();
    return settings ? settings->default_model : std::string(default_model_id);
}

std::string get_thinking_model(std::string_view fallback) {
    auto settings = load_host_settings();
    if (settings && settings->thinking_model && !settings->thinking_model->empty()) {
        return *settings->thinking_model;
    }
    return std::string(fallback);
}

std::optional<std::string> get_vision_model() {
    auto settings = load_host_settings();
    return settings ? settings->vision_model : std::nullopt;
}

std::uint32_t get_rag_top_k() {
    auto settings = load_host_settings();
    if (!settings) return 5;
    return std::max<std::uint32_t>(settings->rag_top_k, 1);
}

ScheduledSyncSettings get_scheduled_sync() {
    auto settings = load_host_settings();
    return settings ? settings->scheduled_sync : ScheduledSyncSettings{};
}

WatchLimits load_watch_limits() {
    auto settings = load_host_settings();
    const ContextLimitsSettings limits = settings ? settings->context_limits : ContextLimitsSettings{};
    return WatchLimits{limits.sync_debounce_ms, limits.max_scan_files, limits.max_scan_depth};
}

std::vector<std::string> get_default_allowed_extensions() {
    auto settings = load_host_settings();
    if (!settings) return builtin_extensions();
    auto cleaned = normalize_extensions(settings->context_limits.default_allowed_extensions);
    return cleaned ? *cleaned : builtin_extensions();
}

Result<std::vector<std::string>> normalize_extensions(const std::vector<std::string>& extensions) {
    if (extensions.empty()) return fail("Au moins une extension requise");
    const bool any = std::any_of(extensions.begin(), extensions.end(),
                                 [](const std::string& e) { return base::trim_ws(e) == "*"; });
    if (any) return std::vector<std::string>{"*"};
    const auto& known = builtin_extensions();
    std::vector<std::string> out;
    for (const auto& entry : extensions) {
        std::string_view cleaned = base::trim_ws(entry);
        while (!cleaned.empty() && cleaned.front() == '.') cleaned.remove_prefix(1);
        std::string ext = base::to_lower_full(cleaned);
        if (ext.empty()) continue;
        if (std::find(known.begin(), known.end(), ext) == known.end()) {
            return fail(fmt::format("Extension non supportée : {}. Extensions acceptées : {}", ext,
                                    fmt::join(known, ", ")));
        }
        if (std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(std::move(ext));
    }
    if (out.empty()) return fail("Au moins une extension requise");
    return out;
}

}  // namespace tolvaranix::lib
