// Strict tokenizer over JSON text, the engine under read_record(text).
//
// Its rules, error texts and positions are those of every JSON record the
// program reads and stores: only space, tab, LF and CR count as white space; a
// failure carries " at line L column C" where the column is the number of
// bytes already consumed on the line when the fault was seen (or one more for
// faults seen by looking at the next byte); nesting is limited to 128 levels,
// except inside skipped values, which are walked without recursion.
//
// Every step returns false once an error is set; the first error wins.
// Record-level errors (missing or duplicate field, bad length) are set
// without a position and placed when the enclosing container has been closed.
// Not thread-safe: one reader per parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::json::detail {

enum class Syntax : std::uint8_t {
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_some_ident,
    expected_some_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_while_parsing_string,
    key_must_be_a_string,
    lone_leading_surrogate_in_hex_escape,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
};

// A number literal as the reader classifies it: non-negative integers that fit
// 64 bits, negative ones that fit 64 bits, everything else as a double.
struct Number {
    enum class Kind : std::uint8_t { unsigned_int, signed_int, floating };
    Kind kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Outcome of one step through the members of an object or array.
enum class Step : std::uint8_t { item, end, error };

class TextReader {
  public:
    explicit TextReader(std::string_view text) noexcept : text_(text) {}

    // --- scanning
    // Skips white space; the next byte (not consumed) or -1 at the end.
    int parse_whitespace() noexcept;
    void eat_char() noexcept { ++index_; }

    // --- errors (all return false)
    bool error(Syntax code);       // at the current index
    bool peek_error(Syntax code);  // one byte further
    bool custom(std::string message);
    // Reads the value at hand to name it, then fails with
    // "invalid type: {found}, expected {expected}".
    bool invalid_type(std::string_view expected);
    bool number_invalid_type(const Number& n, std::string_view expected);
    bool number_invalid_value(const Number& n, std::string_view expected);
    // A record-level error is placed once its container is closed: white
    // space and the closing bracket, when it comes next, are consumed first.
    // With '\0' the error is placed where the reader stands.
    void settle_error(char closing) noexcept;
    bool failed() const noexcept { return failed_; }
    std::string message() const;

    // --- nesting: call with '[' or '{' peeked, before eat_char().
    bool enter_nested();
    void leave_nested() noexcept { ++remaining_depth_; }

    // --- containers, after the opening bracket has been eaten
    // Next member key of an object (decoded into `key`), or Step::end at '}'.
    Step next_key(bool& first, std::string& key);
    bool object_colon();
    // Whether another array element follows, or Step::end at ']'.
    Step next_element(bool& first);
    // Strict closing after a successful read.
    bool end_map();
    bool end_seq();

    // --- values
    bool read_bool(bool& out);
    bool read_string(std::string& out);
    // Parses a number literal; any other value fails as an invalid type.
    bool read_number(Number& out, std::string_view expected);
    // "null" at hand: consumes it and sets `is_null`.
    bool read_null(bool& is_null);
    bool read_unit();  // null only, expected "unit"
    bool read_any(nlohmann::json& out);
    bool skip_value();
    // Parses the string whose opening quote was just eaten.
    bool parse_str(std::string& out);

    // Whole input consumed, only white space left.
    bool end();

  private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t index) const noexcept;
    int peek() const noexcept {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
    }
    int next_char() noexcept;
    bool parse_ident(std::string_view rest);
    bool parse_number(bool positive, std::size_t start, Number& out);
    bool scan_number(bool& is_float, bool& overflow, std::uint64_t& significand);
    bool parse_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool set_error(std::string message, std::size_t at);

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
    bool failed_ = false;
    bool positioned_ = false;
    std::string message_;
    std::size_t error_index_ = 0;
    std::string scratch_;
};

}  // namespace tolvaranix::json::detail
