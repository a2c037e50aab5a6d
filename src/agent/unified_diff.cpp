#include "agent/unified_diff.hpp"

#include <fmt/format.h>

#include <charconv>

#include "agent/text_file.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::agent {
namespace {

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// Leading decimal digits of `s`, consumed.
std::string_view take_digits(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    const auto digits = s.substr(0, n);
    s.remove_prefix(n);
    return digits;
}

struct Range {
    std::uint64_t start = 0;
    std::uint64_t count = 1;  // an omitted count means one line
    bool count_written = false;
};

std::optional<Range> take_range(std::string_view& s) {
    Range r;
    auto start = parse_u64(take_digits(s));
    if (!start) return std::nullopt;
    r.start = *start;
    if (s.starts_with(',')) {
        s.remove_prefix(1);
        auto count = parse_u64(take_digits(s));
        if (!count) return std::nullopt;
        r.count = *count;
        r.count_written = true;
    }
    return r;
}

struct CountedHeader {
    Range old_range;
    Range new_range;
};

// "@@ -a[,b] +c[,d] @@" and anything after it.
std::optional<CountedHeader> read_counted_header(std::string_view line) {
    if (!line.starts_with("@@ -")) return std::nullopt;
    line.remove_prefix(4);
    CountedHeader h;
    auto old_range = take_range(line);
    if (!old_range || !line.starts_with(" +")) return std::nullopt;
    line.remove_prefix(2);
    auto new_range = take_range(line);
    if (!new_range || !(line == " @@" || line.starts_with(" @@ ") || line.starts_with(" @@\t")))
        return std::nullopt;
    return CountedHeader{*old_range, *new_range};
}

// The old start of any other "@@" line: the first word between the "@@"
// marks, its leading "-" dropped, up to the first ",", one "+" allowed.
std::optional<std::uint64_t> read_lenient_old_start(std::string_view line) {
    while (line.starts_with("@@")) line.remove_prefix(2);
    while (line.ends_with("@@")) line.remove_suffix(2);
    const auto words = base::split_ws(line);
    if (words.empty()) return std::nullopt;
    std::string_view word = words.front();
    while (word.starts_with('-')) word.remove_prefix(1);
    word = word.substr(0, word.find(','));
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return parse_u64(word);
}

bool is_header(std::string_view line) { return line.starts_with("@@"); }

// A line that reads as part of a hunk body in any form.
bool is_body_like(std::string_view line) {
    if (line.starts_with(' ')) return true;
    if (line.starts_with('+')) return !line.starts_with("+++");
    // "-- " closes the message of a mailed patch.
    if (line.starts_with('-')) return !line.starts_with("---") && line != "-- ";
    return false;
}

class Parser {
  public:
    ParsedPatch run(std::string_view patch) {
        const auto nl = patch.find('\n');
        out_.crlf = nl != std::string_view::npos && nl > 0 && patch[nl - 1] == '\r';
        for (const auto line : split_lines(patch)) feed(line);
        close_hunk();
        return std::move(out_);
    }

  private:
    enum class State { outside, counted, lenient, after_counted };

    void feed(std::string_view line) {
        if (state_ == State::counted) {
            if (take_counted(line)) return;
            close_hunk();  // the body ended before its counts: take it as it stands
        }
        if (state_ == State::lenient) {
            if (is_header(line)) {
                open_hunk(line);
                return;
            }
            take_lenient(line);
            return;
        }
        if (is_header(line)) {
            open_hunk(line);
            return;
        }
        const bool marker_here =
            state_ == State::after_counted && marker_allowed_ && line.starts_with('\\');
        marker_allowed_ = false;
        if (marker_here) {
            mark_last_line();
            return;
        }
        if (state_ == State::after_counted && is_body_like(line) && !out_.error) {
            // Taking it would apply part of a change; leaving it out would
            // drop the rest without a word.
            out_.error =
                fmt::format("Ligne de patch hors hunk après « {} » : {}", current_header_, line);
        }
        count_outside(line);
    }

