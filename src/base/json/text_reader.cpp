/*
 * Turns a JSON text into values one step at a time, over a view of bytes that the caller must keep
 * alive. Nearly all methods share one index into that text: parse_whitespace brings it to the next
 * byte, the first byte picks the kind of value, and the helper for that kind moves it on.
 * Containers are walked by next_key or next_element until Step::end, then closed by end_map or
 * end_seq. The first failure is stored with its index and turned into line and column only when
 * message() is called. A false return must stop the caller, since the scanning methods do not
 * check for an earlier error.
 */
#include "base/json/text_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/json/floats.hpp"
#include "base/json/utf8.hpp"
#include "base/json/value_reader.hpp"

namespace tolvaranix::json::detail {
namespace {

// Some of these texts contain a brace, so message() passes them to fmt as an argument and not as
// the format string. The line after the switch covers a value outside the enumerators.
std::string_view syntax_text(Syntax code) {
    switch (code) {
        case Syntax::eof_while_parsing_list:
            return "EOF while parsing a list";
        case Syntax::eof_while_parsing_object:
            return "EOF while parsing an object";
        case Syntax::eof_while_parsing_string:
            return "EOF while parsing a string";
        case Syntax::eof_while_parsing_value:
            return "EOF while parsing a value";
        case Syntax::expected_colon:
            return "expected `:`";
        case Syntax::expected_list_comma_or_end:
            return "expected `,` or `]`";
        case Syntax::expected_object_comma_or_end:
            return "expected `,` or `}`";
        case Syntax::expected_some_ident:
            return "expected ident";
        case Syntax::expected_some_value:
            return "expected value";
        case Syntax::invalid_escape:
            return "invalid escape";
        case Syntax::invalid_number:
            return "invalid number";
        case Syntax::number_out_of_range:
            return "number out of range";
        case Syntax::invalid_unicode_code_point:
            return "invalid unicode code point";
        case Syntax::control_character_while_parsing_string:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::key_must_be_a_string:
            return "key must be a string";
        case Syntax::lone_leading_surrogate_in_hex_escape:
            return "lone leading surrogate in hex escape";
        case Syntax::trailing_comma:
            return "trailing comma";
        case Syntax::trailing_characters:
            return "trailing characters";
        case Syntax::unexpected_end_of_hex_escape:
            return "unexpected end of hex escape";
        case Syntax::recursion_limit_exceeded:
            return "recursion limit exceeded";
    }
    return "invalid JSON";
}

// Takes an int so that the -1 which peek() gives at the end of the text can be passed in and
// counts as no digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads only the member that `kind` selects; the others may hold defaults or leftovers, because
// parse_number writes just one of them.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::signed_int:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::floating:
            break;
    }
    return fmt::format("floating point `{}`", display_f64(n.f));
}

// For a literal too large or too small for a double: whether it is too
// large. `lit` is a valid JSON number.
bool literal_overflows(std::string_view lit) {
    // The literal is seen as 0.ddd times a power of ten, and the sign of that power gives the
    // answer. `1e400` has magnitude 1 and exponent 400, sum 401, so it is too large; `1e-400`
    // gives -399, so it is too small.
    std::size_t i = 0;
    if (i < lit.size() && lit[i] == '-') ++i;
    long long magnitude = 0;  // decimal exponent of the first significant digit, plus one
    bool found = false;
    long long int_digits = 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
        ++int_digits;
        if (!found && lit[i] != '0') {
            found = true;
            magnitude = 0;
        }
        if (found) ++magnitude;
    }
    if (i < lit.size() && lit[i] == '.') {
        ++i;
        long long frac_pos = 0;
        for (; i < lit.size() && is_digit(lit[i]); ++i) {
            ++frac_pos;
            if (!found && lit[i] != '0') {
                found = true;
                // `0.00123` has its first non-zero digit at fraction position 3, so the magnitude
                // is -2, which matches 0.123e-2.
                magnitude = 1 - frac_pos;
            }
        }
    }
    long long exp = 0;
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
        for (; i < lit.size() && is_digit(lit[i]); ++i) {
            // Further digits are dropped once the value reaches a thousand million, so a very long
            // exponent cannot overflow; the largest result is 9999999999.
            if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // A literal of zeros only is never too large, whatever its exponent says.
    return found && magnitude + exp > 0;
}

}  // namespace

