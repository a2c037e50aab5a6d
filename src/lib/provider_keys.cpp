#include "lib/provider_keys.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/fs.hpp"
#include "base/json/record.hpp"
#include "base/unicode.hpp"
#include "lib/data_dir.hpp"

namespace tolvaranix::lib {
namespace fs = std::filesystem;

namespace {

constexpr std::array<CloudProviderKind, 2> all_kinds = {CloudProviderKind::openai, CloudProviderKind::anthropic};

fs::path cloud_keys_path(const SecretStorage& storage) { return storage.data_dir() / "cloud-keys.json"; }

bool usable(std::string_view key) { return !base::trim_ws(key).empty(); }

// The file's key for `kind` when it is a non-blank text, as written there.
std::optional<std::string> key_in_file(const nlohmann::json& object, CloudProviderKind kind) {
    auto it = object.find(std::string(cloud_provider_id(kind)));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (!usable(text)) return std::nullopt;
    return text;
}

// What the entry holds when it is usable; none when it is blank or missing,
// and when the store cannot answer.
std::optional<std::string> usable_entry(const SecretStorage& storage, CloudProviderKind kind) {
    auto secret = read_secret_entry(storage, cloud_provider_account(kind));
    if (!secret || !usable(*secret)) return std::nullopt;
    return std::move(*secret);
}

platform::CredentialResult<void> set_entry(const SecretStorage& storage, CloudProviderKind kind,
                                           std::string_view key) {
    return storage.store->set(storage.service, cloud_provider_account(kind), base::trim_ws(key));
}

// Moves every usable key of the legacy file into an entry that has none, then
// deletes the file. Any failure leaves the file as it was, to be tried again.
void move_file_into_store(const SecretStorage& storage, const nlohmann::json& object, const fs::path& path) {
    for (auto kind : all_kinds) {
        auto key = key_in_file(object, kind);
        if (!key) continue;
        auto secret = read_secret_entry(storage, cloud_provider_account(kind));
        if (secret && usable(*secret)) continue;
        if (!secret && !secret.error().not_found()) return;
        if (!set_entry(storage, kind, *key)) return;
    }
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::string_view cloud_provider_id(CloudProviderKind kind) {
    switch (kind) {
    case CloudProviderKind::openai: return "openai";
    case CloudProviderKind::anthropic: return "anthropic";
    }
    return "openai";
}

std::optional<CloudProviderKind> cloud_provider_from_id(std::string_view id) {
    for (auto kind : all_kinds)
        if (cloud_provider_id(kind) == id) return kind;
    return std::nullopt;
}

std::string cloud_provider_account(CloudProviderKind kind) {
    return "cloud:" + std::string(cloud_provider_id(kind));
}

Result<nlohmann::json> read_cloud_keys_file(const SecretStorage& storage) {
    const fs::path path = cloud_keys_path(storage);
    if (!base::file_exists(path)) return nlohmann::json::object();
    auto text = base::read_file(path);
    if (!text) return fail(text.error());
    if (!base::is_valid_utf8(*text))
        return fail(fmt::format("Le fichier {} n'est pas du texte UTF-8 valide", path_text(path)));
    auto members = json::read_record<std::map<std::string, nlohmann::json>>(*text);
    if (!members) return fail(scrub_json_error(std::move(members.error())));
    nlohmann::json object = nlohmann::json::object();
    for (auto& [name, value] : *members) object[name] = std::move(value);
    return object;
}

Result<std::optional<std::string>> get_cloud_provider_key(const SecretStorage& storage, CloudProviderKind kind) {
    bool store_works = false;
    auto secret = read_secret_entry(storage, cloud_provider_account(kind));
    if (secret) {
        if (usable(*secret)) return std::optional<std::string>(std::move(*secret));
        store_works = true;
    } else if (secret.error().not_found()) {
        store_works = true;
    } else {
        fmt::print(stderr, "Keyring cloud indisponible, repli fichier: {}\n", secret.error().message);
    }

    auto object = read_cloud_keys_file(storage);
    if (!object) return fail(object.error());
    auto key = key_in_file(*object, kind);
    if (key && store_works) move_file_into_store(storage, *object, cloud_keys_path(storage));
    return key;
}

Result<std::optional<std::string>> get_cloud_provider_key(CloudProviderKind kind) {
    return get_cloud_provider_key(product_secret_storage(), kind);
}

Status store_cloud_provider_key(const SecretStorage& storage, CloudProviderKind kind, std::string_view key) {
    if (!usable(key)) return fail("La clé API ne peut pas être vide");
    auto stored = set_entry(storage, kind, key);
    if (!stored) return fail(stored.error().message);
    return {};
}

namespace {

// The file step of a removal: the legacy file goes when it concerns this
// provider, after the other provider's key in it is saved into the store.
Status remove_from_keys_file(const SecretStorage& storage, CloudProviderKind kind) {
    const fs::path path = cloud_keys_path(storage);
    if (!base::file_exists(path)) return {};
    auto read = read_cloud_keys_file(storage);
    const bool unreadable = !read;
    nlohmann::json object = read ? std::move(*read) : nlohmann::json::object();

    const bool concerns_us = object.contains(std::string(cloud_provider_id(kind)));
    if (!concerns_us && !unreadable && !object.empty()) return {};  // only other providers' keys: keep it

    // The file goes; the other provider's key in it must not go with it.
    const auto other = kind == CloudProviderKind::openai ? CloudProviderKind::anthropic : CloudProviderKind::openai;
    if (auto key = key_in_file(object, other); key && !usable_entry(storage, other)) {
        auto stored = set_entry(storage, other, *key);
        if (!stored) return fail(stored.error().message);
    }
    std::error_code ec;
    if (!fs::remove(path, ec) && ec)
        return fail(fmt::format("Impossible de supprimer {} : {}", path_text(path), base::errno_text(ec)));
    return {};
}

}  // namespace

Status remove_cloud_provider_key(const SecretStorage& storage, CloudProviderKind kind) {
    // A key the keyring could not delete comes back once it answers again:
    // a failure, told once the file step is done.
    const Status entry = remove_secret_entry(storage, cloud_provider_account(kind));
    if (auto file = remove_from_keys_file(storage, kind); !file) return file;
    return entry;
}

}  // namespace tolvaranix::lib
