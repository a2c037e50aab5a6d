/*
 * Reads, writes and deletes the pairing record, and checks the backend address its secret would go
 * to. load_credentials asks the credential store first and falls back to credentials.json; both
 * texts go through credentials_from_json, which scrubs the reader's errors. credential_error_kind
 * turns store failures into ErrorKind values, and keyring_failed reads those back to tell a
 * passing state from a lasting one. resolve_backend_url picks an address without judging it, so
 * require_secure_backend_url has to run on the result before a secret is sent there.
 */
#include "lib/credentials.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/json/record.hpp"
#include "lib/data_dir.hpp"
#include "lib/settings_store.hpp"
#include "platform/keyring/credential_store.hpp"

namespace tolvaranix::lib {
namespace fs = std::filesystem;

// These strings are the keys of records already kept in the store or in credentials.json; changing
// one breaks the match with them.
static auto json_record(json::Tag<StoredCredentials>) {
    return json::record<StoredCredentials>("StoredCredentials",
                                           json::field("host_id", &StoredCredentials::host_id),
                                           json::field("device_secret", &StoredCredentials::device_secret),
                                           json::field("supabase_url", &StoredCredentials::supabase_url));
}

namespace {

constexpr const char* no_local_app_data = "Impossible de résoudre le dossier de données local";

// A value that is not UTF-8 counts as unset, so resolve_backend_url goes on to its next source; a
// set but empty one comes back as an empty string.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text = value;
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A letter first, then letters, digits, "+", "-" or ".". This is the form alone: "ftp" passes here
// and is refused later by require_secure_backend_url.
bool is_scheme(std::string_view s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s.front())) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// True for an empty text too, so a host followed by a bare ":" passes the port check.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_loopback_host(std::string_view host, bool bracketed) {
    std::string text(host);
    if (bracketed) {
        in6_addr a6{};
        if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    if (ascii_lower(host) == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
}

Result<StoredCredentials> read_credentials_file(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) return fail(text.error());
    if (!base::is_valid_utf8(*text))
        return fail(fmt::format("Le fichier {} n'est pas du texte UTF-8 valide", path_text(path)));
    return credentials_from_json(*text);
}

}  // namespace

// Built once, on first use, so all product calls share one gate and what it remembers of a silent
// keyring. The folders are held as functions rather than values, which keeps them current.
const SecretStorage& product_secret_storage() {
    static const SecretStorage storage{
        &platform::default_credential_store(),
        std::string(keyring_service),
        [] { return local_app_data_dir(); },
        [] { return resolve_data_dir(); },
        std::make_shared<platform::SilentKeyringGate>(),
    };
    return storage;
}

// Reads alone take the gate; set and remove calls in this code go straight to the store.
platform::CredentialResult<std::string> read_secret_entry(const SecretStorage& storage, std::string_view account) {
    if (storage.silence) return storage.silence->get(*storage.store, storage.service, account);
    return storage.store->get(storage.service, account);
}

Result<fs::path> credentials_path(const SecretStorage& storage) {
    // An unset function counts the same as a folder that cannot be found.
    auto base = storage.local_app_data ? storage.local_app_data() : std::nullopt;
    if (!base) return fail(no_local_app_data);
    return *base / "Tolvaranix" / "credentials.json";
}

std::string credentials_to_json(const StoredCredentials& credentials) { return json::write_record(credentials); }

Result<StoredCredentials> credentials_from_json(std::string_view text) {
    auto record = json::read_record<StoredCredentials>(text);
    if (!record) return fail(scrub_json_error(std::move(record.error())));
    return record;
}

// not_found leaves the switch and becomes general, as it is an answer rather than a state of the
// store.
ErrorKind credential_error_kind(const platform::CredentialError& error) {
    switch (error.kind) {
    case platform::CredentialFailure::locked: return ErrorKind::locked;
    case platform::CredentialFailure::no_answer: return ErrorKind::timed_out;
    case platform::CredentialFailure::unavailable: return ErrorKind::unreachable;
    case platform::CredentialFailure::not_found: break;
    }
    return ErrorKind::general;
}

