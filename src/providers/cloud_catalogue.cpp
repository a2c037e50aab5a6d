#include "providers/cloud_catalogue.hpp"

#include <algorithm>
#include <array>

#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::providers {
namespace {

constexpr std::array<std::string_view, 3> kOpenAiModels = {"openai:gpt-4o-mini", "openai:gpt-4o",
                                                           "openai:gpt-4-turbo"};
constexpr std::array<std::string_view, 2> kAnthropicModels = {"anthropic:claude-3-5-haiku-20241022",
                                                              "anthropic:claude-3-5-sonnet-20241022"};

// Only a key counts; the store's error is not the catalogue's to report.
bool has_key(const CatalogueSources& sources, CloudProviderKind kind) {
    auto key = sources.provider_key(kind);
    return key && key->has_value();
}

bool settings_enable(const CatalogueSources& sources, CloudProviderKind kind) {
    auto settings = sources.load_settings();
    return settings && provider_enabled(*settings, kind);
}

}  // namespace

std::string_view cloud_model_prefix(CloudProviderKind kind) {
    return kind == CloudProviderKind::openai ? "openai:" : "anthropic:";
}

std::span<const std::string_view> builtin_cloud_models(CloudProviderKind kind) {
    if (kind == CloudProviderKind::openai) return kOpenAiModels;
    return kAnthropicModels;
}

bool provider_enabled(const lib::HostSettings& settings, CloudProviderKind kind) {
    return kind == CloudProviderKind::openai ? settings.cloud_providers.openai.enabled
                                             : settings.cloud_providers.anthropic.enabled;
}

std::string write_cloud_providers_status(const std::vector<CloudProviderStatus>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += json::write_record(list[i]);
    }
    out += ']';
    return out;
}

const CatalogueSources& product_catalogue_sources() {
    static const CatalogueSources sources{
        [] { return lib::load_host_settings(); },
        [](CloudProviderKind kind) { return lib::get_cloud_provider_key(kind); },
        [] { return ollama::runtime().get_ollama_status_cached().models; },
    };
    return sources;
}

std::vector<CloudProviderStatus> build_cloud_providers_status(const CatalogueSources& sources) {
    std::vector<CloudProviderStatus> out;
    for (const CloudProviderKind kind : kCloudProviders) {
        CloudProviderStatus status;
        status.id = std::string(lib::cloud_provider_id(kind));
        // The key store first, then the settings, for each provider.
        status.configured = has_key(sources, kind);
        status.enabled = settings_enable(sources, kind);
        for (const auto id : builtin_cloud_models(kind)) status.models.emplace_back(id);
        out.push_back(std::move(status));
    }
    return out;
}

std::vector<std::string> list_enabled_cloud_models(const CatalogueSources& sources) {
    std::vector<std::string> out;
    for (const CloudProviderKind kind : kCloudProviders) {
        // A provider switched off is not asked for its key.
        if (!settings_enable(sources, kind) || !has_key(sources, kind)) continue;
        for (const auto id : builtin_cloud_models(kind)) out.emplace_back(id);
    }
    return out;
}

std::vector<std::string> list_available_models(const CatalogueSources& sources) {
    std::vector<std::string> out = sources.installed_models();
    for (auto& id : list_enabled_cloud_models(sources))
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    return out;
}

std::vector<CloudProviderStatus> build_cloud_providers_status() {
    return build_cloud_providers_status(product_catalogue_sources());
}
std::vector<std::string> list_enabled_cloud_models() { return list_enabled_cloud_models(product_catalogue_sources()); }
std::vector<std::string> list_available_models() { return list_available_models(product_catalogue_sources()); }

}  // namespace tolvaranix::providers
