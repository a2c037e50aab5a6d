/*
 * Finds marked blocks in assistant messages and stores each as a Markdown file paired with a JSON
 * side file. extract_artifacts drives the work: collect_artifacts parses a message, write_artifact
 * picks a free pair of names, and write_new_file puts each file in place. The side files double as
 * the memory of earlier saves, since written_for_thread rebuilds the set of known artifacts from
 * them and no index is held in memory. For a thread, that read and the writes after it run under
 * one process-wide lock. The keys written by side_file_text and the text built by markdown_of must
 * therefore stay in step with what is read back.
 */
#include "creatives/artifacts.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "base/errno_text.hpp"
#include "base/nlohmann_json.hpp"

#include "base/fs.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "lib/data_dir.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::creatives {
namespace {

namespace fs = std::filesystem;

// Returns the line at `pos` without its newline and sets `next` to the start of the following
// line. A last line without a newline sets `next` to the text's size. `pos` must not exceed that
// size, or substr throws.
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
        next = text.size();
        return text.substr(pos);
    }
    next = nl + 1;
    return text.substr(pos, nl - pos);
}

// Leading white space is allowed but the match is case-sensitive. A "type:" line counts as header
// so that it stays out of the body; its value is not kept.
bool is_header_field(std::string_view line) {
    const std::string_view t = base::trim_ws(line);
    return t.starts_with("title:") || t.starts_with("type:");
}

// Reads a "title:" line into `title`; other header lines leave it.
void read_header_line(std::string_view line, std::string& title) {
    const std::string_view t = base::trim_ws(line);
    if (t.starts_with("title:")) title = std::string(base::trim_ws(t.substr(6)));
}

// Where the body of a block without ":" begins: after the fence line and
// the "title:" / "type:" lines under it, and after the "---" closing them.
// A block with no header field keeps a "---" of its own Markdown.
std::size_t header_end(std::string_view rest, std::string& title) {
    std::size_t pos = 0;
    const std::string_view fence = line_at(rest, 0, pos);
    // The rest of the fence line may itself carry a field, as in "```artifact title: Plan".
    // Whatever else stands there is skipped, as `pos` is already past that line.
    bool fields = is_header_field(fence);
    read_header_line(fence, title);
    while (pos < rest.size()) {
        std::size_t next = 0;
        const std::string_view line = line_at(rest, pos, next);
        // A field line counts only when a newline ends it, so a text cut off in the middle of its
        // header keeps that last line out of the header.
        if (next > rest.size() || rest[next - 1] != '\n' || !is_header_field(line)) break;
        read_header_line(line, title);
        fields = true;
        pos = next;
    }
    if (fields && pos < rest.size()) {
        std::size_t next = 0;
        if (line_at(rest, pos, next) == "---") pos = next;
    }
    return pos;
}

// The stamp is in UTC, so it does not depend on the host's time zone, and names sort by the time
// of saving. Its 15 characters fit the buffer with room to spare.
std::string stamp_of(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::string errno_text(int err) { return base::errno_text(err); }

enum class Placed { written, taken };

// Moves `from` to `to` unless `to` exists. The kernel's no-replace rename
// first; a hard link where the file system lacks it; a plain check where
// it has neither.
Result<Placed> rename_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel checks and moves in one step, so two writers aiming at one name cannot both
    // succeed: the second gets EEXIST.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::written;
    if (errno == EEXIST) return Placed::taken;
    // EINVAL tells that the file system does not support the flag, ENOSYS that the kernel lacks
    // the call. Other errors are real failures and end the attempt.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
    // link() also refuses an existing target, which keeps the no-replace rule. Afterwards the file
    // has two names, and dropping the temporary one completes the move.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return Placed::written;
    }
    if (errno == EEXIST) return Placed::taken;
    if (errno != EPERM && errno != EOPNOTSUPP) return fail(errno_text(errno));
    std::error_code ec;
    if (fs::exists(to, ec)) return Placed::taken;
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
    return Placed::written;
}

