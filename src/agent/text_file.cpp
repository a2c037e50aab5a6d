#include "agent/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::agent {

Result<std::string> read_text_file(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(
            fmt::format("Impossible d'ouvrir {} : {}", path_text(path), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(
            fmt::format("Impossible de lire {} : {}", path_text(path), std::strerror(errno)));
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
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(
                fmt::format("Impossible de lire {} : {}", path_text(path), std::strerror(errno)));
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

Status replace_text_file(const std::filesystem::path& target, std::string_view text) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        return fail(
            fmt::format("Écriture impossible : {} : {}", path_text(target), std::strerror(errno)));
    }
    // The replacement goes through the folder, so the file's own write
    // permission is checked here as an in-place write would.
    if (::access(target.c_str(), W_OK) != 0) {
        return fail(
            fmt::format("Écriture impossible : {} : {}", path_text(target), std::strerror(errno)));
    }
    const auto mode = static_cast<std::filesystem::perms>(st.st_mode & 07777);
    if (auto written = base::write_file_atomic(target, text, mode); !written) {
        return fail(fmt::format("Écriture impossible : {}", written.error()));
    }
    return {};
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
