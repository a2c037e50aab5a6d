// MemoryCredentialStore: a CredentialStore held in memory, for tests of the
// modules that keep secrets. Each operation can be made to fail with a chosen
// kind (by default "unavailable") and text, to drive the callers' fallback
// paths.
// It stands in the platform's namespace beside the stores it replaces.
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

    // From now on `op` fails as `kind` with `message`.
    void fail(CredentialOp op, std::string message, CredentialFailure kind = CredentialFailure::unavailable);
    // Every operation fails as `kind` with `message`.
    void fail_all(std::string message, CredentialFailure kind = CredentialFailure::unavailable);
    // Clears every injected failure.
    void heal();

    // What is stored, bypassing injected failures (for assertions).
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    std::size_t size() const;

private:
    using Key = std::pair<std::string, std::string>;
    std::optional<CredentialError> failure_for(CredentialOp op) const;  // caller holds mutex_

    mutable std::mutex mutex_;  // guards: entries_, failures_
    std::map<Key, std::string> entries_;
    std::map<CredentialOp, CredentialError> failures_;
};

inline std::optional<CredentialError> MemoryCredentialStore::failure_for(CredentialOp op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

inline CredentialResult<std::string> MemoryCredentialStore::get(std::string_view service,
                                                         std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = failure_for(CredentialOp::get)) return std::unexpected(*failure);
    auto it = entries_.find(Key{service, account});
    if (it == entries_.end()) return credential_not_found();
    return it->second;
}

inline CredentialResult<void> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = failure_for(CredentialOp::set)) return std::unexpected(*failure);
    entries_[Key{service, account}] = std::string(secret);
    return {};
}

inline CredentialResult<void> MemoryCredentialStore::remove(std::string_view service,
                                                     std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = failure_for(CredentialOp::remove)) return std::unexpected(*failure);
    if (entries_.erase(Key{service, account}) == 0) return credential_not_found();
    return {};
}

inline void MemoryCredentialStore::fail(CredentialOp op, std::string message, CredentialFailure kind) {
    std::lock_guard lock(mutex_);
    failures_[op] = CredentialError{kind, std::move(message)};
}

inline void MemoryCredentialStore::fail_all(std::string message, CredentialFailure kind) {
    std::lock_guard lock(mutex_);
    for (auto op : {CredentialOp::get, CredentialOp::set, CredentialOp::remove})
        failures_[op] = CredentialError{kind, message};
}

inline void MemoryCredentialStore::heal() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

inline std::optional<std::string> MemoryCredentialStore::peek(std::string_view service,
                                                       std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(Key{service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

inline std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tolvaranix::platform
