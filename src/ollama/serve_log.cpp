/*
 * Opens, bounds and reads back the log file that a launched server appends to. Opening trims the
 * file first and then records its size, so a later tail read can start there and skip what earlier
 * launches wrote. The tail read takes one bounded window from the file's end and passes the raw
 * bytes on to be cleaned, with a flag telling whether older bytes of the same launch were left
 * out. Nothing is kept between calls: the caller carries the path and the start offset.
 */
#include "ollama/serve_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "lib/data_dir.hpp"

namespace tolvaranix::ollama {
namespace fs = std::filesystem;

namespace {

// Enough raw bytes for kServeTailBytes of text and the line it starts in.
constexpr std::size_t kTailWindowBytes = 4 * kServeTailBytes;

// `size` bytes at `offset`, fewer at the file's end; empty on a read error.
std::string read_at(int fd, std::uintmax_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

fs::path serve_log_path(const fs::path& data_dir) { return data_dir / "activity" / "ollama-serve.log"; }

Result<ServeLog> open_serve_log(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("Journal d'Ollama {} : {}", lib::path_text(path.parent_path()), base::errno_text(ec)));
    // Must precede the size taken below: a start measured before the emptying would lie past the
    // new end.
    keep_serve_log_bounded(path);
    ServeLog log;
    log.path = path;
    log.fd = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (log.fd.get() < 0) return fail(fmt::format("Journal d'Ollama {} : {}", lib::path_text(path), base::errno_text()));
    struct stat st{};
    if (::fstat(log.fd.get(), &st) == 0) log.start = static_cast<std::uintmax_t>(st.st_size);
    return log;
}

void keep_serve_log_bounded(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A missing file, as before the first launch, ends here through `ec`.
    if (ec || size <= kServeLogLimitBytes) return;
    {
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return;
        // The subtraction cannot wrap, since the size is past the larger limit: a 9 MiB file is
        // read from offset 8 MiB.
        std::string kept = read_at(fd.get(), size - kServeLogKeptBytes, kServeLogKeptBytes);
        // From the first whole line.
        if (const auto nl = kept.find('\n'); nl != std::string::npos) kept.erase(0, nl + 1);
        fs::path previous = path;
        previous += ".1";
        (void)base::write_file_atomic(previous, kept);
    }
    // Truncated rather than renamed: a running server's descriptor stays on this same file, and
    // would follow a renamed one.
    fs::resize_file(path, 0, ec);
}

std::string read_serve_tail(const fs::path& path, std::uintmax_t start) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return {};
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    // Emptied since the launch: what is there now is all its own.
    const std::uintmax_t from = start <= size ? start : 0;
    const std::uintmax_t written = size - from;
    // With start 1000 and size 11000, written is 10000 and the window 8192: reading begins at
    // offset 2808 and the text counts as cut.
    const std::size_t window = static_cast<std::size_t>(std::min<std::uintmax_t>(written, kTailWindowBytes));
    return serve_tail_text(read_at(fd.get(), size - window, window), written > window);
}

std::string serve_tail_text(std::string_view raw, bool cut_before) {
    std::string clean;
    clean.reserve(raw.size());
    // Cleaned before the bound is applied, because a bad byte grows to the three bytes of U+FFFD.
    for (char32_t c : base::decode_utf8(raw)) base::append_utf8(clean, c);
    std::string_view text = clean;
    bool cut = cut_before;
    if (text.size() > kServeTailBytes) {
        std::size_t from = text.size() - kServeTailBytes;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        text.remove_prefix(from);
        cut = true;
    }
    // Trimmed before the newline search, so that the final newline of a lone cut line is not taken
    // for the start of a next one, which would leave nothing.
    text = base::trim_ws(text);
    if (cut)
        if (const auto nl = text.find('\n'); nl != std::string_view::npos) text = base::trim_ws(text.substr(nl + 1));
    return std::string(text);
}

}  // namespace tolvaranix::ollama
