#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "platform/seal/keyring_seal_key.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>

namespace tolvaranix::platform {
namespace {

using base::UniqueFd;
using base::write_all;

std::string errno_text(int err) { return base::errno_text(err); }


std::optional<SealKey> key_from_hex(std::string_view text) {
    std::array<std::uint8_t, SealKey::size> bytes{};
    std::size_t len = 0;
    const bool ok = text.size() == 2 * SealKey::size &&
                    sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len,
                                   nullptr) == 0 &&
                    len == SealKey::size;
    std::optional<SealKey> key;
    if (ok) key.emplace(std::span<const std::uint8_t, SealKey::size>(bytes));
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

std::string key_to_hex(const SealKey& key) {
    std::string hex(2 * SealKey::size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), key.data(), SealKey::size);
    hex.pop_back();
    return hex;
}


// Makes the folder itself private when we create it; parents get the usual mode.
Status ensure_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("impossible de créer le dossier {} : {}", folder.string(), errno_text(errno)));
    }
    return {};
}

// Held while a key is looked up again, made, stored and read back, so that
// two first-run processes of this user never end with two keys.
Result<UniqueFd> lock_key_creation(const std::filesystem::path& key_file) {
    if (auto s = ensure_private_folder(key_file.parent_path()); !s) return fail(s.error());
    const std::filesystem::path path = key_file.string() + ".lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(fmt::format("impossible d'ouvrir {} : {}", path.string(), errno_text(errno)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return fail(fmt::format("impossible de verrouiller {} : {}", path.string(), errno_text(errno)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(fmt::format("{} est verrouillé par un autre processus depuis trop longtemps", path.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fd;
}

}  // namespace

Result<std::filesystem::path> default_seal_key_path() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
        base = std::filesystem::path(pw->pw_dir) / ".config";
    } else {
        return fail("dossier de configuration introuvable (ni XDG_CONFIG_HOME ni HOME)");
    }
    return base / "Tolvaranix" / "seal.key";
}

Result<std::optional<SealKey>> read_seal_key_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<SealKey>{};
        return fail(fmt::format("fichier de clé {} illisible : {}", path.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(fmt::format("fichier de clé {} illisible : {}", path.string(), errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} n'est pas un fichier de clé", path.string()));
    // Checked on the open descriptor, so the mode we judge is the file we read.
    if ((st.st_mode & 077) != 0) {
        return fail(fmt::format("fichier de clé {} refusé : accessible au groupe ou aux autres (droits {:o})",
                                path.string(), st.st_mode & 0777));
    }
    if (st.st_size != static_cast<off_t>(SealKey::size)) {
        return fail(fmt::format("fichier de clé {} invalide ({} octets au lieu de {})", path.string(),
                                st.st_size, SealKey::size));
    }
    std::array<std::uint8_t, SealKey::size> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sodium_memzero(bytes.data(), bytes.size());
            return fail(fmt::format("fichier de clé {} illisible", path.string()));
        }
        got += static_cast<std::size_t>(n);
    }
    std::optional<SealKey> key(std::in_place, std::span<const std::uint8_t, SealKey::size>(bytes));
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

Result<SealKey> create_seal_key_file(const std::filesystem::path& path, const SealKey& key) {
    if (auto s = ensure_private_folder(path.parent_path()); !s) return fail(s.error());
    // Written aside, then linked into place: link() refuses to replace, so a
    // key file is either absent or whole, and a second writer keeps the first key.
    const std::filesystem::path tmp = path.string() + fmt::format(".tmp-{}-{:08x}", ::getpid(), randombytes_random());
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            return fail(fmt::format("impossible de créer {} : {}", tmp.string(), errno_text(errno)));
        }
        if (!write_all(fd.get(), key.data(), SealKey::size) || ::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return fail(fmt::format("impossible d'écrire {} : {}", tmp.string(), errno_text(err)));
        }
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err != EEXIST) {
        return fail(fmt::format("impossible de créer {} : {}", path.string(), errno_text(err)));
    }
    if (UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
        ::fsync(dir.get());
    }
    if (linked == 0) return key;
    auto existing = read_seal_key_file(path);
    if (!existing) return fail(existing.error());
    if (!*existing) return fail(fmt::format("fichier de clé {} disparu pendant sa création", path.string()));
    return **existing;
}

