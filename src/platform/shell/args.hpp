// Reading the arguments of a page call: each argument is taken by name from
// the call's object of arguments and read by the program's JSON reader.
//
// Two forms of failure text. With a label (the program's commands, which give
// their quoted name, see commands/args.hpp) every failure is
// "invalid args `KEY` for command `LABEL`: REASON", a missing key included.
// Without one (the shell's plugins and modules) the label is the bare command
// name and a missing key answers the bare reason
// "command NAME missing required key KEY", as the page's shell script expects.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

inline std::string invalid_arg_message(std::string_view label, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, label, reason);
}

inline std::string missing_arg_message(std::string_view label, std::string_view key) {
    return invalid_arg_message(label, key, fmt::format("command {} missing required key {}", label, key));
}

inline std::string unnamed_arg_message(std::string_view label) {
    return invalid_arg_message(label, "",
                               fmt::format("command {} has an argument with no name with a non-optional value", label));
}

// A required argument: missing fails, null is read like any other value
// (so it fails unless T accepts it).
template <class T>
Result<T> required_arg(const Invocation& call, std::string_view key, std::string_view label) {
    if (key.empty()) return fail(unnamed_arg_message(label));
    if (!call.args.is_object()) return fail(missing_arg_message(label, key));
    auto it = call.args.find(key);
    if (it == call.args.end()) return fail(missing_arg_message(label, key));
    auto value = json::read_record<T>(*it);
    if (!value) return fail(invalid_arg_message(label, key, value.error()));
    return value;
}

template <class T>
Result<T> required_arg(const Invocation& call, std::string_view key) {
    auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (!call.args.is_object() || it == call.args.end())
        return fail(fmt::format("command {} missing required key {}", call.command, key));
    return required_arg<T>(call, key, call.command);
}

// An optional argument: missing or null is absent.
template <class T>
Result<std::optional<T>> optional_arg(const Invocation& call, std::string_view key, std::string_view label) {
    if (!call.args.is_object()) return std::optional<T>{};
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<T>{};
    auto value = json::read_record<T>(*it);
    if (!value) return fail(invalid_arg_message(label, key, value.error()));
    return std::optional<T>(std::move(*value));
}

template <class T>
Result<std::optional<T>> optional_arg(const Invocation& call, std::string_view key) {
    return optional_arg<T>(call, key, call.command);
}

}  // namespace tolvaranix::platform
