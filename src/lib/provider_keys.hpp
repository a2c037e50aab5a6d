// API keys of the cloud chat providers (OpenAI, Anthropic).
//
// One credential-store entry per provider, service "app.tolvaranix.runner",
// account "cloud:" + the provider's id, holding the key trimmed. A
// "cloud-keys.json" left in the data folder by an older version is still read
// when a provider's entry has no usable key; once the store works, what it
// holds is moved into the store and the file is deleted. Nothing writes it.
//
// No lock: each call reads the entry and the file afresh. A key never appears
// in a stderr line or an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/credentials.hpp"

namespace tolvaranix::lib {

enum class CloudProviderKind { openai, anthropic };

// "openai", "anthropic".
std::string_view cloud_provider_id(CloudProviderKind kind);
// The kind of an exact id; none for anything else.
std::optional<CloudProviderKind> cloud_provider_from_id(std::string_view id);
// "cloud:openai", "cloud:anthropic".
std::string cloud_provider_account(CloudProviderKind kind);

// The key, or none when the provider has none anywhere.
Result<std::optional<std::string>> get_cloud_provider_key(const SecretStorage& storage, CloudProviderKind kind);
Result<std::optional<std::string>> get_cloud_provider_key(CloudProviderKind kind);

// Stores the key without its surrounding white space; a blank key fails with
// "La clé API ne peut pas être vide".
Status store_cloud_provider_key(const SecretStorage& storage, CloudProviderKind kind, std::string_view key);

// Removes the entry, and the legacy file when it concerns this provider
// (after saving the other provider's key from it into the store). An entry
// the store could not delete is a failure (see remove_secret_entry), told
// after the file step; no entry at all is a success.
Status remove_cloud_provider_key(const SecretStorage& storage, CloudProviderKind kind);

// The object of the data folder's "cloud-keys.json" (an empty object when the
// file is not there); error texts never quote a value of the file.
Result<nlohmann::json> read_cloud_keys_file(const SecretStorage& storage);

}  // namespace tolvaranix::lib
