// Arguments and answers of the program's window commands.
//
// Each argument is read by its camelCase key with the reader of its type; the
// first failure is answered as
//   invalid args `KEY` for command `"NAME"`: REASON
// where "NAME" is the command's label (its name between two double quotes)
// and REASON tells a missing key ("command "NAME" missing required key KEY")
// or gives the JSON reader's own text for a value of another type or out of
// range. An optional argument that is absent or null is none.
//
// Success values are written by their record's writer in declared key order
// (absent optionals as null, floats in the shortest form that reads back);
// nothing answers null. Failures answer the error text unchanged.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "lib/settings.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

// The command name between two double-quote characters.
std::string command_label(std::string_view name);

template <class T>
Result<T> arg(const platform::Invocation& call, std::string_view key) {
    return platform::required_arg<T>(call, key, command_label(call.command));
}

template <class T>
Result<std::optional<T>> arg_or_none(const platform::Invocation& call, std::string_view key) {
    return platform::optional_arg<T>(call, key, command_label(call.command));
}

// A whole HostSettings record; members missing from it take their defaults.
Result<lib::HostSettings> settings_arg(const platform::Invocation& call, std::string_view key);

// The JSON text of a success value.
template <class T>
std::string answer_json(const T& value) {
    return json::write_record(value);
}

inline void answer(platform::Responder& responder, const Status& outcome) {
    if (outcome) responder.resolve_null();
    else responder.reject(outcome.error());
}

template <class T>
void answer(platform::Responder& responder, const Result<T>& outcome) {
    if (outcome) responder.resolve_json(answer_json(*outcome));
    else responder.reject(outcome.error());
}

}  // namespace tolvaranix::commands
