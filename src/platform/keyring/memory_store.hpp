// MemoryCredentialStore: a CredentialStore held in memory, for tests of the
// modules that keep secrets. Each operation can be made to fail as
// "unavailable" with a chosen text, to drive the callers' fallback paths.
//
// Thread-safe: one mutex guards the entries and the injected failures.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyring/credential_store.hpp"

namespace tolvaranix::platform {

enum class CredentialOp { get, set, remove };

class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialResult<std::string> get(std::string_view service, std::string_view account) override;
    CredentialResult<void> set(std::string_view service, std::string_view account,
                               std::string_view secret) override;
    CredentialResult<void> remove(std::string_view service, std::string_view account) override;

    // From now on `op` fails as unavailable with `message`.
    void fail(CredentialOp op, std::string message);
    // Every operation fails as unavailable with `message`.
    void fail_all(std::string message);
    // Clears every injected failure.
    void heal();

    // What is stored, bypassing injected failures (for assertions).
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    std::size_t size() const;

private:
    using Key = std::pair<std::string, std::string>;
    std::optional<std::string> failure_for(CredentialOp op) const;  // caller holds mutex_

    mutable std::mutex mutex_;  // guards: entries_, failures_
    std::map<Key, std::string> entries_;
    std::map<CredentialOp, std::string> failures_;
};

}  // namespace tolvaranix::platform
