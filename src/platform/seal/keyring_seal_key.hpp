// KeyringSealKeyProvider: the seal key of this user, kept in the desktop
// keyring, with a key file as the fallback where no keyring can be reached.
//
// Two places: the keyring entry (service "app.tolvaranix.runner", account
// "context-seal-key", the key as 64 hex digits) and the key file (32 raw
// bytes, by default $XDG_CONFIG_HOME/Tolvaranix/seal.key). The key file is
// refused when its group or other permission bits are set. A new key is made
// only for KeyUse::create_if_missing when neither place holds one; it goes to
// the keyring when the keyring takes it, otherwise to the key file (folder
// 0700, file 0600, created whole or not at all).
//
// One place holds the key, whatever the keyring's timing. A keyring that does
// not answer in time is asked again for at most `answer_wait`, one wait per
// provider (so per start) however often it is asked, before the file alone
// serves; once that wait is spent, every later lookup that needs it fails at
// once, as timed out, until one comes `retry_after` or more after the last
// wait ended: that one asks the keyring once more (one call, bounded by the
// keyring's own time-out), so a keyring that answers late opens the store
// without a restart. A locked keyring is no absence: a lookup that needs it
// fails as locked (no key is made beside the one it may hold), and the next
// one asks it again. A write given up at
// its time-out is followed by reads until the keyring answers (within the
// same wait), and the file only ever gets the same key. The key file
// is found first while it exists, so a store sealed under it opens on the
// next start; once the keyring answers without an entry, the file's key is
// moved into it (stored, read back, then the file deleted).
//
// The key lives outside the data folder on purpose: a copied or synced data
// folder does not carry the means to open it.
//
// A key is made under an flock on "<key file>.lock" (a per-user lock, across
// processes): the lookup is done again under it, and the key stored is read
// back, so two first-run processes never end with different keys.
//
// The first key found or made is kept for the life of the provider, so the
// keyring is asked once per process. Thread-safe: one mutex serialises the
// lookup, so two threads never make two different keys.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/keyring/credential_store.hpp"
#include "platform/seal/seal_key.hpp"

namespace tolvaranix::platform {

struct KeyringSealKeyOptions {
    // May be null: no keyring at all, the key file alone serves.
    CredentialStore* keyring = nullptr;
    std::filesystem::path key_file;
    std::string service = "app.tolvaranix.runner";
    std::string account = "context-seal-key";
    // How long a keyring that does not answer in time is asked again.
    std::chrono::milliseconds answer_wait = std::chrono::seconds(30);
    // How long after a wait that gave up the keyring is asked once more.
    std::chrono::milliseconds retry_after = std::chrono::seconds(30);
};

class KeyringSealKeyProvider final : public SealKeyProvider {
public:
    explicit KeyringSealKeyProvider(KeyringSealKeyOptions options);

    Result<SealKey> seal_key(KeyUse use) override;

private:
    // What each place holds.
    struct Lookup {
        enum class Keyring { none, holds, empty, unreadable, silent } keyring = Keyring::none;
        std::optional<SealKey> keyring_key;
        bool no_answer = false;  // silent because it did not answer in time
        bool locked = false;     // silent because it is locked
        std::string trouble;  // why the keyring gave no key: unreachable, locked, no answer
        std::optional<SealKey> file_key;
    };
    CredentialResult<std::string> ask_keyring();
    Result<Lookup> look_up();
    Result<std::optional<SealKey>> first_key(const Lookup& found);
    static bool needs_change(const Lookup& found);
    std::optional<SealKey> store_in_keyring(const SealKey& key);
    void remove_key_file();
    Result<SealKey> settle(Lookup found, KeyUse use);

    KeyringSealKeyOptions options_;
    std::mutex mutex_;  // guards: cached_, wait_started_, silence_, and the whole lookup-or-create sequence
    std::optional<SealKey> cached_;
    // The start of the one wait for a keyring that does not answer: the first ask.
    std::optional<std::chrono::steady_clock::time_point> wait_started_;
    // The keyring's answer once a wait is spent without one, and when it ended.
    struct Silence {
        CredentialError error;
        std::chrono::steady_clock::time_point ended;
    };
    std::optional<Silence> silence_;
};

// $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with
// "Tolvaranix/seal.key".
Result<std::filesystem::path> default_seal_key_path();

// Reads a key file: 32 bytes, no group/other permission bits. None when the
// file does not exist.
Result<std::optional<SealKey>> read_seal_key_file(const std::filesystem::path& path);

// Creates the key file with `key` unless one exists already; returns the key
// that the file holds afterwards (the existing one when another process won).
Result<SealKey> create_seal_key_file(const std::filesystem::path& path, const SealKey& key);

// The process-wide provider on the session keyring and the default key file.
SealKeyProvider& default_seal_key_provider();

}  // namespace tolvaranix::platform
