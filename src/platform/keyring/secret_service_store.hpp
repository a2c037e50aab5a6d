// SecretServiceStore: CredentialStore on the desktop's Secret Service
// (gnome-keyring, KWallet…) through libsecret.
//
// libsecret's blocking calls can wait forever (a locked keyring waits for a
// password prompt), so every call here runs on libsecret's asynchronous API
// in a private GMainContext served by one worker thread, and the caller waits
// at most `timeout` (then the call is cancelled and answers no_answer: the
// service may have received it and still carry it out). A missing default
// collection, no session bus or a refusing service answer "unavailable".
//
// A locked keyring answers "locked" at once, and the first call of the
// process that finds it locked asks the service to unlock it (its Unlock and
// the desktop's own password prompt), in the background: nobody waits on the
// prompt, the next call after the user's answer simply finds the keyring open.
// One prompt per start; one the user refused or dismissed is told in the
// error text and shown again only after unlock_on_next_ask() (a user's
// retry).
//
// Entries are items of the schema "app.tolvaranix.runner" with the string
// attributes "service" and "account". libsecret talks to the bus name given
// by SECRET_SERVICE_BUS_NAME when it is set (tests use it to reach a fake
// service). Thread-safe; calls may overlap.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/keyring/credential_store.hpp"

namespace tolvaranix::platform {

struct SecretServiceOptions {
    // Longest wait for one call, opening the service included.
    std::chrono::milliseconds timeout{5000};
    // Whether a locked keyring is asked to unlock (through the desktop's prompt).
    bool unlock_prompt = true;
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(SecretServiceOptions options = {});
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    CredentialResult<std::string> get(std::string_view service, std::string_view account) override;
    CredentialResult<void> set(std::string_view service, std::string_view account,
                               std::string_view secret) override;
    CredentialResult<void> remove(std::string_view service, std::string_view account) override;
    void unlock_on_next_ask() override;

    struct Worker;

private:
    SecretServiceOptions options_;
    std::unique_ptr<Worker> worker_;
};

// True when the process can reach a session bus without starting one
// (DBUS_SESSION_BUS_ADDRESS, or the bus socket in XDG_RUNTIME_DIR).
bool session_bus_reachable();

}  // namespace tolvaranix::platform
