#include "agent/unified_diff.hpp"

#include <fmt/format.h>

#include <charconv>

#include "agent/text_file.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::agent {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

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
    if (!new_range || !(line == " @@" || line.starts_with(" @@ ") || line.starts_with(" @@\t"))) return std::nullopt;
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
    if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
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
        const bool marker_here = state_ == State::after_counted && marker_allowed_ && line.starts_with('\\');
        marker_allowed_ = false;
        if (marker_here) {
            mark_last_line();
            return;
        }
        if (state_ == State::after_counted && is_body_like(line) && !out_.error) {
            // Taking it would apply part of a change; leaving it out would
            // drop the rest without a word.
            out_.error = fmt::format("Ligne de patch hors hunk après « {} » : {}",
                                     current_header_, line);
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
            if (!start && !out_.error) out_.error = fmt::format("En-tête de hunk invalide : {}", line);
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
            kind = line[0] == ' ' ? HunkLineKind::context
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
        if (!out_.hunks.empty() && !out_.hunks.back().lines.empty()) out_.hunks.back().lines.back().no_newline = true;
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

struct Line {
    std::string_view text;
    std::string_view eol;  // "\n", "\r\n", or "" for a last line without one
};

std::vector<Line> split_with_ends(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({text.substr(start), {}});
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back({text.substr(start, end - start), text.substr(end, nl + 1 - end)});
        start = nl + 1;
    }
    return lines;
}

}  // namespace

ParsedPatch parse_unified_diff(std::string_view patch) { return Parser().run(patch); }

Result<std::string> apply_unified_diff(std::string_view file_text, const ParsedPatch& patch) {
    if (patch.error) return fail(*patch.error);
    if (patch.hunks.empty()) return fail("Aucun hunk trouvé dans le patch.");

    const bool has_bom = file_text.starts_with(bom);
    if (has_bom) file_text.remove_prefix(bom.size());
    const auto lines = split_with_ends(file_text);

    std::string_view style = patch.crlf ? "\r\n" : "\n";
    for (const auto& l : lines) {
        if (!l.eol.empty()) {
            style = l.eol;
            break;
        }
    }
    // The mark is kept apart from line 1, so a patch may quote it or not.
    const auto same = [&](std::string_view text, std::size_t pos) {
        if (lines[pos].text == text) return true;
        return has_bom && pos == 0 && text.starts_with(bom) && text.substr(bom.size()) == lines[0].text;
    };

    std::vector<Line> out;
    out.reserve(lines.size());
    std::size_t cursor = 0;
    for (const auto& hunk : patch.hunks) {
        std::uint64_t start = hunk.old_start;
        if (!hunk.pure_insertion && start > 0) --start;
        if (start < cursor) return fail("Hunks chevauchants ou ordre invalide.");
        if (start > lines.size()) return fail("Hunk hors limites.");
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(cursor),
                   lines.begin() + static_cast<std::ptrdiff_t>(start));
        std::size_t pos = static_cast<std::size_t>(start);
        for (const auto& hl : hunk.lines) {
            switch (hl.kind) {
                case HunkLineKind::context:
                    if (pos >= lines.size() || !same(hl.text, pos)) {
                        return fail(fmt::format("Contexte du patch incompatible à la ligne {}.", pos + 1));
                    }
                    out.push_back(lines[pos++]);
                    break;
                case HunkLineKind::removal:
                    if (pos >= lines.size() || !same(hl.text, pos)) {
                        return fail(fmt::format("Suppression incompatible à la ligne {}.", pos + 1));
                    }
                    ++pos;
                    break;
                case HunkLineKind::addition: {
                    std::string_view text = hl.text;
                    if (has_bom && out.empty() && text.starts_with(bom)) text.remove_prefix(bom.size());
                    out.push_back({text, hl.no_newline ? std::string_view{} : style});
                    break;
                }
            }
        }
        cursor = pos;
    }
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(cursor), lines.end());

    std::string text;
    if (out.empty()) return text;
    std::size_t size = has_bom ? bom.size() : 0;
    for (const auto& l : out) size += l.text.size() + 2;
    text.reserve(size);
    if (has_bom) text.append(bom);
    for (std::size_t i = 0; i < out.size(); ++i) {
        text.append(out[i].text);
        // Only the last line may stay open; one left open before others gets the file's line end.
        if (!out[i].eol.empty()) text.append(out[i].eol);
        else if (i + 1 < out.size()) text.append(style);
    }
    return text;
}

}  // namespace tolvaranix::agent
