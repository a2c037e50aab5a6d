#include "base/json/value_reader.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/json/floats.hpp"
#include "base/json/utf8.hpp"

namespace tolvaranix::json::detail {
namespace {

// Characters that error texts show as \u{..}: marks that would fuse with the
// quote, and everything that does not print (controls, format characters,
// separators other than the space, private use, unassigned).
bool shown_escaped(std::uint32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return false;
    if (cp < 0x20 || cp == 0x7F) return true;
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string quote_for_message(std::string_view s) {
    std::string out = "\"";
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp = 0xFFFD;
        std::size_t len = utf8_sequence(p + i, s.size() - i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        switch (cp) {
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (shown_escaped(cp))
                    out += fmt::format("\\u{{{:x}}}", cp);
                else
                    append_utf8(out, cp);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string describe_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", display_f64(v.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + quote_for_message(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::binary:
            return "byte array";
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
    }
    return "null";
}

std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count) {
    if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", found);
    std::string expected;
    if (count == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (count == 2) {
        expected = fmt::format("either `{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

bool ValueReader::invalid_type(const nlohmann::json& found, std::string_view expected) {
    return custom(fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}

bool ValueReader::invalid_value(const nlohmann::json& found, std::string_view expected) {
    return custom(fmt::format("invalid value: {}, expected {}", describe_value(found), expected));
}

bool ValueReader::custom(std::string message) {
    if (failed_) return false;
    failed_ = true;
    message_ = std::move(message);
    return false;
}

}  // namespace tolvaranix::json::detail
