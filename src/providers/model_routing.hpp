// Which model answers a relay chat: the requested one when it is usable now,
// else a task model of the settings for the question's kind of task, else
// the default model, each backed by an ordered list of replacements.
//
// A model is usable when it is a local model installed on this PC, or a
// cloud model id ("openai:…", "anthropic:…") of a provider that is switched
// on and has a key. Nothing is cached: every test reads the installed list,
// the enabled cloud list and the settings again (through RoutingSources).
// Routing never fails. Safe from any thread; the calls block on the settings
// file, the key store and the model server's status cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "lib/provider_keys.hpp"
#include "lib/settings.hpp"

namespace tolvaranix::providers {

enum class TaskIntent { none, summary, writing };

struct ChatRoute {
    std::string model;
    bool fallback_used = false;
    TaskIntent intent = TaskIntent::none;

    bool operator==(const ChatRoute&) const = default;
};

inline constexpr std::string_view kLastResortModel = lib::default_model_id;

struct RoutingSources {
    std::function<Result<lib::HostSettings>()> load_settings;
    // An installed model is named so, or its name is this id followed by ":".
    std::function<bool(std::string_view)> is_installed;
    std::function<std::vector<std::string>()> enabled_cloud_models;
};

// settings.json, the model server's status cache, the cloud catalogue.
const RoutingSources& product_routing_sources();

// The client's task word, trimmed and lower-cased, matched whole.
TaskIntent parse_model_task(std::string_view word);
// The kind of task the question's keywords point to.
TaskIntent classify_question(std::string_view question);

std::optional<std::pair<lib::CloudProviderKind, std::string>> split_cloud_model_id(std::string_view id);

bool is_model_available(const RoutingSources& sources, std::string_view id);
std::vector<std::string> fallback_model_candidates(const RoutingSources& sources, std::string_view model);
// `requested` empty counts as none.
ChatRoute route_chat_model(const RoutingSources& sources, const std::optional<std::string>& requested,
                           TaskIntent intent, std::string_view question);

bool is_model_available(std::string_view id);
ChatRoute route_chat_model(const std::optional<std::string>& requested, TaskIntent intent, std::string_view question);

}  // namespace tolvaranix::providers