    void open_hunk(std::string_view line) {
        close_hunk();
        ++out_.hunk_count;
        PatchHunk hunk;
        hunk.header = line;
        current_header_ = line;
        if (auto counted = read_counted_header(line)) {
            hunk.old_start = counted->old_range.start;
            hunk.pure_insertion = counted->old_range.count_written && counted->old_range.count == 0;
            old_left_ = counted->old_range.count;
            new_left_ = counted->new_range.count;
            state_ = State::counted;
            if (old_left_ == 0 && new_left_ == 0) state_ = State::after_counted;
        } else {
            auto start = read_lenient_old_start(line);
            if (!start && !out_.error)
                out_.error = fmt::format("En-tête de hunk invalide : {}", line);
            hunk.old_start = start.value_or(0);
            state_ = State::lenient;
        }
        out_.hunks.push_back(std::move(hunk));
        empty_tail_ = 0;
        marker_allowed_ = state_ == State::after_counted;
    }

    // False when the line cannot belong to a counted body.
    bool take_counted(std::string_view line) {
        if (line.starts_with('\\')) {
            mark_last_line();
            return true;
        }
        HunkLineKind kind;
        std::string_view text;
        if (line.empty()) {
            kind = HunkLineKind::context;  // a blank context line, its space stripped
        } else if (line[0] == ' ' || line[0] == '-' || line[0] == '+') {
            kind = line[0] == ' '   ? HunkLineKind::context
                   : line[0] == '-' ? HunkLineKind::removal
                                    : HunkLineKind::addition;
            text = line.substr(1);
        } else {
            return false;
        }
        empty_tail_ = line.empty() ? empty_tail_ + 1 : 0;
        if (kind != HunkLineKind::addition && old_left_ > 0) --old_left_;
        if (kind != HunkLineKind::removal && new_left_ > 0) --new_left_;
        add_line(kind, text);
        if (old_left_ == 0 && new_left_ == 0) {
            state_ = State::after_counted;
            empty_tail_ = 0;
            marker_allowed_ = true;
        }
        return true;
    }

    void take_lenient(std::string_view line) {
        if (line.starts_with('\\')) {
            mark_last_line();
        } else if (line.starts_with(' ')) {
            add_line(HunkLineKind::context, line.substr(1));
        } else if (line.starts_with('-') && !line.starts_with("---")) {
            add_line(HunkLineKind::removal, line.substr(1));
        } else if (line.starts_with('+') && !line.starts_with("+++")) {
            add_line(HunkLineKind::addition, line.substr(1));
        }
    }

    void add_line(HunkLineKind kind, std::string_view text) {
        out_.hunks.back().lines.push_back(HunkLine{kind, text, false});
        if (kind == HunkLineKind::addition) ++out_.lines_added;
        if (kind == HunkLineKind::removal) ++out_.lines_removed;
    }

    void mark_last_line() {
        if (!out_.hunks.empty() && !out_.hunks.back().lines.empty())
            out_.hunks.back().lines.back().no_newline = true;
    }

    void count_outside(std::string_view line) {
        if (line.starts_with('-') && !line.starts_with("---")) ++out_.lines_removed;
        if (line.starts_with('+') && !line.starts_with("+++")) ++out_.lines_added;
    }

    void close_hunk() {
        if (state_ == State::counted) {
            // Blank lines that trail a body cut short are separators, not
            // context the hunk promised.
            auto& lines = out_.hunks.back().lines;
            lines.resize(lines.size() - empty_tail_);
            // Body lines may not follow whatever ended it, as after a full body.
            state_ = State::after_counted;
            marker_allowed_ = false;
        }
        empty_tail_ = 0;
    }

    ParsedPatch out_;
    State state_ = State::outside;
    bool marker_allowed_ = false;
    std::string_view current_header_;
    std::uint64_t old_left_ = 0;
    std::uint64_t new_left_ = 0;
    std::size_t empty_tail_ = 0;
};

// The file's lines in order, read as they are needed.
class FileLines {
  public:
    explicit FileLines(std::string_view text) : text_(text) {}

