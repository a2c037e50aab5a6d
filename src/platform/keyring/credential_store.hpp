// CredentialStore: secrets kept by the desktop session, one entry per
// (service, account) pair.
//
// Callers need to tell "nothing stored here" from "the store cannot be used
// right now" (no session bus, locked keyring, no answer in time): the first
// sends them to their defaults, the second to their fallback files with a
// warning, and never reads as "nothing stored". So every call answers either
// its value or a CredentialError with that kind. A locked store is a kind of
// its own: the desktop can unlock it. A call given up at its time-out is
// another: the store may still carry it out afterwards, so its outcome is
// unknown until the store answers again. Error texts are French and never
// contain the secret.
//
// Implementations are safe to call from any thread at the same time; no call
// blocks longer than the implementation's time-out.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvaranix::platform {

enum class CredentialFailure {
    not_found,    // the store works and has no such entry
    unavailable,  // the store cannot be reached or refused the call
    no_answer,    // no answer in time: the call may still be carried out later
    locked,       // the store is locked: it holds what it holds, the desktop must unlock it
};

struct CredentialError {
    CredentialFailure kind = CredentialFailure::unavailable;
    std::string message;

    bool not_found() const { return kind == CredentialFailure::not_found; }
    bool no_answer() const { return kind == CredentialFailure::no_answer; }
    bool locked() const { return kind == CredentialFailure::locked; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

inline std::unexpected<CredentialError> credential_not_found() {
    return std::unexpected(CredentialError{CredentialFailure::not_found,
                                           "Aucune entrée correspondante dans le trousseau"});
}

inline std::unexpected<CredentialError> credential_unavailable(std::string message) {
    return std::unexpected(CredentialError{CredentialFailure::unavailable, std::move(message)});
}

inline std::unexpected<CredentialError> credential_no_answer(std::string message) {
    return std::unexpected(CredentialError{CredentialFailure::no_answer, std::move(message)});
}

inline std::unexpected<CredentialError> credential_locked(std::string message) {
    return std::unexpected(CredentialError{CredentialFailure::locked, std::move(message)});
}

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret of the entry, exactly as it was set.
    virtual CredentialResult<std::string> get(std::string_view service, std::string_view account) = 0;
    // Creates the entry or replaces its secret.
    virtual CredentialResult<void> set(std::string_view service, std::string_view account,
                                       std::string_view secret) = 0;
    // Deletes the entry; not_found when there was none.
    virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
    // The user acted (a retry): a store whose unlock the user refused may ask
    // for it again at its next call that finds it locked.
    virtual void unlock_on_next_ask() {}
};

// The store of the user's desktop session (the Secret Service), shared by the
// whole process. Defined in secret_service_store.cpp.
CredentialStore& default_credential_store();

}  // namespace tolvaranix::platform