// unreachable is left out on purpose of the rule in load_credentials: a keyring that is
// unavailable counts as holding nothing, so it gives no failure to wait out.
bool keyring_failed(const Error& error) {
    return error.is(ErrorKind::locked) || error.is(ErrorKind::timed_out);
}

Result<std::optional<StoredCredentials>> load_credentials(const SecretStorage& storage) {
    // Becomes true only when the store answered that it has no entry. A store that failed in
    // another way is not offered the record from the file further down.
    bool store_works = false;
    auto secret = read_secret_entry(storage, credentials_account);
    if (secret) {
        auto record = credentials_from_json(*secret);
        // An entry that cannot be parsed is an error in itself; credentials.json is not tried, so
        // an older copy does not quietly take its place.
        if (!record) return fail(record.error());
        return std::optional<StoredCredentials>(std::move(*record));
    }
    if (secret.error().not_found()) {
        store_works = true;
    } else {
        fmt::print(stderr, "Keyring indisponible, repli fichier: {}\n", secret.error().message);
    }

    // The file is looked for whatever the store's failure was. With a locked keyring and a
    // credentials.json present, the file's record is returned and the lock is told on stderr
    // alone.
    auto path = credentials_path(storage);
    if (!path) return fail(path.error());
    if (!base::file_exists(*path)) {
        // A keyring locked or silent for now may well hold the pairing: that
        // is no answer, never "not paired". One this desktop does not offer
        // (no session bus, no secret service) holds nothing.
        if (secret.error().locked() || secret.error().no_answer())
            return fail(credential_error_kind(secret.error()),
                        fmt::format("Trousseau inaccessible : {}", secret.error().message));
        return std::optional<StoredCredentials>();
    }
    auto record = read_credentials_file(*path);
    if (!record) return fail(record.error());

    // A plaintext copy left by an older version moves into the store as soon
    // as the store can take it; if that fails, the file stays for next time.
    if (store_works && storage.store->set(storage.service, credentials_account, credentials_to_json(*record))) {
        // Reached only after set succeeded, so the record is never without a home. A removal that
        // fails is ignored: the next load finds the store's entry first and does not need the
        // file.
        std::error_code ec;
        fs::remove(*path, ec);
    }
    return std::optional<StoredCredentials>(std::move(*record));
}

Result<std::optional<StoredCredentials>> load_credentials() { return load_credentials(product_secret_storage()); }

// The store is written before the file is touched. If that write fails, the caller gets the
// store's kind and text, an existing credentials.json stays as it was, and the secret is not
// written to disk instead.
Status store_credentials(const SecretStorage& storage, const StoredCredentials& credentials) {
    auto stored = storage.store->set(storage.service, credentials_account, credentials_to_json(credentials));
    if (!stored) return fail(credential_error_kind(stored.error()), stored.error().message);
    if (auto path = credentials_path(storage)) {
        std::error_code ec;
        fs::remove(*path, ec);  // the store holds the record now; a stale copy must not linger
    }
    return {};
}

Status remove_secret_entry(const SecretStorage& storage, std::string_view account) {
    auto removed = storage.store->remove(storage.service, account);
    if (removed || removed.error().not_found()) return {};
    return fail(fmt::format("Suppression dans le trousseau impossible : {}", removed.error().message));
}

Status delete_credentials(const SecretStorage& storage) {
    // An entry the keyring could not delete comes back once it answers again:
    // that is a failure, told after the file is gone too.
    const Status entry = remove_secret_entry(storage, credentials_account);

    auto path = credentials_path(storage);
    if (!path) return fail(no_local_app_data);
    if (base::file_exists(*path)) {
        std::error_code ec;
        // remove gives false with no error code when the file is already gone, for instance
        // deleted since the check above; only a real error code is a failure.
        if (!fs::remove(*path, ec) && ec)
            return fail(fmt::format("Impossible de supprimer {} : {}", path_text(*path), base::errno_text(ec)));
    }
    return entry;
}

std::string resolve_backend_url(const StoredCredentials& credentials) {
    std::string chosen;
    if (credentials.supabase_url && !credentials.supabase_url->empty()) {
        chosen = *credentials.supabase_url;
    } else if (auto env = unicode_env("SUPABASE_URL")) {
        chosen = std::move(*env);
    } else if (auto vite = unicode_env("VITE_SUPABASE_URL")) {
        chosen = std::move(*vite);
    } else {
        chosen = std::string(default_backend_url);
    }
    while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
    return chosen;
}

