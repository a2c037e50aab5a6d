#include "agent/text_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <time.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

namespace {

// When this program started: a temp file of ours older than that was left by
// a host that died while writing, never by a write still going on.
const struct timespec program_start = [] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

bool older_than_start(const struct timespec& t) {
    return t.tv_sec < program_start.tv_sec ||
           (t.tv_sec == program_start.tv_sec && t.tv_nsec < program_start.tv_nsec);
}

ErrorKind write_error_kind(int err) {
    return err == ENOSPC || err == EDQUOT ? ErrorKind::disk_full : ErrorKind::general;
}

std::unexpected<Error> write_refused(const std::filesystem::path& shown, int err) {
    return fail(write_error_kind(err),
                fmt::format("Écriture impossible : {} : {}", path_text(shown), base::errno_text(err)));
}

// Our own leftovers only: the exact temp name, a regular file, written before
// this program started. Nothing else in the user's folder is touched.
void remove_stale_temps(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_rewrite_temp_name(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || !older_than_start(st.st_mtim)) continue;
        (void)::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

// An xattr call that answers a size, again with a larger buffer while the
// value grows between the calls.
template <class Call>
std::optional<std::string> read_sized(Call call) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string out(static_cast<std::size_t>(size), '\0');
        const ssize_t got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return out;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

// Copies every extended attribute of `from` to `to`; answers the names that
// the new file could not take (a security label the host may not set…).
std::vector<std::string> copy_xattrs(int from, int to) {
    auto names = read_sized([from](char* buf, std::size_t size) { return ::flistxattr(from, buf, size); });
    if (!names) {
        if (errno == ENOTSUP) return {};
        return {"attributs étendus"};
    }
    std::vector<std::string> lost;
    for (std::size_t at = 0; at < names->size();) {
        const std::string name(names->c_str() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        const auto value = read_sized(
            [from, &name](char* buf, std::size_t size) { return ::fgetxattr(from, name.c_str(), buf, size); });
        if (!value) {
            lost.push_back(name);
            continue;
        }
        if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) == 0) continue;
        // A value the new file was given anyway (its own security label) is kept.
        const auto own = read_sized(
            [to, &name](char* buf, std::size_t size) { return ::fgetxattr(to, name.c_str(), buf, size); });
        if (own != value) lost.push_back(name);
    }
    return lost;
}

bool write_all_at_start(int fd, std::string_view text) {
    return ::lseek(fd, 0, SEEK_SET) == 0 && base::write_all(fd, text.data(), text.size()) &&
           ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
}

// A file with several hard links is one file under several names: a new file
// renamed over one name would leave the others with the old text. It is
// written where it is, after its room is taken (a full disk then changes
// nothing); a write that fails half way puts the old text back.
Result<std::string> rewrite_in_place(int folder, const std::string& name, const std::filesystem::path& shown,
                                     std::string_view text) {
    const auto refused = [&](int err) { return write_refused(shown, err); };
    base::UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return refused(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(errno);
    if (!S_ISREG(st.st_mode)) return refused(EINVAL);
    std::string old;
    old.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(errno);
        if (n == 0) break;
        if (old.size() + static_cast<std::size_t>(n) > max_text_file_bytes) return refused(EFBIG);
        old.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > old.size() &&
        ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
        return refused(errno);
    }
    if (!write_all_at_start(fd.get(), text)) {
        const int err = errno;
        const bool restored = write_all_at_start(fd.get(), old);
        return fail(write_error_kind(err),
                    fmt::format("Écriture impossible : {} : {}{}", path_text(shown), base::errno_text(err),
                                restored ? "" : " ; l'ancien texte n'a pas pu être remis en place"));
    }
    // A write by a user without privilege drops the setuid and setgid bits.
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && (now.st_mode & 07777) != (st.st_mode & 07777) &&
        ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
        return fmt::format("Fichier {} réécrit, sans conserver : droits ({:o}).", path_text(shown),
                           st.st_mode & 07777);
    }
    return std::string();
}

std::string told(std::string note) {
    if (!note.empty()) fmt::print(stderr, "{}\n", note);
    return note;
}

}  // namespace

bool is_rewrite_temp_name(std::string_view name) {
    constexpr std::string_view mark = ".tmp-";
    constexpr std::size_t digits = 16;
    if (name.size() < 1 + 1 + mark.size() + digits || name.front() != '.') return false;
    const std::size_t at = name.size() - digits - mark.size();
    if (name.substr(at, mark.size()) != mark) return false;
    for (const char c : name.substr(at + mark.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<std::string> replace_text_file_at(int folder, const std::string& name, const std::filesystem::path& shown,
                                         std::string_view text) {
    const auto refused = [&](int err) { return write_refused(shown, err); };
    // The replacement goes through the folder, so the file's own write
    // permission is checked here, by the kernel, as an in-place write would.
    base::UniqueFd target(
        ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (target.get() < 0) return refused(errno);
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return refused(errno);
    if (!S_ISREG(st.st_mode)) return refused(EINVAL);
    remove_stale_temps(folder);
    if (st.st_nlink > 1) {
        target = base::UniqueFd();
        auto note = rewrite_in_place(folder, name, shown, text);
        if (!note) return note;
        return told(std::move(*note));
    }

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
        const int err = errno;
        return fail(write_error_kind(err),
                    fmt::format("Écriture impossible : fichier temporaire impossible à créer près de {} : {}",
                                path_text(shown), base::errno_text(err)));
    }
    const auto failed = [&](std::string_view what, int err) {
        ::unlinkat(folder, temp.c_str(), 0);
        return fail(write_error_kind(err), fmt::format("Écriture impossible : {} ({}) : {}", path_text(shown),
                                                       what, base::errno_text(err)));
    };
    // The text first: a write by a user without privilege would drop the
    // setuid bits set before it. Then the owner (which drops file
    // capabilities), the attributes, and the mode last, which also sets an
    // ACL's mask back to the file's own.
    if (!base::write_all(fd.get(), text.data(), text.size())) return failed("écriture", errno);
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid);
    std::vector<std::string> lost;
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return failed("propriétaire", errno);
    if (made.st_uid != st.st_uid) lost.push_back(fmt::format("propriétaire (uid {})", st.st_uid));
    if (made.st_gid != st.st_gid) lost.push_back(fmt::format("groupe (gid {})", st.st_gid));
    for (auto& attribute : copy_xattrs(target.get(), fd.get()))
        lost.push_back(fmt::format("attribut étendu {}", attribute));
    target = base::UniqueFd();
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return failed("droits", errno);
    // The kernel drops a setgid bit of a group the host is not in, silently.
    if (::fstat(fd.get(), &made) == 0 && (made.st_mode & 07777) != (st.st_mode & 07777))
        lost.push_back(fmt::format("droits ({:o})", st.st_mode & 07777));
    if (::fsync(fd.get()) != 0) return failed("synchronisation", errno);
    if (fd.close_now() != 0) return failed("fermeture", errno);
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return failed("renommage", errno);
    // The rename is durable once the folder entry is on disk; the new text is
    // in place already, so a folder that cannot be synced is not a failure.
    base::UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    if (lost.empty()) return std::string();
    std::string list;
    for (const auto& item : lost) list += (list.empty() ? "" : ", ") + item;
    return told(fmt::format("Fichier {} réécrit, sans conserver : {}.", path_text(shown), list));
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
