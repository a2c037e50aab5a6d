#include <atomic>

#include "base/json/writer.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

struct Responder::State {
    Send send;
    std::atomic<bool> done{false};

    bool claim() { return !done.exchange(true); }

    ~State() {
        if (claim() && send) send(false, "La commande n'a pas répondu");
    }
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Responder::resolve_json(std::string json) {
    if (state_ && state_->claim() && state_->send) state_->send(true, std::move(json));
}

void Responder::resolve(const nlohmann::json& value) { resolve_json(json::write_value(value)); }

void Responder::reject(std::string message) {
    if (state_ && state_->claim() && state_->send) state_->send(false, std::move(message));
}

std::string command_not_found(std::string_view key) { return "Command " + std::string(key) + " not found"; }

}  // namespace tolvaranix::platform