// ---------------------------------------------------------------- errors

TextReader::Position TextReader::position_of(std::size_t index) const noexcept {
    index = std::min(index, text_.size());
    std::string_view before = text_.substr(0, index);
    std::size_t nl = before.rfind('\n');
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start, '\n'));
    return {line, index - start};
}

// Returns false even when an earlier error is kept, so that callers can write `return error(...)`
// in one statement.
bool TextReader::set_error(std::string message, std::size_t at) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = true;
    message_ = std::move(message);
    error_index_ = at;
    return false;
}

// For faults found after the offending byte was consumed: the index already counts it.
bool TextReader::error(Syntax code) { return set_error(std::string(syntax_text(code)), index_); }

// For faults found by peeking: the extra byte gives the column that eating it would have given. In
// `[1 2]` the reader stands at index 3 when it sees the `2`, and the error says column 4. At the
// end of the text there is no byte to add, so the index is capped.
bool TextReader::peek_error(Syntax code) {
    return set_error(std::string(syntax_text(code)), std::min(text_.size(), index_ + 1));
}

// Stores the message but leaves the place open. Until settle_error fixes it, message() reports
// wherever the reader stands at that moment.
bool TextReader::custom(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = false;
    message_ = std::move(message);
    return false;
}

// Does nothing for an error that already has a place, so a syntax error keeps its own position and
// an outer container cannot move one that an inner container has settled.
void TextReader::settle_error(char closing) noexcept {
    if (!failed_ || positioned_) return;
    if (closing != '\0') {
        // A different next byte is left alone, and the error is then placed in front of it, after
        // the white space.
        if (parse_whitespace() == static_cast<unsigned char>(closing)) eat_char();
    }
    positioned_ = true;
    error_index_ = index_;
}

std::string TextReader::message() const {
    if (!failed_) return {};
    Position p = position_of(positioned_ ? error_index_ : index_);
    return fmt::format("{} at line {} column {}", message_, p.line, p.column);
}

// White space must have been skipped already, since this peeks directly. Scalars are consumed in
// full, so the error stands after them; if one is malformed, its own syntax error is reported
// instead. With `12` where a boolean is wanted, the text is "invalid type: integer `12`, expected
// a boolean". Strings are decoded into scratch_, which overwrites its content.
bool TextReader::invalid_type(std::string_view expected) {
    std::string found;
    switch (int c = peek()) {
        case 'n':
            eat_char();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat_char();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat_char();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"':
            eat_char();
            if (!parse_str(scratch_)) return false;
            found = "string " + quote_for_message(scratch_);
            break;
        case '[':
            // Arrays and objects are named by their bracket alone and not consumed, so the error
            // is placed at the bracket.
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (c != '-' && !is_digit(c)) return peek_error(Syntax::expected_some_value);
            Number n;
            std::size_t start = index_;
            if (c == '-') eat_char();
            if (!parse_number(c != '-', start, n)) return false;
            found = describe_number(n);
        }
    }
    return set_error(fmt::format("invalid type: {}, expected {}", found, expected), index_);
}

// Meant for a number that has just been read: the error is placed at the current index, which is
// then right after the literal.
bool TextReader::number_invalid_type(const Number& n, std::string_view expected) {
    return set_error(fmt::format("invalid type: {}, expected {}", describe_number(n), expected),
                     index_);
}

bool TextReader::number_invalid_value(const Number& n, std::string_view expected) {
    return set_error(fmt::format("invalid value: {}, expected {}", describe_number(n), expected),
                     index_);
}

// ---------------------------------------------------------------- scanning

int TextReader::parse_whitespace() noexcept {
    // The byte goes through unsigned char so that 0x80 and above stay positive and cannot be
    // mistaken for the -1 that marks the end.
    while (index_ < text_.size()) {
        char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++index_;
    }
    return -1;
}

