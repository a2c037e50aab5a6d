#include "base/unique_fd.hpp"
#include "base/fs.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvaranix::base {

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(fmt::format("Impossible d'ouvrir {} : {}", path.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(fmt::format("Impossible de lire {} : {}", path.string(), errno_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(fmt::format("Impossible de lire {} : c'est un dossier", path.string()));
    }
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("Impossible de lire {} : {}", path.string(), errno_text(errno)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         std::filesystem::perms mode) {
    return detail::write_file_atomic(path, data, mode, ::fsync);
}

Status detail::write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                 std::filesystem::perms mode, SyncFd sync) {
    if (path.filename().empty()) {
        return fail(fmt::format("Chemin de fichier invalide : {}", path.string()));
    }
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // Hidden, in the same folder so the rename stays on one file system.
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(fmt::format("Impossible de créer un fichier temporaire dans {} : {}",
                                dir.string(), errno_text(errno)));
    }
    const auto failed = [&](std::string_view what, int err) {
        ::unlink(tmpl.c_str());
        return fail(fmt::format("Impossible d'écrire {} ({}) : {}", path.string(), what,
                                errno_text(err)));
    };
    const auto mode_bits = static_cast<mode_t>(static_cast<unsigned>(mode) & 07777);
    if (::fchmod(fd.get(), mode_bits) != 0) return failed("droits", errno);
    if (!write_all(fd.get(), data.data(), data.size())) return failed("écriture", errno);
    if (sync(fd.get()) != 0) return failed("synchronisation", errno);
    if (fd.close_now() != 0) return failed("fermeture", errno);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return failed("renommage", errno);

    // The rename is durable only once the folder entry is on disk too. The
    // new file is in place already, so a folder that cannot be synced is only
    // a warning: a caller told "failed" might retry a change that was saved.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || (sync(dfd.get()) != 0 && errno != EINVAL)) {
        fmt::print(stderr, "Fichier {} écrit, mais synchronisation du dossier impossible : {}\n",
                   path.string(), errno_text(errno));
    }
    return {};
}

}  // namespace tolvaranix::base
