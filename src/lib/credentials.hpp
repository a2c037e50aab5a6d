// The host's pairing credentials and the backend address they lead to.
//
// Pairing gives the host an id, a device secret and the backend's base
// address; they are kept together as one StoredCredentials record, as compact
// JSON, in the desktop's credential store (service "app.tolvaranix.runner",
// account "default"). An older credentials.json in the app root is still read
// when the store has nothing, and is moved into the store as soon as the store
// works; nothing ever writes that file.
//
// No lock: every call reads the store and the file afresh, from any thread.
// The device secret never appears in a stderr line or an error text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/keyring/credential_store.hpp"
#include "platform/keyring/silent_keyring_gate.hpp"

#ifndef TLX_DEFAULT_BACKEND_URL
#error "TLX_DEFAULT_BACKEND_URL is set by the CMake cache variable of the same name"
#endif

namespace tolvaranix::lib {

inline constexpr std::string_view keyring_service = "app.tolvaranix.runner";
inline constexpr std::string_view credentials_account = "default";
// Base address of the product's cloud backend, a build setting.
inline constexpr std::string_view default_backend_url = TLX_DEFAULT_BACKEND_URL;

struct StoredCredentials {
    std::string host_id;
    std::string device_secret;
    std::optional<std::string> supabase_url;

    bool operator==(const StoredCredentials&) const = default;
};

// Where the secrets of the host are kept: the credential store and its
// service name, the local application-data folder (credentials.json lives in
// its "Tolvaranix" folder) and the effective data folder (cloud-keys.json).
// The folders are asked for on every call, so a moved data folder is seen at
// once. The product's places come from product_secret_storage(); tests build
// their own over an in-memory store and a temp folder.
struct SecretStorage {
    platform::CredentialStore* store = nullptr;
    std::string service{keyring_service};
    // None when the local application-data folder cannot be found.
    std::function<std::optional<std::filesystem::path>()> local_app_data;
    std::function<std::filesystem::path()> data_dir;
    // Reads of the store go through it when set: a silent keyring is waited
    // for once, not on every read (see SilentKeyringGate).
    std::shared_ptr<platform::SilentKeyringGate> silence;
};

// The store's entry, through the storage's gate when it has one.
platform::CredentialResult<std::string> read_secret_entry(const SecretStorage& storage, std::string_view account);

// The desktop's credential store, the user's data home and the data folder of
// settings.json.
const SecretStorage& product_secret_storage();

// Deletes one entry of the storage's service. No such entry is a success; a
// store that could not delete it (locked, no session bus, no answer) fails
// with "Suppression dans le trousseau impossible : " and the store's text.
Status remove_secret_entry(const SecretStorage& storage, std::string_view account);

// None when the host is not paired: the store has no entry (or there is no
// store on this desktop), and there is no credentials.json. A store locked
// or silent for now, with no credentials.json, fails with
// "Trousseau inaccessible : " and the store's text, its kind the store's
// state (locked, timed_out): the pairing may be in there.
Result<std::optional<StoredCredentials>> load_credentials(const SecretStorage& storage);
Result<std::optional<StoredCredentials>> load_credentials();

Status store_credentials(const SecretStorage& storage, const StoredCredentials& credentials);

// The error kind of a store's failure: locked, timed_out for no answer in
// time, unreachable for a store that cannot be used; general for not_found.
ErrorKind credential_error_kind(const platform::CredentialError& error);

// Whether a failure of load_credentials is the keyring's state (locked or
// silent for now), which passes: the pairing is read again later.
bool keyring_failed(const Error& error);

// Deletes the entry and credentials.json. No entry is a success; an entry the
// store could not delete fails (see remove_secret_entry) once the file is gone.
Status delete_credentials(const SecretStorage& storage);

// The local application-data folder joined with "Tolvaranix" then
// "credentials.json"; fails when that folder cannot be found.
Result<std::filesystem::path> credentials_path(const SecretStorage& storage);

// Compact JSON: "host_id", "device_secret", "supabase_url" (null when absent).
std::string credentials_to_json(const StoredCredentials& credentials);
// The reverse; error texts never quote a value of the record.
Result<StoredCredentials> credentials_from_json(std::string_view text);

// The record's address when it has a non-empty one, else SUPABASE_URL, else
// VITE_SUPABASE_URL (each when set and valid UTF-8, even empty), else the
// built-in default; every trailing "/" removed.
std::string resolve_backend_url(const StoredCredentials& credentials);

// The check in front of every request that carries the device secret or the
// relay token: https and wss go anywhere, http and ws only to this machine
// (127.0.0.0/8, ::1, localhost). The error text does not quote the address,
// which may hold a token.
Status require_secure_backend_url(std::string_view url);

// Masks the values that the JSON reader's texts quote ("string \"…\"",
// "integer `…`"…), which may be secrets; names of fields stay.
std::string scrub_json_error(std::string text);

}  // namespace tolvaranix::lib