int TextReader::next_char() noexcept {
    if (index_ >= text_.size()) return -1;
    return static_cast<unsigned char>(text_[index_++]);
}

// The caller has eaten the first letter and passes the remainder, such as "ull" for null. What
// follows the word is not checked here; the next step sees it, so `nullx` fails there.
bool TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = next_char();
        if (c < 0) return error(Syntax::eof_while_parsing_value);
        if (c != static_cast<unsigned char>(expected)) return error(Syntax::expected_some_ident);
    }
    return true;
}

// The counter starts at 128 and zero is refused, so 127 containers can be open at once and the
// 128th fails. Each successful call needs one leave_nested; a failed call is not undone.
bool TextReader::enter_nested() {
    if (--remaining_depth_ == 0) return peek_error(Syntax::recursion_limit_exceeded);
    return true;
}

// Call after the top-level value has been read. `{} x` fails here with "trailing characters" at
// column 4.
bool TextReader::end() {
    if (failed_) return false;
    if (parse_whitespace() >= 0) return peek_error(Syntax::trailing_characters);
    return true;
}

// ---------------------------------------------------------------- containers

Step TextReader::next_key(bool& first, std::string& key) {
    // The closing brace is left unread for end_map. `first` must be true on the first call for an
    // object and is cleared once a member is seen, which is how a missing comma between members is
    // told from the start of the list.
    int c = parse_whitespace();
    if (c == '}') return Step::end;
    // A comma before any member does not enter this branch; it falls through with `first` cleared
    // and is refused below as a key that is not a string.
    if (c == ',' && !first) {
        eat_char();
        c = parse_whitespace();
    } else if (c >= 0) {
        if (!first) {
            peek_error(Syntax::expected_object_comma_or_end);
            return Step::error;
        }
        first = false;
    } else {
        peek_error(Syntax::eof_while_parsing_object);
        return Step::error;
    }
    if (c == '"') {
        eat_char();
        return parse_str(key) ? Step::item : Step::error;
    }
    // Reached when no quote follows: a brace can only be here after a comma, because a brace
    // without one returned at the top.
    if (c == '}')
        peek_error(Syntax::trailing_comma);
    else if (c < 0)
        peek_error(Syntax::eof_while_parsing_value);
    else
        peek_error(Syntax::key_must_be_a_string);
    return Step::error;
}

// Must follow a key returned by next_key; it stops right after the colon, and the value's own
// reader skips the white space behind it.
bool TextReader::object_colon() {
    int c = parse_whitespace();
    if (c == ':') {
        eat_char();
        return true;
    }
    return peek_error(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_colon);
}

Step TextReader::next_element(bool& first) {
    // On Step::item the reader stands on the first byte of the element, which has been looked at
    // but not validated. On Step::end the bracket is left for end_seq.
    int c = parse_whitespace();
    if (c == ']') return Step::end;
    if (c == ',' && !first) {
        eat_char();
        c = parse_whitespace();
    } else if (c >= 0) {
        if (!first) {
            peek_error(Syntax::expected_list_comma_or_end);
            return Step::error;
        }
        first = false;
    } else {
        peek_error(Syntax::eof_while_parsing_list);
        return Step::error;
    }
    if (c == ']') {
        peek_error(Syntax::trailing_comma);
        return Step::error;
    }
    if (c < 0) {
        peek_error(Syntax::eof_while_parsing_value);
        return Step::error;
    }
    return Step::item;
}

// After Step::end the brace is known to be next. The other outcomes arise when a caller stops
// before the end of the object, and a comma is then reported without looking at what follows it.
bool TextReader::end_map() {
    int c = parse_whitespace();
    if (c == '}') {
        eat_char();
        return true;
    }
    if (c == ',') return peek_error(Syntax::trailing_comma);
    return peek_error(c < 0 ? Syntax::eof_while_parsing_object : Syntax::trailing_characters);
}

