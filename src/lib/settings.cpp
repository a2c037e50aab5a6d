#include "lib/settings.hpp"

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

}  // namespace tolvaranix::lib
