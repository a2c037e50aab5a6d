#include "platform/shell/bridge.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/plugins.hpp"

namespace tolvaranix::platform {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kInvalidMessage = "Message du pont invalide";

std::string quoted(std::string_view text) { return json::write_value(nlohmann::json(std::string(text))); }

}  // namespace

std::string reply_message(const nlohmann::json& id, bool ok, std::string_view json_or_error, ErrorKind kind) {
    std::string out = R"({"kind":"reply","id":)";
    out += (id.is_number_unsigned() ? json::write_value(id) : std::string("null"));
    if (ok) {
        out += R"(,"ok":true,"value":)";
        out += json_or_error;
    } else {
        out += R"(,"ok":false,"error":)";
        out += quoted(json_or_error);
        out += R"(,"errorKind":)";
        out += quoted(error_kind_name(kind));
    }
    out += '}';
    return out;
}

std::string event_frame(std::string_view message) {
    std::string out(message);
    std::replace(out.begin(), out.end(), '\n', ' ');
    out += '\n';
    return out;
}

Bridge::Bridge(BridgeConfig config) : config_(std::move(config)) {}

void Bridge::handle(const std::shared_ptr<PageChannel>& page, const CallOrigin& origin, std::string_view message,
                    std::function<void(std::string)> reply) {
    nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
    nlohmann::json id = nullptr;
    if (parsed.is_object()) {
        if (auto it = parsed.find("id"); it != parsed.end() && it->is_number_unsigned()) id = *it;
    }
    Responder responder(Responder::SendWithKind(
        [reply = std::move(reply), id](bool ok, std::string text, ErrorKind kind) {
            reply(reply_message(id, ok, text, kind));
        }));

    if (!parsed.is_object() || id.is_null()) return responder.reject(std::string(kInvalidMessage));
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string()) return responder.reject(std::string(kInvalidMessage));
    std::string key = cmd->get<std::string>();
    nlohmann::json args = nlohmann::json::object();
    if (auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) {
        if (!it->is_object()) return responder.reject(std::string(kInvalidMessage));
        args = std::move(*it);
    }

    // The check comes first: a refused call runs nothing and reaches nobody.
    if (!config_.access) return responder.reject(fmt::format("Command {} not allowed by ACL", key));
    if (auto refusal = config_.access(key, origin)) return responder.reject(std::move(*refusal));

    Invocation call{key, std::move(args), origin, config_.app ? config_.app() : nullptr};
    route(page, std::move(call), key, std::move(responder));
}

void Bridge::route(const std::shared_ptr<PageChannel>& page, Invocation call, const std::string& key,
                   Responder responder) {
    if (!key.starts_with(kPluginPrefix)) {
        if (!config_.commands) return responder.reject(command_not_found(key));
        return config_.commands(std::move(call), std::move(responder));
    }
    std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return responder.reject(command_not_found(key));
    std::string_view module = rest.substr(0, bar);
    call.command = std::string(rest.substr(bar + 1));

    if (module == "event" && call.command == "listen") return listen(page, call, responder);
    if (module == "event" && call.command == "unlisten") return unlisten(page, call, responder);
    if (module == "app") return app_query(call.command, key, responder);
    for (const Plugin& plugin : config_.plugins) {
        if (plugin.name == module && plugin.handle) return plugin.handle(std::move(call), std::move(responder));
    }
    // The access check let the key through, so it names a command of the
    // shell's catalogue that this system lacks.
    responder.reject(not_offered(key));
}

void Bridge::app_query(const std::string& command, const std::string& key, Responder& responder) {
    const AppInfo& info = config_.info;
    // The shell is part of the program: its version is the program's.
    if (command == "version" || command == "tolvaranix_version") return responder.resolve(nlohmann::json(info.version));
    if (command == "name") return responder.resolve(nlohmann::json(info.name));
    if (command == "identifier") return responder.resolve(nlohmann::json(info.identifier));
    if (command == "supports_multiple_windows") return responder.resolve(nlohmann::json(false));
    responder.reject(not_offered(key));
}

void Bridge::listen(const std::shared_ptr<PageChannel>& page, const Invocation& call, Responder& responder) {
    auto event = required_arg<std::string>(call, "event");
    if (!event) return responder.reject(event.error());
    auto handler = required_arg<std::uint64_t>(call, "handler");
    if (!handler) return responder.reject(handler.error());
    std::uint64_t event_id = 0;
    {
        std::lock_guard lock(mutex_);
        event_id = next_event_id_++;
        listeners_[event_id] = Listener{page, page.get(), std::move(*event), *handler};
    }
    responder.resolve(nlohmann::json(event_id));
}

void Bridge::unlisten(const std::shared_ptr<PageChannel>& page, const Invocation& call, Responder& responder) {
    auto event = required_arg<std::string>(call, "event");
    if (!event) return responder.reject(event.error());
    auto event_id = required_arg<std::uint64_t>(call, "eventId");
    if (!event_id) return responder.reject(event_id.error());
    {
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(*event_id);
        // A page removes only its own listeners.
        if (it != listeners_.end() && it->second.page_id == page.get() && it->second.event == *event)
            listeners_.erase(it);
    }
    responder.resolve_null();
}

namespace {

std::string event_message(std::string_view event, std::uint64_t event_id, std::uint64_t handler,
                          std::string_view payload_json) {
    return fmt::format(R"({{"kind":"event","event":{},"eventId":{},"handler":{},"payload":{}}})", quoted(event),
                       event_id, handler, payload_json);
}

}  // namespace

void Bridge::emit(std::string_view event, std::string_view payload_json) {
    struct Out {
        std::shared_ptr<PageChannel> page;
        std::string message;
        EventKey key;
    };
    std::vector<Out> out;
    const std::optional<EventKey> progress = progress_key(event, payload_json);
    {
        std::lock_guard lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            auto page = it->second.page.lock();
            if (!page) {
                it = listeners_.erase(it);
                continue;
            }
            if (it->second.event == event) {
                // Each listener's messages coalesce among themselves only.
                EventKey key;
                if (progress) key = {fmt::format("{}\n{}", it->first, progress->key), progress->replaceable};
                out.push_back({std::move(page), event_message(event, it->first, it->second.handler, payload_json),
                               std::move(key)});
            }
            ++it;
        }
    }
    for (auto& [page, message, key] : out) page->post_event(std::move(message), key);
}

std::vector<std::string> Bridge::messages_for(const PageChannel* page, std::string_view event,
                                              std::string_view payload_json) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_)
        if (listener.page_id == page && listener.event == event)
            out.push_back(event_message(event, id, listener.handler, payload_json));
    return out;
}

void Bridge::forget(const PageChannel* page) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [page](const auto& entry) { return entry.second.page_id == page; });
}

}  // namespace tolvaranix::platform