// Writes `data` under a temporary name beside `path`, synced, then puts it
// in place only if `path` is free.
Result<Placed> write_new_file(const fs::path& path, std::string_view data) {
    // The temporary file sits in the target's own folder because neither a rename nor a hard link
    // can cross file systems. The UUID keeps concurrent writers of the same target apart.
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + base::new_uuid_v4() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    // Takes the error number by value, since close and unlink may overwrite errno before the text
    // is made.
    const auto abandon = [&](int err) -> Result<Placed> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    };
    std::size_t done = 0;
    // write() may accept only part of the data, so the loop goes on from `done`; a call
    // interrupted by a signal is repeated.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the final name appears; otherwise a crash could leave that
    // name on an empty or partial file.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        // Does not go through `abandon`, which would close the descriptor a second time.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    }
    auto placed = rename_no_replace(tmp, path);
    // In both cases the temporary file is still there; after a successful placement its name is
    // already gone.
    if (!placed || *placed == Placed::taken) ::unlink(tmp.c_str());
    return placed;
}

// This text is both the file's content and half of the key that tells a known artifact. Changing
// the format makes files written earlier stop matching, so the next save of their thread writes
// them again.
std::string markdown_of(const Artifact& a) { return "# " + a.title + "\n\n" + a.body; }

// The (title, Markdown text) of every artifact already written for the
// thread, read back from the side files and the files they name.
std::set<std::pair<std::string, std::string>> written_for_thread(const fs::path& dir, const std::string& thread_id) {
    std::set<std::pair<std::string, std::string>> out;
    std::error_code ec;
    // A folder that cannot be opened ends the loop at once and gives an empty set, so nothing
    // counts as written.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".meta.json") || name.starts_with(".")) continue;
        auto text = base::read_file(it->path());
        if (!text) continue;
        auto meta = json::read_record<nlohmann::json>(*text);
        if (!meta || !meta->is_object()) continue;
        // Null for a missing key and for a value that is no string. A side file saved without a
        // thread holds a null "threadId" and so matches no thread.
        const auto field = [&](const char* key) -> const std::string* {
            const auto f = meta->find(key);
            return f != meta->end() && f->is_string() ? &f->get_ref<const std::string&>() : nullptr;
        };
        const std::string* thread = field("threadId");
        const std::string* title = field("title");
        const std::string* filename = field("filename");
        if (!thread || *thread != thread_id || !title || !filename) continue;
        // Only a plain name of this folder: a side file never leads elsewhere.
        if (filename->empty() || filename->find('/') != std::string::npos || *filename == "." || *filename == "..")
            continue;
        auto body = base::read_file(dir / *filename);
        // The pair enters only when the Markdown file can be read. If that file was deleted or
        // edited, its artifact no longer matches and the next save writes it anew.
        if (body) out.emplace(*title, std::move(*body));
    }
    return out;
}

std::string side_file_text(const std::string& filename, const std::optional<std::string>& thread_id,
                           const std::string& title, std::chrono::system_clock::time_point now) {
    nlohmann::json record = nlohmann::json::object();
    record["filename"] = filename;
    record["id"] = base::new_uuid_v4();
    record["savedAt"] = base::format_rfc3339(now);
    record["threadId"] = thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr);
    record["title"] = title;
    return json::write_value_pretty(record);
}

// Writes one artifact under the first free "{stem}", "{stem}-2"… pair of names.
Result<fs::path> write_artifact(const fs::path& dir, const Artifact& a, const std::optional<std::string>& thread_id,
                                const ArtifactServices& services) {
    // The stem is fixed before the loop, so all tries share one time stamp and differ only in the
    // suffix.
    const std::string stem = fmt::format("{}-{}", stamp_of(services.now()), artifact_slug(a.title));
    const std::string content = markdown_of(a);
    for (unsigned n = 1;; ++n) {
        const std::string name = n == 1 ? stem : fmt::format("{}-{}", stem, n);
        const fs::path md = dir / (name + ".md");
        const fs::path meta = dir / (name + ".meta.json");
        std::error_code ec;
        // A side file without its Markdown file still keeps its name.
        if (fs::exists(meta, ec)) continue;
        // The Markdown file goes first, so a side file written here names a file that was already
        // in place. Its own failure is ignored, but the artifact is then unknown to
        // written_for_thread and is written again at the thread's next save.
        auto placed = write_new_file(md, content);
        if (!placed) return fail(placed.error());
        if (*placed == Placed::taken) continue;
        (void)write_new_file(meta, side_file_text(md.filename().string(), thread_id, a.title, services.now()));
        return md;
    }
}

}  // namespace