// A caller that takes a fixed number of elements can arrive here with some left: in `[1,2]` after
// one element, the `2` behind the comma gives "trailing characters", while `[1,]` gives "trailing
// comma".
bool TextReader::end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
        eat_char();
        return true;
    }
    if (c == ',') {
        eat_char();
        // The look past the comma skips white space before peek_error uses the index, so the error
        // is placed at the next real byte.
        return peek_error(parse_whitespace() == ']' ? Syntax::trailing_comma
                                                    : Syntax::trailing_characters);
    }
    return peek_error(c < 0 ? Syntax::eof_while_parsing_list : Syntax::trailing_characters);
}

// ---------------------------------------------------------------- values

bool TextReader::read_bool(bool& out) {
    int c = parse_whitespace();
    if (c == 't' || c == 'f') {
        eat_char();
        if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
        // Set only once the whole word has matched, so `out` keeps its old value on failure.
        out = c == 't';
        return true;
    }
    if (c < 0) return peek_error(Syntax::eof_while_parsing_value);
    return invalid_type("a boolean");
}

bool TextReader::read_string(std::string& out) {
    int c = parse_whitespace();
    if (c == '"') {
        eat_char();
        return parse_str(out);
    }
    if (c < 0) return peek_error(Syntax::eof_while_parsing_value);
    return invalid_type("a string");
}

bool TextReader::read_number(Number& out, std::string_view expected) {
    int c = parse_whitespace();
    if (c == '-') {
        // The literal's start is kept from before the minus sign, because parse_number may have to
        // convert the text again, sign included.
        std::size_t start = index_;
        eat_char();
        return parse_number(false, start, out);
    }
    if (is_digit(c)) return parse_number(true, index_, out);
    if (c < 0) return peek_error(Syntax::eof_while_parsing_value);
    return invalid_type(expected);
}

// The return value means "no error", not "null found". Any other byte, or the end of the text,
// yields true with `is_null` false and stays unread for the value reader that comes next.
bool TextReader::read_null(bool& is_null) {
    is_null = parse_whitespace() == 'n';
    if (!is_null) return true;
    eat_char();
    return parse_ident("ull");
}

bool TextReader::read_unit() {
    int c = parse_whitespace();
    if (c == 'n') {
        eat_char();
        return parse_ident("ull");
    }
    if (c < 0) return peek_error(Syntax::eof_while_parsing_value);
    return invalid_type("unit");
}

// Expects the sign to be gone already. It checks the grammar and moves the index past the literal,
// while `significand` collects the integer part only. That number is complete just when both flags
// stay false; otherwise the caller must convert from the text.
bool TextReader::scan_number(bool& is_float, bool& overflow, std::uint64_t& significand) {
    is_float = false;
    overflow = false;
    significand = 0;
    int c = next_char();
    if (c < 0) return error(Syntax::eof_while_parsing_value);
    if (c == '0') {
        // Only one leading zero.
        if (is_digit(peek())) return peek_error(Syntax::invalid_number);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        while (is_digit(peek())) {
            auto d = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161
            // collected, a following 5 still fits (the 64-bit maximum) and a 6 sets the flag.
            // Later digits are still consumed, so the literal's extent stays right.
            if (!overflow && significand > (max - d) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            eat_char();
        }
    } else {
        return error(Syntax::invalid_number);
    }
    if (peek() == '.') {
        eat_char();
        std::size_t digits = 0;
        while (is_digit(peek())) {
            eat_char();
            ++digits;
        }
        if (digits == 0) {
            return peek_error(peek() < 0 ? Syntax::eof_while_parsing_value
                                         : Syntax::invalid_number);
        }
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        eat_char();
        if (peek() == '+' || peek() == '-') eat_char();
        // At least one exponent digit is required, after the optional sign. It is eaten by this
        // call, hence error and not peek_error for a wrong byte.
        int d = next_char();
        if (d < 0) return error(Syntax::eof_while_parsing_value);
        if (!is_digit(d)) return error(Syntax::invalid_number);
        while (is_digit(peek())) eat_char();
        is_float = true;
    }
    return true;
}

// `start` is the index of the literal's first byte, minus sign included, and the index must stand
// on the first digit. Only `kind` and the member that goes with it are written to `out`.
bool TextReader::parse_number(bool positive, std::size_t start, Number& out) {
    bool is_float = false;
    bool overflow = false;
    std::uint64_t significand = 0;
    if (!scan_number(is_float, overflow, significand)) return false;
    if (!is_float && !overflow) {
        if (positive) {
            out.kind = Number::Kind::unsigned_int;
            out.u = significand;
            return true;
        }
        // -0 and anything below the 64-bit range become doubles.
        auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        // The wrapped negation is negative exactly when the value fits. 2^63 turns into the
        // smallest int64 and stays an integer; 2^63 + 1 wraps to a positive number and becomes a
        // double; 0 stays 0 and becomes -0.0, which keeps the sign.
        if (negated >= 0) {
            out.kind = Number::Kind::floating;
            out.f = -static_cast<double>(significand);
        } else {
            out.kind = Number::Kind::signed_int;
            out.i = negated;
        }
        return true;
    }
    // Fractions, exponents and integers beyond 64 bits are converted from their text, so the
    // double does not depend on the partial `significand`.
    std::string_view lit = text_.substr(start, index_ - start);
    double value = 0.0;
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), value);
    // from_chars uses this one code for both too large and too small and leaves `value` untouched,
    // so the literal itself has to decide. Too large is an error; too small becomes a zero with
    // the literal's sign.
    if (res.ec == std::errc::result_out_of_range) {
        if (literal_overflows(lit)) return error(Syntax::number_out_of_range);
        value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc{} || res.ptr != lit.data() + lit.size()) {
        return error(Syntax::invalid_number);
    }
    out.kind = Number::Kind::floating;
    out.f = value;
    return true;
}

