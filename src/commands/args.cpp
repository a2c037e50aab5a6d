#include "commands/args.hpp"

namespace tolvaranix::commands {

std::string command_label(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

Result<lib::HostSettings> settings_arg(const platform::Invocation& call, std::string_view key) {
    const std::string label = command_label(call.command);
    auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (!call.args.is_object() || it == call.args.end()) return fail(platform::missing_arg_message(label, key));
    auto settings = lib::visit_host_settings(*it);
    if (!settings) return fail(platform::invalid_arg_message(label, key, settings.error()));
    return settings;
}

}  // namespace tolvaranix::commands
