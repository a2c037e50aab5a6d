// Error keeping for read_record(value): the same texts as the text reader,
// without a position. Object members are met in key order (the value keeps
// them sorted) and a key cannot occur twice. Not thread-safe: one per read.
#pragma once

#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::json::detail {

class ValueReader {
  public:
    bool invalid_type(const nlohmann::json& found, std::string_view expected);
    bool invalid_value(const nlohmann::json& found, std::string_view expected);
    bool custom(std::string message);
    bool failed() const noexcept { return failed_; }
    const std::string& message() const noexcept { return message_; }

  private:
    bool failed_ = false;
    std::string message_;
};

// How an unexpected value is named in error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& v);
// A text between double quotes, escaped the way every reader message quotes it.
std::string quote_for_message(std::string_view s);
// "unknown variant `x`, expected one of `a`, `b`" and its one- and two-name forms.
std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count);

}  // namespace tolvaranix::json::detail