bool TextReader::decode_hex_escape(std::uint16_t& out) {
    // With fewer than four bytes left the rest counts as consumed, which puts the error at the end
    // of the text.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return error(Syntax::eof_while_parsing_string);
    }
    unsigned v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
    }
    // All four bytes are consumed before a bad digit is reported, so the error stands after the
    // group and not at the wrong digit.
    index_ += 4;
    if (!ok) return error(Syntax::invalid_escape);
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Called with the backslash already eaten; appends the decoded character to `out`.
bool TextReader::parse_escape(std::string& out) {
    int c = next_char();
    switch (c) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return error(c < 0 ? Syntax::eof_while_parsing_string : Syntax::invalid_escape);
    }
    std::uint16_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Syntax::lone_leading_surrogate_in_hex_escape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return true;
    }
    // A high surrogate must be followed by an escaped low one.
    for (char expected : {'\\', 'u'}) {
        int p = peek();
        if (p < 0) return error(Syntax::eof_while_parsing_string);
        // Eaten before the comparison, so the position includes the byte that broke the pair.
        eat_char();
        if (p != expected) return error(Syntax::unexpected_end_of_hex_escape);
    }
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Syntax::lone_leading_surrogate_in_hex_escape);
    append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u);
    return true;
}

namespace {

// Repeats one byte across the word: 0x22 becomes 0x2222222222222222, so all eight bytes are
// compared at once.
constexpr std::uint64_t bytes_of(unsigned char b) { return 0x0101010101010101ull * b; }

// How many of the eight bytes at p come before the first one that ends a run
// of plain text (a byte of 0x80 or more, a quote, a backslash or a control
// character); 8 when there is none. Flags above the first true one may be
// false, the lowest never is.
inline std::size_t plain_ascii_prefix(const char* p) noexcept {
    // The count below relies on the first byte in memory being the lowest in the word, which holds
    // only for little-endian.
    static_assert(std::endian::native == std::endian::little);
    std::uint64_t w;
    // Copied because `p` can have any alignment. The caller must guarantee eight readable bytes.
    std::memcpy(&w, p, sizeof w);
    // Subtracting 1 sets the top bit of a zero byte, and `& ~x` removes bytes that had it already.
    // A borrow out of a matching byte can flag its upper neighbour wrongly, but not a lower one.
    const auto zero_byte = [](std::uint64_t x) { return (x - bytes_of(0x01)) & ~x; };
    const std::uint64_t stop =
        (w | zero_byte(w ^ bytes_of('"')) | zero_byte(w ^ bytes_of('\\')) | ((w - bytes_of(0x20)) & ~w)) &
        bytes_of(0x80);
    // For `abc"defg` the lowest flag is the top bit of byte 3, bit 31, and 31 / 8 gives 3 plain
    // bytes.
    return stop == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(stop)) / 8;
}

}  // namespace

