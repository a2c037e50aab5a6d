#include "base/json/writer.hpp"

#include "base/json/floats.hpp"
#include "base/json/utf8.hpp"

namespace tolvaranix::json {
namespace detail {
namespace {

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the bytes copied as they are
    std::size_t i = 0;
    auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < n) {
        unsigned char b = p[i];
        if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            std::uint32_t cp;
            std::size_t len = utf8_sequence(p + i, n - i, cp);
            if (len != 0) {
                i += len;
                continue;
            }
            flush();
            out += "\xEF\xBF\xBD";
            run = ++i;
            continue;
        }
        flush();
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[b >> 4];
                out += hex[b & 0xF];
        }
        run = ++i;
    }
    flush();
    out += '"';
}

}  // namespace

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::begin_object() {
    out_ += '{';
    ++depth_;
    has_value_ = false;
}

void Writer::key(std::string_view name) {
    if (has_value_) out_ += ',';
    if (pretty_) newline_indent();
    append_quoted(out_, name);
    out_ += pretty_ ? ": " : ":";
}

void Writer::end_object() {
    --depth_;
    if (pretty_ && has_value_) newline_indent();
    out_ += '}';
    has_value_ = true;
}

void Writer::begin_array() {
    out_ += '[';
    ++depth_;
    has_value_ = false;
}

void Writer::element() {
    if (has_value_) out_ += ',';
    if (pretty_) newline_indent();
}

void Writer::end_array() {
    --depth_;
    if (pretty_ && has_value_) newline_indent();
    out_ += ']';
    has_value_ = true;
}

void Writer::null() {
    out_ += "null";
    has_value_ = true;
}

void Writer::boolean(bool v) {
    out_ += v ? "true" : "false";
    has_value_ = true;
}

void Writer::u64(std::uint64_t v) {
    out_ += std::to_string(v);
    has_value_ = true;
}

void Writer::i64(std::int64_t v) {
    out_ += std::to_string(v);
    has_value_ = true;
}

void Writer::f64(double v) {
    append_f64(out_, v);
    has_value_ = true;
}

void Writer::f32(float v) {
    append_f32(out_, v);
    has_value_ = true;
}

void Writer::string(std::string_view v) {
    append_quoted(out_, v);
    has_value_ = true;
}

void Writer::written(std::string_view text) {
    out_ += text;
    has_value_ = true;
}

template <class J>
void Writer::any(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            return boolean(v.template get<bool>());
        case nlohmann::json::value_t::number_integer:
            return i64(v.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return u64(v.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return f64(v.template get<double>());
        case nlohmann::json::value_t::string:
            return string(v.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& e : v) {
                element();
                any(e);
            }
            return end_array();
        case nlohmann::json::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                any(it.value());
            }
            return end_object();
        case nlohmann::json::value_t::binary:
            // Bytes go out as a list of numbers.
            begin_array();
            for (auto b : v.get_binary()) {
                element();
                u64(b);
            }
            return end_array();
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
    }
    null();
}

void Writer::value(const nlohmann::json& v) { any(v); }
void Writer::value(const nlohmann::ordered_json& v) { any(v); }

}  // namespace detail

namespace {
template <class J>
std::string write_any(const J& v, bool pretty) {
    detail::Writer w(pretty);
    w.value(v);
    return w.take();
}
}  // namespace

std::string write_value(const nlohmann::json& value) { return write_any(value, false); }
std::string write_value(const nlohmann::ordered_json& value) { return write_any(value, false); }
std::string write_value_pretty(const nlohmann::ordered_json& value) {
    return write_any(value, true);
}

}  // namespace tolvaranix::json
