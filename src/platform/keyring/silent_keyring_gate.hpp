// SilentKeyringGate: one wait per start for a keyring that does not answer.
//
// Reads that many callers make again and again (the host status, the cloud
// keys' status) would each wait the store's whole time-out on a silent
// keyring. Through the gate, once a read got no answer in time, later reads
// get that same answer at once, until one comes `retry_after` or more after
// the last wait ended: that one asks the keyring again, so a keyring that
// answers late is read as soon as someone asks after it. ask_again() lets
// the next read through at once (a user's retry).
//
// Thread-safe; no lock is held while the keyring is asked.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyring/credential_store.hpp"

namespace tolvaranix::platform {

class SilentKeyringGate {
public:
    explicit SilentKeyringGate(std::chrono::milliseconds retry_after = std::chrono::seconds(30))
        : retry_after_(retry_after) {}

    CredentialResult<std::string> get(CredentialStore& store, std::string_view service, std::string_view account) {
        {
            std::lock_guard lock(mutex_);
            if (silence_ && std::chrono::steady_clock::now() - silence_->ended < retry_after_)
                return std::unexpected(silence_->error);
        }
        auto secret = store.get(service, account);
        std::lock_guard lock(mutex_);
        if (!secret && secret.error().no_answer())
            silence_ = Silence{secret.error(), std::chrono::steady_clock::now()};
        else
            silence_.reset();
        return secret;
    }

    void ask_again() {
        std::lock_guard lock(mutex_);
        silence_.reset();
    }

private:
    struct Silence {
        CredentialError error;
        std::chrono::steady_clock::time_point ended;
    };
    const std::chrono::milliseconds retry_after_;
    std::mutex mutex_;  // guards: silence_
    std::optional<Silence> silence_;
};

}  // namespace tolvaranix::platform