// Takes the address apart by hand: scheme, authority, host, port. Each step refuses what it cannot
// read in one way only, and the loopback question comes last, on the exact host found.
Status require_secure_backend_url(std::string_view url) {
    constexpr const char* invalid = "Adresse du backend invalide : une adresse https:// ou wss:// est attendue";
    constexpr const char* insecure =
        "Adresse du backend refusée : http et ws ne sont admis que vers cette machine "
        "(localhost, 127.0.0.0/8, ::1) ; utilisez https ou wss";

    // Spaces, controls and backslashes are read differently by different URL
    // parsers; an address that needs them is not one we send secrets to.
    for (char c : url) {
        // Without the cast, bytes of non-ASCII characters would be negative where char is signed
        // and would be caught by the comparison with 0x20.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '\\') return fail(invalid);
    }
    auto colon = url.find(':');
    if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return fail(invalid);
    std::string scheme = ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return fail(invalid);
    rest.remove_prefix(2);
    // Cut at the first "/", "?" or "#", so an "@" or ":" in the path or query plays no part in
    // finding the host.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

    const bool secure = scheme == "https" || scheme == "wss";
    const bool plain = scheme == "http" || scheme == "ws";
    if (!secure && !plain) return fail(invalid);

    // Parsers disagree on which "@" ends the user part: allow only one.
    auto at = authority.find('@');
    if (at != std::string_view::npos && authority.find('@', at + 1) != std::string_view::npos) return fail(invalid);
    // The host is what follows the "@": "localhost@other" is judged as "other", not as this
    // machine.
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

    std::string_view host, port;
    bool bracketed = false;
    // An IPv6 host holds colons itself, so the brackets must be handled before searching for the
    // port: "[::1]:8080" gives host "::1" and port ":8080".
    if (host_port.starts_with('[')) {
        auto close = host_port.find(']');
        if (close == std::string_view::npos) return fail(invalid);
        host = host_port.substr(1, close - 1);
        port = host_port.substr(close + 1);
        bracketed = true;
    } else {
        auto port_colon = host_port.find(':');
        host = host_port.substr(0, port_colon);
        port = port_colon == std::string_view::npos ? std::string_view() : host_port.substr(port_colon);
    }
    if (host.empty()) return fail(invalid);
    // port still has its leading ":", which exposes stray text: "[::1]x" leaves "x", and "a:80:90"
    // leaves ":80:90", whose second colon is not a digit.
    if (!port.empty() && (port.front() != ':' || !all_digits(port.substr(1)))) return fail(invalid);

    // Placed after the checks of form, so a malformed https or wss address is refused as well.
    if (secure) return {};
    if (is_loopback_host(host, bracketed)) return {};
    return fail(insecure);
}

// One pass from left to right: at each position it either replaces a whole quoted value or copies
// one character. "integer `42`, expected string" becomes "integer `***`, expected string".
std::string scrub_json_error(std::string text) {
    // The reader names an unexpected value as `string "…"` (with escapes) or
    // as `integer `…``, `floating point `…`` and the like.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 8, "string \"") == 0) {
            out += "string \"***\"";
            // A backslash is skipped with the character after it, so an escaped quote inside the
            // value does not end the mask early and let the rest through. If the closing quote is
            // missing, the rest of the text is dropped.
            std::size_t j = i + 8;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            continue;
        }
        bool masked = false;
        for (std::string_view prefix : {"integer `", "floating point `", "character `"}) {
            if (text.compare(i, prefix.size(), prefix) == 0) {
                std::size_t end = text.find('`', i + prefix.size());
                if (end == std::string::npos) break;
                out += prefix;
                out += "***`";
                i = end + 1;
                // The break leaves the inner loop alone; this flag tells the outer one that i has
                // already moved past the value.
                masked = true;
                break;
            }
        }
        if (masked) continue;
        out += text[i++];
    }
    return out;
}

}  // namespace tolvaranix::lib