// For ":" blocks the title is the rest of the marker line; for others header_end looks for one,
// and "Artefact" stands when it finds none. In "```artifact: Plan\nA\n```" the marker ends at 11,
// the body starts 7 further on, and the closing fence ends 5 after that, so the search resumes at
// 23, the end of the text.
std::vector<Artifact> collect_artifacts(std::string_view content) {
    std::vector<Artifact> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t marker = content.find(artifact_marker, pos);
        if (marker == std::string_view::npos) break;
        const std::size_t after_marker = marker + artifact_marker.size();
        const std::string_view rest = content.substr(after_marker);

        std::string title = "Artefact";
        std::size_t body_start = 0;
        if (rest.starts_with(':')) {
            std::size_t next = 0;
            title = std::string(base::trim_ws(line_at(rest, 1, next)));
            body_start = next;
        } else {
            body_start = header_end(rest, title);
        }
        const std::string_view candidate = rest.substr(body_start);
        // A fence at the start of a line is preferred, so backticks within a line do not cut the
        // body short. Only when there is none does any "```" close the block, as in one written on
        // a single line.
        std::size_t body_end = candidate.find("\n```");
        std::size_t close_end = body_end == std::string_view::npos ? 0 : body_end + 4;
        if (body_end == std::string_view::npos) {
            body_end = candidate.find("```");
            // Without a match this sum wraps, which is harmless because the check below leaves
            // before `close_end` is used.
            close_end = body_end + 3;
        }
        if (body_end == std::string_view::npos) {
            pos = after_marker;  // never closed
            continue;
        }
        const std::string_view body = base::trim_ws(candidate.substr(0, body_end));
        if (body.empty()) {
            // Resumes right after the marker rather than after the block; moving past the marker
            // is what keeps the loop from finding it again.
            pos = after_marker;
            continue;
        }
        out.push_back({std::move(title), std::string(body)});
        pos = after_marker + body_start + close_end;
    }
    return out;
}

// Other characters vanish without leaving a separator: "Café, v2" becomes "caf-v2", where the dash
// comes from the space alone.
std::string artifact_slug(std::string_view title) {
    std::string slug;
    std::size_t i = 0;
    while (i < title.size()) {
        const auto d = base::decode_utf8_at(title, i);
        i += d.length;
        const char32_t c = d.scalar;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if (base::is_white_space(c) || c == '-' || c == '_') {
            // Testing the last character folds a run into one dash, and the empty test prevents a
            // leading one.
            if (!slug.empty() && slug.back() != '-') slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.size() > slug_max_chars) slug.resize(slug_max_chars);  // ASCII only: bytes are characters
    return slug.empty() ? std::string("artefact") : slug;
}

ArtifactServices ArtifactServices::for_host() {
    return {[] { return lib::resolve_data_dir(); }, [] { return std::chrono::system_clock::now(); }};
}

Result<std::vector<std::string>> extract_artifacts(const std::optional<std::string>& thread_id,
                                                   std::span<const records::ChatMessage> messages,
                                                   const ArtifactServices& services) {
    const fs::path dir = services.data_dir() / "creatives";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(base::errno_text(ec));
    // A thread is saved whole again at every turn: what was already written
    // for it stays the one copy. Saves of one process check and write one
    // at a time, so two saves of a thread at once cannot both write it.
    static std::mutex thread_saves;  // guards: the check-then-write of a thread's artifacts
    // Declared outside the `if` so that the lock lasts until the function returns, through all the
    // writes. Without a thread id it stays empty and nothing is locked.
    std::unique_lock<std::mutex> serial;
    std::set<std::pair<std::string, std::string>> known;
    if (thread_id) {
        serial = std::unique_lock(thread_saves);
        // Must be read after the lock is taken, or a save finishing in between would be missed and
        // its artifacts written twice.
        known = written_for_thread(dir, *thread_id);
    }
    std::vector<std::string> written;
    for (const auto& m : messages) {
        if (m.role != "assistant") continue;
        for (const auto& a : collect_artifacts(m.content)) {
            // emplace checks and records in one step, so a block repeated within these messages is
            // also written once. Without a thread id the test is skipped and repeats are all
            // written.
            if (thread_id && !known.emplace(a.title, markdown_of(a)).second) continue;
            auto path = write_artifact(dir, a, thread_id, services);
            if (!path) return fail(path.error());
            written.push_back(lib::path_text(*path));
        }
    }
    return written;
}

}  // namespace tolvaranix::creatives