    std::size_t index() const { return index_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // The next line without its end, and its end ("\n", "\r\n", or "" for
    // a last line without one).
    std::pair<std::string_view, std::string_view> next() {
        const std::size_t nl = text_.find('\n', pos_);
        const std::size_t stop = nl == std::string_view::npos ? text_.size() : nl + 1;
        std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
        if (nl != std::string_view::npos && end > pos_ && text_[end - 1] == '\r') --end;
        const auto line = text_.substr(pos_, end - pos_);
        const auto eol = text_.substr(end, stop - end);
        pos_ = stop;
        ++index_;
        return {line, eol};
    }

    // The bytes of the lines up to (not including) line `target`; none when
    // the file ends first.
    std::optional<std::string_view> take_until(std::uint64_t target) {
        const std::size_t from = pos_;
        while (index_ < target) {
            if (at_end()) return std::nullopt;
            const std::size_t nl = text_.find('\n', pos_);
            pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
            ++index_;
        }
        return text_.substr(from, pos_ - from);
    }

    std::string_view rest() {
        const auto r = text_.substr(pos_);
        pos_ = text_.size();
        return r;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t index_ = 0;
};

// The patched text as it is built: only its last line may stay open, and
// one left open before another gets the file's line end.
class Output {
  public:
    Output(std::string_view prefix, std::size_t size_hint, std::string_view style) : style_(style) {
        text_.reserve(prefix.size() + size_hint);
        text_.append(prefix);
    }

    void line(std::string_view text, std::string_view eol) {
        close_open_line();
        text_.append(text).append(eol);
        open_ = eol.empty();
    }

    // Whole lines of the file, copied as they are.
    void lines(std::string_view bytes) {
        if (bytes.empty()) return;
        close_open_line();
        text_.append(bytes);
        open_ = bytes.back() != '\n';
    }

    std::string take() { return std::move(text_); }

  private:
    void close_open_line() {
        if (open_) text_.append(style_);
    }

    std::string text_;
    std::string_view style_;
    bool open_ = false;
};

std::string mismatch_text(bool context, std::size_t line_number) {
    return context ? fmt::format("Contexte du patch incompatible à la ligne {}.", line_number)
                   : fmt::format("Suppression incompatible à la ligne {}.", line_number);
}

std::string_view line_end_style(std::string_view file_text, bool patch_crlf) {
    const std::size_t nl = file_text.find('\n');
    if (nl == std::string_view::npos) return patch_crlf ? "\r\n" : "\n";
    return nl > 0 && file_text[nl - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

ParsedPatch parse_unified_diff(std::string_view patch) { return Parser().run(patch); }

Result<std::string> apply_unified_diff(std::string_view file_text, const ParsedPatch& patch) {
    if (patch.error) return fail(*patch.error);
    if (patch.hunks.empty()) return fail("Aucun hunk trouvé dans le patch.");

    // A leading byte-order mark is bytes of line 1 like any other: a patch
    // that removes or keeps line 1 quotes it, as git apply and GNU patch want.
    const std::string_view style = line_end_style(file_text, patch.crlf);
    FileLines file(file_text);
    Output out({}, file_text.size() + file_text.size() / 8, style);

    for (const auto& hunk : patch.hunks) {
        std::uint64_t start = hunk.old_start;
        if (!hunk.pure_insertion && start > 0) --start;
        if (start < file.index()) return fail("Hunks chevauchants ou ordre invalide.");
        const auto before = file.take_until(start);
        if (!before) return fail("Hunk hors limites.");
        out.lines(*before);
        for (const auto& hl : hunk.lines) {
            if (hl.kind == HunkLineKind::addition) {
                out.line(hl.text, hl.no_newline ? std::string_view{} : style);
                continue;
            }
            const std::size_t index = file.index();
            const bool context = hl.kind == HunkLineKind::context;
            if (file.at_end()) return fail(mismatch_text(context, index + 1));
            const auto [line, eol] = file.next();
            if (line != hl.text) return fail(mismatch_text(context, index + 1));
            if (context) out.line(line, eol);
        }
    }
    out.lines(file.rest());
    return out.take();
}

}  // namespace tolvaranix::agent
