#include "records/regex.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/unicode.hpp"

namespace tolvaranix::records {

namespace {

// Bounds of one match attempt. A 100 KB line built to make a rule backtrack
// stops after this many steps instead of running for minutes.
constexpr std::uint32_t match_limit = 1'000'000;
constexpr std::uint32_t depth_limit = 10'000;
constexpr std::uint32_t heap_limit_kib = 16 * 1024;
constexpr std::size_t jit_stack_start = 32 * 1024;
constexpr std::size_t jit_stack_max = 1024 * 1024;
// Groups the per-thread match data holds; a pattern with more gets its own.
constexpr std::uint32_t scratch_pairs = 16;

constexpr std::string_view white_space_items = R"(\p{White_Space})";
constexpr std::string_view word_items = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

// Match context (limits, JIT stack) and match data of one thread.
struct Scratch {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;

    Scratch() {
        context = pcre2_match_context_create(nullptr);
        data = pcre2_match_data_create(scratch_pairs, nullptr);
        if (!context) return;
        pcre2_set_match_limit(context, match_limit);
        pcre2_set_depth_limit(context, depth_limit);
        pcre2_set_heap_limit(context, heap_limit_kib);
        jit_stack = pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr);
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
    }
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One walk over the successive matches of a pattern in a subject.
class Matcher {
  public:
    Matcher(pcre2_code* code, std::string_view text) : code_(code), text_(text) {
        Scratch& scratch = thread_scratch();
        context_ = scratch.context;
        std::uint32_t groups = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
        if (groups + 1 <= scratch_pairs && scratch.data) {
            data_ = scratch.data;
        } else {
            own_.reset(pcre2_match_data_create_from_pattern(code, nullptr));
            data_ = own_.get();
        }
        pairs_ = groups + 1;
    }

    // The next match at or after the end of the previous one, its spans
    // copied out (the scratch may serve another match before they are read).
    bool next(std::vector<MatchSpan>& spans) {
        if (done_ || !data_ || offset_ > text_.size()) return false;
        static constexpr char empty = '\0';
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text_.data() ? text_.data() : &empty);
        const int rc = pcre2_match(code_, subject, text_.size(), offset_, 0, data_, context_);
        if (rc < 0) {
            stopped_ = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
                       rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
            done_ = true;
            return false;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
        spans.clear();
        for (std::uint32_t i = 0; i < pairs_; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) {
                spans.emplace_back(std::string_view::npos, std::string_view::npos);
            } else {
                spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
            }
        }
        const std::size_t start = spans[0].first;
        const std::size_t end = spans[0].second;
        if (end < start) {  // \K tricks; none of our patterns
            done_ = true;
            return false;
        }
        if (end > offset_) {
            offset_ = end;
        } else if (end >= text_.size()) {
            done_ = true;
        } else {
            // An empty match: step over one character so the walk moves on.
            offset_ = end + std::max<std::size_t>(1, base::decode_utf8_at(text_, end).length);
        }
        return true;
    }

    // Whether the limits stopped the last attempt, and where it began.
    bool stopped() const { return stopped_; }
    std::size_t offset() const { return offset_; }

  private:
    pcre2_code* code_;
    std::string_view text_;
    pcre2_match_context* context_ = nullptr;
    pcre2_match_data* data_ = nullptr;
    std::unique_ptr<pcre2_match_data, MatchDataFree> own_;
    std::uint32_t pairs_ = 1;
    std::size_t offset_ = 0;
    bool done_ = false;
    bool stopped_ = false;
};

}  // namespace

Regex::Regex(void* code) : code_(code) {}

Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

std::optional<Regex> Regex::compile(std::string_view pattern) {
    pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
    if (!compile_context) return std::nullopt;
    pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                     &error_offset, compile_context);
    pcre2_compile_context_free(compile_context);
    if (!code) return std::nullopt;
    // Without JIT (unsupported CPU) the interpreter runs under the same limits.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return Regex(code);
}

bool Regex::matches(std::string_view text, bool* stopped) const {
    Matcher m(as_code(code_), text);
    std::vector<MatchSpan> spans;
    const bool found = m.next(spans);
    if (stopped) *stopped = m.stopped();
    return found;
}

std::vector<MatchSpan> Regex::find_all(std::string_view text, bool* stopped) const {
    std::vector<MatchSpan> out;
    Matcher m(as_code(code_), text);
    std::vector<MatchSpan> spans;
    while (m.next(spans)) out.push_back(spans[0]);
    if (stopped) {
        *stopped = m.stopped();
        if (m.stopped()) out.emplace_back(m.offset(), text.size());
    }
    return out;
}

void Regex::for_each_match(std::string_view text,
                           const std::function<void(std::span<const MatchSpan>)>& on_match) const {
    Matcher m(as_code(code_), text);
    std::vector<MatchSpan> spans;
    while (m.next(spans)) on_match(spans);
}

std::string Regex::remove_all(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (auto [start, end] : find_all(text)) {
        out.append(text.substr(at, start - at));
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

std::string spell_out_unicode_classes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() * 2);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            const bool white = e == 's' || e == 'S';
            const bool word = e == 'w' || e == 'W';
            const bool negated = e == 'S' || e == 'W';
            if ((white || word) && !(in_class && negated)) {
                const std::string_view items = white ? white_space_items : word_items;
                if (in_class) {
                    out.append(items);
                } else {
                    out.append(negated ? "[^" : "[");
                    out.append(items);
                    out.push_back(']');
                }
            } else {
                out.push_back('\\');
                out.push_back(e);
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out.push_back(c);
            // A "]" right after "[" or "[^" is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace tolvaranix::records
