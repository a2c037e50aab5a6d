// JSON text writers: compact (replies, events, relay frames) and pretty
// (settings.json: two spaces per level, ": " after keys, [] and {} for empty
// containers, no final line break).
//
// Values held as nlohmann::json are written with their object keys in byte
// order at every depth (the map keeps them so); nlohmann::ordered_json keeps
// insertion order. Floats use our formatter, strings are escaped in one form
// (short escapes for \b \f \n \r \t, \u00xx for the other
// control characters, everything else as UTF-8; invalid UTF-8 becomes U+FFFD).
// Writers never fail. A Writer is a plain value: one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::json {

std::string write_value(const nlohmann::json& value);
std::string write_value(const nlohmann::ordered_json& value);
std::string write_value_pretty(const nlohmann::ordered_json& value);

namespace detail {

// Streaming writer behind write_record and write_value. Containers are opened
// and closed explicitly; key() and element() put the separators.
class Writer {
  public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void element();
    void end_array();

    void null();
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void f32(float v);
    void string(std::string_view v);
    void value(const nlohmann::json& v);
    void value(const nlohmann::ordered_json& v);
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    // A value this writer (compact) wrote before, put in as it stands.
    void written(std::string_view text);

    std::string take() { return std::move(out_); }

  private:
    void newline_indent();
    template <class J>
    void any(const J& v);

    std::string out_;
    bool pretty_;
    bool has_value_ = false;
    int depth_ = 0;
};

}  // namespace detail
}  // namespace tolvaranix::json
