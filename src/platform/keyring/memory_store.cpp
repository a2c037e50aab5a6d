/*
 * Answers each operation from a map keyed by the service and account pair, after first checking
 * whether a failure was injected for it. An injected failure returns before the map is touched, so
 * a failed set or remove leaves the entries as they were. Public methods hold the mutex for their
 * whole body and hand out copies.
 */
#include "platform/keyring/memory_store.hpp"

namespace tolvaranix::platform {

// Takes no lock itself: std::mutex is not recursive, and get, set and remove already hold it when
// they call.
std::optional<std::string> MemoryCredentialStore::failure_for(CredentialOp op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

CredentialResult<std::string> MemoryCredentialStore::get(std::string_view service,
                                                         std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = failure_for(CredentialOp::get)) return credential_unavailable(*failure);
    auto it = entries_.find(Key{service, account});
    if (it == entries_.end()) return credential_not_found();
    return it->second;
}

CredentialResult<void> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = failure_for(CredentialOp::set)) return credential_unavailable(*failure);
    // Creates the entry or overwrites it, so a repeated set keeps one entry per pair.
    entries_[Key{service, account}] = std::string(secret);
    return {};
}

CredentialResult<void> MemoryCredentialStore::remove(std::string_view service,
                                                     std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = failure_for(CredentialOp::remove)) return credential_unavailable(*failure);
    if (entries_.erase(Key{service, account}) == 0) return credential_not_found();
    return {};
}

void MemoryCredentialStore::fail(CredentialOp op, std::string message) {
    std::lock_guard lock(mutex_);
    // A second call for the same op replaces the text.
    failures_[op] = std::move(message);
}

void MemoryCredentialStore::fail_all(std::string message) {
    std::lock_guard lock(mutex_);
    for (auto op : {CredentialOp::get, CredentialOp::set, CredentialOp::remove}) failures_[op] = message;
}

void MemoryCredentialStore::heal() {
    std::lock_guard lock(mutex_);
    // Entries stay: what was stored before the failures is readable again.
    failures_.clear();
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service,
                                                       std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(Key{service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tolvaranix::platform
