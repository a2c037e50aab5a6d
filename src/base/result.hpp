// Result<T>: the error convention of the whole program.
//
// Every operation that can fail returns Result<T>; the error is the exact text
// that reaches the user (mostly French), so callers pass it on unchanged.
// No exception crosses a module boundary: library exceptions are caught where
// the library is called and turned into such a text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvaranix {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// Moves a result's value into `into`, or hands its error on.
template <class T>
Status take(Result<T>&& value, T& into) {
    if (!value) return fail(value.error());
    into = std::move(*value);
    return {};
}

}  // namespace tolvaranix
