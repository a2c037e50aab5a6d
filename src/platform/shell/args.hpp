// Reading the arguments of a page call: each argument is taken by name from
// the call's object of arguments and read by the program's JSON reader, with
// the texts the page has always been given for a missing or unreadable one.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

inline std::string missing_arg_message(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

inline std::string invalid_arg_message(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A required argument: missing fails, null is read like any other value
// (so it fails unless T accepts it).
template <class T>
Result<T> required_arg(const Invocation& call, std::string_view key) {
    if (!call.args.is_object()) return fail(missing_arg_message(call.command, key));
    auto it = call.args.find(key);
    if (it == call.args.end()) return fail(missing_arg_message(call.command, key));
    auto value = json::read_record<T>(*it);
    if (!value) return fail(invalid_arg_message(call.command, key, value.error()));
    return value;
}

// An optional argument: missing or null is absent.
template <class T>
Result<std::optional<T>> optional_arg(const Invocation& call, std::string_view key) {
    if (!call.args.is_object()) return std::optional<T>{};
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<T>{};
    auto value = json::read_record<T>(*it);
    if (!value) return fail(invalid_arg_message(call.command, key, value.error()));
    return std::optional<T>(std::move(*value));
}

}  // namespace tolvaranix::platform
