#include "commands/dispatcher.hpp"

#include <fmt/format.h>

namespace tolvaranix::commands {

Status Dispatcher::add(std::string name, CommandBody body) {
    if (bodies_.count(name)) return fail(fmt::format("Commande déjà enregistrée : {}", name));
    bodies_.emplace(std::move(name), std::move(body));
    return {};
}

Status Dispatcher::add_sync(std::string name, std::function<Result<std::string>(const platform::Invocation&)> body) {
    return add(std::move(name), [body = std::move(body)](platform::Invocation call, platform::Responder responder) {
        responder.answer(body(call));
    });
}

bool Dispatcher::contains(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, body] : bodies_) out.push_back(name);
    return out;
}

void Dispatcher::dispatch(platform::Invocation call, platform::Responder responder) const {
    auto it = bodies_.find(call.command);
    if (it == bodies_.end()) return responder.reject(platform::command_not_found(call.command));
    it->second(std::move(call), std::move(responder));
}

const Dispatcher& program_dispatcher() {
    // The command bodies register here as their subsystems land.
    static const Dispatcher table;
    return table;
}

void dispatch_command(platform::Invocation call, platform::Responder responder) {
    program_dispatcher().dispatch(std::move(call), std::move(responder));
}

}  // namespace tolvaranix::commands
