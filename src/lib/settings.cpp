#include "lib/settings.hpp"

#include <fmt/format.h>
#include "base/nlohmann_json.hpp"

#include "lib/data_dir.hpp"
#include "lib/settings_json.hpp"

namespace tolvaranix::lib {

HostSettings default_host_settings() {
    HostSettings settings;
    settings.data_dir = default_data_dir_text();
    settings.models_dir = default_settings_models_dir();
    return settings;
}

Result<HostSettings> visit_host_settings(std::string_view text) {
    return json::read_record<HostSettings>(text);
}

Result<HostSettings> visit_host_settings(const nlohmann::json& value) {
    return json::read_record<HostSettings>(value);
}

std::string write_settings_json(const HostSettings& settings) {
    return json::write_record_pretty(settings);
}

std::string write_host_settings_reply(const HostSettings& settings) {
    return json::write_record(settings);
}

Result<HostSettings> read_host_settings_arg(const nlohmann::json& args) {
    constexpr std::string_view command = "save_host_settings";
    constexpr std::string_view key = "settings";
    auto invalid = [&](std::string_view why) {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
    };
    const auto member = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || member == args.end()) {
        return invalid(fmt::format("command {} missing required key {}", command, key));
    }
    auto settings = visit_host_settings(*member);
    if (!settings) return invalid(settings.error());
    return settings;
}

}  // namespace tolvaranix::lib