// One pass over the bytes: runs are copied whole, and each multi-byte
// sequence is checked where it stands. A bad one is only reported at the
// closing quote, so the error and its position are those of a check of the
// finished text (a missing quote or a control character is reported first).
bool TextReader::parse_str(std::string& out) {
    // `out` must not be the buffer that the reader's text lives in, as it is cleared before
    // reading. On failure it may hold part of the string.
    out.clear();
    bool bad_utf8 = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    for (;;) {
        std::size_t start = index_;
        while (index_ < size) {
            if (size - index_ >= 8) {
                // A result below 8 leaves the index on the byte that stopped the run, and the code
                // below sorts out which kind it is. The last seven or fewer bytes are taken one at
                // a time, so nothing past the end is read.
                const std::size_t plain = plain_ascii_prefix(text_.data() + index_);
                index_ += plain;
                if (plain == 8) continue;
            }
            const unsigned char b = bytes[index_];
            if (b < 0x80) {
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++index_;
                continue;
            }
            std::uint32_t cp;
            const std::size_t len = utf8_sequence(bytes + index_, size - index_, cp);
            bad_utf8 = bad_utf8 || len == 0;
            // A length of 0 marks a bad sequence; moving on by one byte keeps the loop advancing.
            index_ += len == 0 ? 1 : len;
        }
        // The run goes out before its terminator is handled, so an escape's character lands in
        // order: `a\tb` appends "a", then the tab, then "b".
        out.append(text_.data() + start, index_ - start);
        if (index_ == size) return error(Syntax::eof_while_parsing_string);
        char b = text_[index_];
        if (b == '"') {
            eat_char();
            if (bad_utf8) return error(Syntax::invalid_unicode_code_point);
            return true;
        }
        if (b == '\\') {
            eat_char();
            if (!parse_escape(out)) return false;
            continue;
        }
        // The control character counts as consumed, so a raw line feed inside a string is reported
        // at column 0 of the following line.
        eat_char();
        return error(Syntax::control_character_while_parsing_string);
    }
}

