// The cloud models the host offers beside the local ones: a fixed catalogue
// of OpenAI and Anthropic model ids, usable only while the provider is
// switched on in the settings and has an API key stored on this PC.
//
// No state: every call reads the settings and the key store again (through
// CatalogueSources), so a switch or a key change shows in the very next call.
// None of the operations fails; unreadable settings switch every provider
// off, a key-store error counts as no key. Safe from any thread; the calls
// block on the settings file and the key store.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "lib/provider_keys.hpp"
#include "lib/settings.hpp"

namespace tolvaranix::providers {

using lib::CloudProviderKind;

inline constexpr CloudProviderKind kCloudProviders[] = {CloudProviderKind::openai, CloudProviderKind::anthropic};

// "openai:", "anthropic:".
std::string_view cloud_model_prefix(CloudProviderKind kind);
// The built-in model ids of one provider, in catalogue order.
std::span<const std::string_view> builtin_cloud_models(CloudProviderKind kind);

struct CloudProviderStatus {
    std::string id;
    bool configured = false;
    bool enabled = false;
    std::vector<std::string> models;

    bool operator==(const CloudProviderStatus&) const = default;
};

inline auto json_record(json::Tag<CloudProviderStatus>) {
    return json::record<CloudProviderStatus>(
        "CloudProviderStatus", json::field("id", &CloudProviderStatus::id),
        json::field("configured", &CloudProviderStatus::configured),
        json::field("enabled", &CloudProviderStatus::enabled), json::field("models", &CloudProviderStatus::models));
}

// The list in declared key order, as answered to the window.
std::string write_cloud_providers_status(const std::vector<CloudProviderStatus>& list);

// What the catalogue reads. Each call goes to the source again.
struct CatalogueSources {
    std::function<Result<lib::HostSettings>()> load_settings;
    // A key, none, or the key store's error.
    std::function<Result<std::optional<std::string>>(CloudProviderKind)> provider_key;
    // The installed local model names, from the model server's status cache.
    std::function<std::vector<std::string>()> installed_models;
};

// settings.json, the credential store (and cloud-keys.json), the cached
// status of the local model server.
const CatalogueSources& product_catalogue_sources();

// Whether the provider's toggle is on in these settings.
bool provider_enabled(const lib::HostSettings& settings, CloudProviderKind kind);

std::vector<CloudProviderStatus> build_cloud_providers_status(const CatalogueSources& sources);
std::vector<std::string> list_enabled_cloud_models(const CatalogueSources& sources);
std::vector<std::string> list_available_models(const CatalogueSources& sources);

std::vector<CloudProviderStatus> build_cloud_providers_status();
std::vector<std::string> list_enabled_cloud_models();
std::vector<std::string> list_available_models();

}  // namespace tolvaranix::providers
