#include "base/unique_fd.hpp"
#include "platform/seal/keyring_seal_key.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <fmt/format.h>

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

std::string errno_text(int err) { return std::strerror(err); }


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

Result<std::optional<SealKey>> KeyringSealKeyProvider::find_key(std::string& keyring_trouble) {
    if (options_.keyring) {
        auto secret = options_.keyring->get(options_.service, options_.account);
        if (secret) {
            auto key = key_from_hex(*secret);
            sodium_memzero(secret->data(), secret->size());
            if (!key) return fail("la clé de scellement du trousseau est illisible");
            return key;
        }
        if (!secret.error().not_found()) keyring_trouble = secret.error().message;
    } else {
        keyring_trouble = "aucun trousseau";
    }
    return read_seal_key_file(options_.key_file);
}

Result<SealKey> KeyringSealKeyProvider::create_key(const std::string& keyring_trouble) {
    SealKey fresh = SealKey::generate();
    if (options_.keyring && keyring_trouble.empty()) {
        std::string hex = key_to_hex(fresh);
        auto stored = options_.keyring->set(options_.service, options_.account, hex);
        sodium_memzero(hex.data(), hex.size());
        if (stored) return fresh;
        fmt::print(stderr, "Trousseau indisponible ({}) : clé de scellement gardée dans {}\n",
                   stored.error().message, options_.key_file.string());
    }
    return create_seal_key_file(options_.key_file, fresh);
}

Result<SealKey> KeyringSealKeyProvider::seal_key(KeyUse use) {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    std::string keyring_trouble;
    auto found = find_key(keyring_trouble);
    if (!found) return fail(found.error());
    if (*found) {
        cached_ = **found;
        return *cached_;
    }
    if (use == KeyUse::open_existing) {
        std::string text = fmt::format("clé de scellement introuvable (ni dans le trousseau ni dans {})",
                                       options_.key_file.string());
        if (!keyring_trouble.empty()) text += fmt::format(" ; trousseau : {}", keyring_trouble);
        return fail(text);
    }
    auto creation = lock_key_creation(options_.key_file);
    if (!creation) return fail(creation.error());
    // Another process may have made the key while we waited for the lock.
    keyring_trouble.clear();
    found = find_key(keyring_trouble);
    if (!found) return fail(found.error());
    if (!*found) {
        auto made = create_key(keyring_trouble);
        if (!made) return fail(made.error());
        // The key is the one a later lookup finds, not the one we meant to store.
        std::string ignored;
        found = find_key(ignored);
        if (!found) return fail(found.error());
        if (!*found) return fail("la clé de scellement créée est introuvable à la relecture");
    }
    cached_ = **found;
    return *cached_;
}

}  // namespace tolvaranix::platform
