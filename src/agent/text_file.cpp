#include "agent/text_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::agent {

Result<std::string> read_text_fd(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(
            fmt::format("Impossible de lire {} : {}", path_text(path), base::errno_text()));
    }
    if (!S_ISREG(st.st_mode))
        return fail(fmt::format("Impossible de lire {} : pas un fichier", path_text(path)));
    const auto too_large = [&] {
        return fail(fmt::format("Fichier trop volumineux (plus de {} Mio) : {}",
                                max_text_file_bytes >> 20, path_text(path)));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_text_file_bytes) return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(
                fmt::format("Impossible de lire {} : {}", path_text(path), base::errno_text()));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_text_file_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (!base::is_valid_utf8(out)) {
        return fail(
            fmt::format("Le fichier {} ne contient pas du texte UTF-8 valide", path_text(path)));
    }
    return out;
}

Status replace_text_file_at(int folder, const std::string& name, const std::filesystem::path& shown,
                            std::string_view text) {
    const auto refused = [&](int err) {
        return fail(fmt::format("Écriture impossible : {} : {}", path_text(shown), base::errno_text(err)));
    };
    // The replacement goes through the folder, so the file's own write
    // permission is checked here, by the kernel, as an in-place write would.
    base::UniqueFd target(
        ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (target.get() < 0) return refused(errno);
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return refused(errno);
    if (!S_ISREG(st.st_mode)) return refused(EINVAL);
    target = base::UniqueFd();

    std::string temp;
    base::UniqueFd fd;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        std::uint64_t salt = 0;
        if (::getrandom(&salt, sizeof salt, 0) != sizeof salt) salt ^= static_cast<std::uint64_t>(::getpid()) << 20 | static_cast<std::uint64_t>(attempt);
        temp = fmt::format(".{}.tmp-{:016x}", name, salt);
        fd = base::UniqueFd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) {
        return fail(fmt::format("Écriture impossible : fichier temporaire impossible à créer près de {} : {}",
                                path_text(shown), base::errno_text()));
    }
    const auto failed = [&](std::string_view what, int err) {
        ::unlinkat(folder, temp.c_str(), 0);
        return fail(fmt::format("Écriture impossible : {} ({}) : {}", path_text(shown), what, base::errno_text(err)));
    };
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return failed("droits", errno);
    if (!base::write_all(fd.get(), text.data(), text.size())) return failed("écriture", errno);
    if (::fsync(fd.get()) != 0) return failed("synchronisation", errno);
    if (fd.close_now() != 0) return failed("fermeture", errno);
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return failed("renommage", errno);
    // The rename is durable once the folder entry is on disk; the new text is
    // in place already, so a folder that cannot be synced is not a failure.
    base::UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

std::string unquote_git_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
    name = name.substr(1, name.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\' || i + 1 == name.size()) {
            out += name[i];
            continue;
        }
        const char c = name[++i];
        if (c >= '0' && c <= '7') {
            int value = 0, digits = 0;
            while (digits < 3 && i < name.size() && name[i] >= '0' && name[i] <= '7') {
                value = value * 8 + (name[i++] - '0');
                ++digits;
            }
            --i;
            out += static_cast<char>(value);
            continue;
        }
        switch (c) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            default: out += c;
        }
    }
    return out;
}

std::mutex& file_rewrite_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (base::is_valid_utf8(raw)) return raw;
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto d = base::decode_utf8_at(raw, i);
        base::append_utf8(out, d.scalar);
        i += d.length;
    }
    return out;
}

}  // namespace tolvaranix::agent
