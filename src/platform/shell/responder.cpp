/*
 * Holds the one-shot state that copies of a responder share: resolve, reject and the state's
 * destructor must each claim it before sending, so at most one answer goes out.
 */
#include <atomic>

#include "base/json/writer.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

struct Responder::State {
    SendWithKind send;
    std::atomic<bool> done{false};

    // exchange returns the old value: of two racing threads, one gets false and sends, the other
    // gets true and drops its answer.
    bool claim() { return !done.exchange(true); }

    ~State() {
        if (claim() && send) send(false, "La commande n'a pas répondu", ErrorKind::general);
    }
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) {
    if (send)
        state_->send = [send = std::move(send)](bool ok, std::string text, ErrorKind) { send(ok, std::move(text)); };
}

Responder::Responder(SendWithKind send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Responder::resolve_json(std::string json) {
    if (state_ && state_->claim() && state_->send) state_->send(true, std::move(json), ErrorKind::general);
}

void Responder::resolve(const nlohmann::json& value) { resolve_json(json::write_value(value)); }

void Responder::reject(Error error) {
    if (!state_ || !state_->claim() || !state_->send) return;
    // Read before the next line moves the text out of error.
    const ErrorKind kind = error.kind();
    state_->send(false, std::move(static_cast<std::string&>(error)), kind);
}

std::string command_not_found(std::string_view key) { return "Command " + std::string(key) + " not found"; }

}  // namespace tolvaranix::platform