// Skipped values are walked with an explicit stack: no depth limit, and no
// recursion however deep the nesting. Texts and numbers go through the same
// parsers as read values, so a skipped member is refused for exactly what a
// read one would be (bad UTF-8, a lone surrogate, an out-of-range number).
bool TextReader::skip_value() {
    std::string frames;  // enclosing brackets, innermost last
    // The bracket directly around the value being read, 0 at the top level. It is kept apart from
    // `frames`, which holds only the brackets outside it, so a flat container pushes nothing.
    char enclosing = 0;
    for (;;) {
        int c = parse_whitespace();
        char frame = 0;
        switch (c) {
            case -1:
                return peek_error(Syntax::eof_while_parsing_value);
            case 'n':
                eat_char();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat_char();
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                eat_char();
                if (!parse_ident("alse")) return false;
                break;
            case '"':
                eat_char();
                if (!parse_str(scratch_)) return false;
                break;
            case '[':
            case '{':
                // A container opens inside another, so the outer bracket is saved. In `[[1],2]`
                // one bracket is pushed here and popped again when the inner list closes.
                if (enclosing) frames += enclosing;
                enclosing = 0;
                eat_char();
                frame = static_cast<char>(c);
                break;
            default: {
                if (c != '-' && !is_digit(c)) return peek_error(Syntax::expected_some_value);
                const std::size_t start = index_;
                if (c == '-') eat_char();
                Number ignored;
                if (!parse_number(c != '-', start, ignored)) return false;
            }
        }

        bool accept_comma = false;
        // No container was opened, so a scalar has just ended: either it was the whole value, or
        // its container goes on with a comma or a closing bracket.
        if (frame == 0) {
            if (enclosing) {
                frame = enclosing;
                enclosing = 0;
            } else if (!frames.empty()) {
                frame = frames.back();
                frames.pop_back();
            } else {
                return true;
            }
            accept_comma = true;
        }

        // Closes as many containers as end here, then stops in front of the next value or key.
        // `accept_comma` is false only just after an opening bracket, where `[]` may close and a
        // comma is no separator.
        for (;;) {
            int d = parse_whitespace();
            if (d == ',' && accept_comma) {
                // Leaves without looking for a closing bracket, so `[1,]` fails on the next round
                // with "expected value" and `{"a":1,}` below with "key must be a string".
                eat_char();
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                eat_char();
                if (frames.empty()) return true;
                frame = frames.back();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (d < 0) {
                return peek_error(frame == '[' ? Syntax::eof_while_parsing_list
                                               : Syntax::eof_while_parsing_object);
            }
            if (accept_comma) {
                return peek_error(frame == '[' ? Syntax::expected_list_comma_or_end
                                               : Syntax::expected_object_comma_or_end);
            }
            break;
        }

        // Before a member's value, its key and colon are checked and dropped. The key is decoded
        // into scratch_, so that buffer holds nothing useful afterwards.
        if (frame == '{') {
            int d = parse_whitespace();
            if (d != '"')
                return peek_error(d < 0 ? Syntax::eof_while_parsing_object
                                        : Syntax::key_must_be_a_string);
            eat_char();
            if (!parse_str(scratch_)) return false;
            d = parse_whitespace();
            if (d != ':')
                return peek_error(d < 0 ? Syntax::eof_while_parsing_object
                                        : Syntax::expected_colon);
            eat_char();
        }
        enclosing = frame;
    }
}

// Recurses once per container, with enter_nested bounding the depth. On failure `out` may already
// hold a partial value, so use it only when this returns true.
bool TextReader::read_any(nlohmann::json& out) {
    int c = parse_whitespace();
    switch (c) {
        case -1:
            return peek_error(Syntax::eof_while_parsing_value);
        case 'n':
            eat_char();
            out = nullptr;
            return parse_ident("ull");
        case 't':
        case 'f':
            eat_char();
            out = c == 't';
            return parse_ident(c == 't' ? "rue" : "alse");
        case '"': {
            eat_char();
            std::string s;
            if (!parse_str(s)) return false;
            out = std::move(s);
            return true;
        }
        case '[': {
            if (!enter_nested()) return false;
            eat_char();
            // Assigned before the first element so that `[]` yields an empty array and not null;
            // the object branch does the same.
            out = nlohmann::json::array();
            bool first = true;
            bool ok = true;
            for (;;) {
                Step s = next_element(first);
                if (s == Step::end) break;
                nlohmann::json e;
                if (s == Step::error || !read_any(e)) {
                    ok = false;
                    break;
                }
                out.push_back(std::move(e));
            }
            // Runs for success and failure alike, which keeps the depth count paired with
            // enter_nested. The closing bracket is consumed only if all elements were read.
            leave_nested();
            return ok && end_seq();
        }
        case '{': {
            if (!enter_nested()) return false;
            eat_char();
            out = nlohmann::json::object();
            bool first = true;
            bool ok = true;
            std::string key;
            for (;;) {
                Step s = next_key(first, key);
                if (s == Step::end) break;
                nlohmann::json v;
                if (s == Step::error || !object_colon() || !read_any(v)) {
                    ok = false;
                    break;
                }
                // A key given twice keeps its last value.
                out[key] = std::move(v);
            }
            leave_nested();
            return ok && end_map();
        }
        default:
            break;
    }
    if (c != '-' && !is_digit(c)) return peek_error(Syntax::expected_some_value);
    Number n;
    std::size_t start = index_;
    if (c == '-') eat_char();
    if (!parse_number(c != '-', start, n)) return false;
    // Each kind is assigned with its own C++ type, so the result keeps unsigned, signed and
    // floating numbers apart: `1` is stored as an integer and `1.0` as a double.
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            out = n.u;
            break;
        case Number::Kind::signed_int:
            out = n.i;
            break;
        case Number::Kind::floating:
            out = n.f;
            break;
    }
    return true;
}

}  // namespace tolvaranix::json::detail
