#include "providers/model_routing.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "providers/cloud_catalogue.hpp"

namespace tolvaranix::providers {
namespace {

// The trailing spaces of "resume ", "resumé " and "write " belong to the keywords.
constexpr std::array<std::string_view, 17> kSummaryKeywords = {
    "résume",    "resumé",     "resume ",  "résumé",    "resumé ", "synthèse", "synthese", "synthétise",  "synthetise",
    "condense",  "summarize",  "summary",  "tl;dr",     "tldr",    "en bref",  "points clés", "points cles"};
constexpr std::array<std::string_view, 19> kWritingKeywords = {
    "rédige", "redige", "écris",  "ecris",  "rédaction", "redaction", "compose", "rédiger", "rediger", "écrire",
    "ecrire", "write ", "draft",  "letter", "email",     "mail",      "article", "rapport", "blog"};

template <std::size_t N>
int count_keywords(std::string_view lowered, const std::array<std::string_view, N>& keywords) {
    int n = 0;
    for (const auto k : keywords)
        if (lowered.find(k) != std::string_view::npos) ++n;
    return n;
}

lib::HostSettings settings_or_defaults(const RoutingSources& sources) {
    auto settings = sources.load_settings();
    return settings ? std::move(*settings) : lib::default_host_settings();
}

std::optional<std::string> first_usable(const RoutingSources& sources, std::string_view model) {
    for (auto& c : fallback_model_candidates(sources, model))
        if (is_model_available(sources, c)) return std::move(c);
    return std::nullopt;
}

// A usable model as it is; else its first usable replacement; else itself,
// marked as replaced or not as the caller says.
ChatRoute settle(const RoutingSources& sources, const std::string& model, TaskIntent intent, bool unusable_marks_fallback) {
    if (is_model_available(sources, model)) return {model, false, intent};
    if (auto c = first_usable(sources, model)) return {std::move(*c), true, intent};
    return {model, unusable_marks_fallback, intent};
}

}  // namespace

const RoutingSources& product_routing_sources() {
    static const RoutingSources sources{
        [] { return lib::load_host_settings(); },
        [](std::string_view id) { return ollama::runtime().is_model_installed(id); },
        [] { return list_enabled_cloud_models(); },
    };
    return sources;
}

TaskIntent parse_model_task(std::string_view word) {
    const std::string w = base::to_lower_full(base::trim_ws(word));
    if (w == "resume" || w == "resumé" || w == "résumé" || w == "summary" || w == "summarize") return TaskIntent::summary;
    if (w == "write" || w == "writing" || w == "compose" || w == "redaction" || w == "rédaction") return TaskIntent::writing;
    return TaskIntent::none;
}

TaskIntent classify_question(std::string_view question) {
    const std::string lowered = base::to_lower_full(question);
    // Keywords overlap ("email" holds "mail"): one word may count twice.
    const int s = count_keywords(lowered, kSummaryKeywords);
    const int w = count_keywords(lowered, kWritingKeywords);
    if (s > w) return TaskIntent::summary;
    if (w > s) return TaskIntent::writing;
    return s >= 1 ? TaskIntent::summary : TaskIntent::none;
}

std::optional<std::pair<lib::CloudProviderKind, std::string>> split_cloud_model_id(std::string_view id) {
    for (const auto kind : kCloudProviders) {
        const auto prefix = cloud_model_prefix(kind);
        if (id.size() > prefix.size() && id.starts_with(prefix))
            return std::pair{kind, std::string(id.substr(prefix.size()))};
    }
    return std::nullopt;
}

bool is_model_available(const RoutingSources& sources, std::string_view id) {
    // The bare prefixes are cloud ids too: never in the enabled list, so never usable.
    if (id.starts_with("openai:") || id.starts_with("anthropic:")) {
        const auto enabled = sources.enabled_cloud_models();
        return std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    }
    return sources.is_installed(id);
}

std::vector<std::string> fallback_model_candidates(const RoutingSources& sources, std::string_view model) {
    const lib::HostSettings settings = settings_or_defaults(sources);
    // Duplicates stay: callers take the first usable entry.
    std::vector<std::string> out{std::string(model)};
    if (!settings.default_model.empty()) out.push_back(settings.default_model);
    out.insert(out.end(), settings.selected_models.begin(), settings.selected_models.end());
    out.emplace_back(kLastResortModel);
    return out;
}

ChatRoute route_chat_model(const RoutingSources& sources, const std::optional<std::string>& requested,
                           TaskIntent intent, std::string_view question) {
    if (requested && !requested->empty()) return settle(sources, *requested, TaskIntent::none, true);

    if (intent == TaskIntent::none) intent = classify_question(question);
    if (intent != TaskIntent::none) {
        if (auto settings = sources.load_settings()) {
            const auto& task = intent == TaskIntent::summary ? settings->model_routing.summary_model
                                                             : settings->model_routing.writing_model;
            if (task && !task->empty()) return settle(sources, *task, intent, true);
        }
    }
    // The default model is not reported as replaced when nothing at all is usable.
    return settle(sources, settings_or_defaults(sources).default_model, TaskIntent::none, false);
}

bool is_model_available(std::string_view id) { return is_model_available(product_routing_sources(), id); }
ChatRoute route_chat_model(const std::optional<std::string>& requested, TaskIntent intent, std::string_view question) {
    return route_chat_model(product_routing_sources(), requested, intent, question);
}

}  // namespace tolvaranix::providers