KeyringSealKeyProvider::KeyringSealKeyProvider(KeyringSealKeyOptions options) : options_(std::move(options)) {}

CredentialResult<std::string> KeyringSealKeyProvider::ask_keyring() {
    // A keyring that comes up late or is slowed down by load is waited for:
    // a key made meanwhile would be a second key beside the one it holds.
    // The wait is one per provider, however many times the keyring is asked,
    // and it ends inside answer_wait: a call is made again only while one
    // as long as the last still ends in time. Once it is spent without an
    // answer, every later ask gets that same answer at once, but for one
    // that comes retry_after past the end of the last wait: that one asks
    // the keyring once more.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    if (silence_) {
        if (now() - silence_->ended < options_.retry_after) return std::unexpected(silence_->error);
        auto secret = options_.keyring->get(options_.service, options_.account);
        if (secret || !secret.error().no_answer()) {
            silence_.reset();
            return secret;
        }
        silence_->ended = now();
        return std::unexpected(silence_->error);
    }
    if (!wait_started_) wait_started_ = now();
    const auto deadline = *wait_started_ + options_.answer_wait;
    for (;;) {
        const auto asked = now();
        auto secret = options_.keyring->get(options_.service, options_.account);
        if (secret || !secret.error().no_answer()) return secret;
        const auto answered = now();
        if (answered + (answered - asked) >= deadline) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(answered - *wait_started_);
            silence_ = Silence{CredentialError{CredentialFailure::no_answer,
                                               fmt::format("aucune réponse en {} s",
                                                           std::max<long long>(waited.count(), 1))},
                               answered};
            return std::unexpected(silence_->error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<KeyringSealKeyProvider::Lookup> KeyringSealKeyProvider::look_up() {
    Lookup found;
    if (options_.keyring) {
        auto secret = ask_keyring();
        if (secret) {
            found.keyring = Lookup::Keyring::holds;
            found.keyring_key = key_from_hex(*secret);
            sodium_memzero(secret->data(), secret->size());
            if (!found.keyring_key) found.keyring = Lookup::Keyring::unreadable;
        } else if (secret.error().not_found()) {
            found.keyring = Lookup::Keyring::empty;
        } else {
            found.keyring = Lookup::Keyring::silent;
            found.no_answer = secret.error().no_answer();
            found.locked = secret.error().locked();
            found.trouble = secret.error().message;
        }
    } else {
        found.trouble = "aucun trousseau";
    }
    auto file = read_seal_key_file(options_.key_file);
    if (!file) return fail(file.error());
    found.file_key = std::move(*file);
    return found;
}

// The key a start finds first: the key file's while it exists (it was made
// where the keyring did not answer, and is moved into it once it does),
// else the keyring's.
Result<std::optional<SealKey>> KeyringSealKeyProvider::first_key(const Lookup& found) {
    if (found.file_key) {
        if (found.keyring == Lookup::Keyring::holds && !(*found.keyring_key == *found.file_key)) {
            fmt::print(stderr, "Le trousseau garde une autre clé de scellement que {} : celle du fichier sert\n",
                       options_.key_file.string());
        }
        return found.file_key;
    }
    if (found.keyring == Lookup::Keyring::unreadable) return fail("la clé de scellement du trousseau est illisible");
    return found.keyring_key;
}

bool KeyringSealKeyProvider::needs_change(const Lookup& found) {
    if (!found.file_key) return false;
    // A move half done (the keyring holds the file's key), or one not begun.
    return (found.keyring == Lookup::Keyring::holds && *found.keyring_key == *found.file_key) ||
           found.keyring == Lookup::Keyring::empty;
}

void KeyringSealKeyProvider::remove_key_file() {
    if (::unlink(options_.key_file.c_str()) != 0 && errno != ENOENT) {
        fmt::print(stderr, "Clé de scellement gardée dans {} : suppression impossible ({})\n",
                   options_.key_file.string(), errno_text(errno));
        return;
    }
    if (UniqueFd dir(::open(options_.key_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

// Stores `key` in the keyring and reads it back. The key the keyring holds
// afterwards, none when that is unknown (refused, or no answer even after
// waiting: a write given up at its time-out may still land, so the keyring
// is asked until it answers).
std::optional<SealKey> KeyringSealKeyProvider::store_in_keyring(const SealKey& key) {
    std::string hex = key_to_hex(key);
    auto stored = options_.keyring->set(options_.service, options_.account, hex);
    sodium_memzero(hex.data(), hex.size());
    if (!stored && !stored.error().no_answer()) {
        fmt::print(stderr, "Trousseau indisponible ({}) : clé de scellement gardée dans {}\n",
                   stored.error().message, options_.key_file.string());
        return std::nullopt;
    }
    auto secret = ask_keyring();
    if (!secret) return std::nullopt;
    auto held = key_from_hex(*secret);
    sodium_memzero(secret->data(), secret->size());
    return held;
}

Result<SealKey> KeyringSealKeyProvider::settle(Lookup found, KeyUse use) {
    if (needs_change(found)) {
        if (found.keyring == Lookup::Keyring::empty) {
            // The move: stored, read back, and only then the file deleted.
            auto held = store_in_keyring(*found.file_key);
            if (held && *held == *found.file_key) remove_key_file();
        } else {
            remove_key_file();
        }
        return *found.file_key;
    }
    auto first = first_key(found);
    if (!first) return fail(first.error());
    if (*first) return **first;
    if (use == KeyUse::open_existing) {
        // A keyring that did not answer may well hold the key: that is not a missing key.
        if (found.keyring == Lookup::Keyring::silent && found.no_answer)
            return fail(ErrorKind::timed_out,
                        fmt::format("clé de scellement inaccessible : le trousseau ne répond pas ({}), et {} "
                                    "n'existe pas",
                                    found.trouble, options_.key_file.string()));
        if (found.keyring == Lookup::Keyring::silent && found.locked)
            return fail(ErrorKind::locked, fmt::format("clé de scellement inaccessible : {}", found.trouble));
        if (found.keyring == Lookup::Keyring::silent)
            return fail(ErrorKind::unreachable,
                        fmt::format("clé de scellement inaccessible : trousseau indisponible ({}), et {} n'existe pas",
                                    found.trouble, options_.key_file.string()));
        std::string text = fmt::format("clé de scellement introuvable (ni dans le trousseau ni dans {})",
                                       options_.key_file.string());
        if (!found.trouble.empty()) text += fmt::format(" ; trousseau : {}", found.trouble);
        return fail(text);
    }
    // A locked keyring may hold this user's key: a second one made beside
    // it would never open what the first sealed.
    if (found.keyring == Lookup::Keyring::silent && found.locked)
        return fail(ErrorKind::locked, fmt::format("clé de scellement inaccessible : {}", found.trouble));
    // One new key, and only one: whatever happens to the keyring's write,
    // the file gets this same key, never a second one.
    const SealKey fresh = SealKey::generate();
    if (found.keyring == Lookup::Keyring::empty) {
        if (auto held = store_in_keyring(fresh)) return *held;
    }
    return create_seal_key_file(options_.key_file, fresh);
}

Result<SealKey> KeyringSealKeyProvider::seal_key(KeyUse use) {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    auto found = look_up();
    if (!found) return fail(found.error());
    if (!needs_change(*found)) {
        auto first = first_key(*found);
        if (!first) return fail(first.error());
        if (*first) {
            cached_ = **first;
            return *cached_;
        }
    }
    // A change or a new key, under the lock of this user's processes; what
    // another one did while we waited for it is looked up again.
    auto creation = lock_key_creation(options_.key_file);
    if (!creation) {
        if (use == KeyUse::open_existing && found->file_key) return *found->file_key;
        return fail(creation.error());
    }
    found = look_up();
    if (!found) return fail(found.error());
    auto key = settle(std::move(*found), use);
    if (!key) return fail(key.error());
    cached_ = *key;
    return *cached_;
}

}  // namespace tolvaranix::platform
