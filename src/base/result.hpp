// Result<T>: the error convention of the whole program.
//
// Every operation that can fail returns Result<T>. Its error is an Error: the
// exact text that reaches the user (mostly French), which callers pass on
// unchanged, and a small ErrorKind beside it, set where the error is made, for
// the few callers that must tell one failure from another. Code branches on
// the kind, never on the words, so a message can be reworded freely.
// No exception crosses a module boundary: library exceptions are caught where
// the library is called and turned into such an error.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tolvaranix {

// What a caller may need to know about a failure beyond its text. Most errors
// are `general`: they are shown or passed on, never told apart.
enum class ErrorKind : std::uint8_t {
    general,
    cancelled,     // the user or the program stopped the work on purpose
    too_large,     // the input is over a size limit
    refused,       // a store limit stops the work (how many bases, documents per base)
    busy,          // the same work is already running
    cannot_index,  // this file cannot be indexed (format, bytes, extraction limits): it is passed over
    timed_out,     // a time limit ran out: the peer did not answer in time
    unreachable,   // no connection could be made: nothing listens at the address, or it cannot be reached
    disk_full,     // a write found no space left on its file system (the work can go on once there is)
    not_found,     // a program the work needs is not there
    protocol_fault,  // a process of ours answered outside its protocol: it is ended, nothing more of it is used
    reader_failed,   // a reader process of ours could not start or ended without its answer: the input is read again later
    locked,          // a store of secrets is locked: the desktop must unlock it, nothing is absent
};
// The last kind: a kind read from another process is one of these or none.
inline constexpr ErrorKind last_error_kind = ErrorKind::locked;

// The kind's name as the page reads it: "general", "timed_out", "not_found"…
constexpr std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::general: break;
        case ErrorKind::cancelled: return "cancelled";
        case ErrorKind::too_large: return "too_large";
        case ErrorKind::refused: return "refused";
        case ErrorKind::busy: return "busy";
        case ErrorKind::cannot_index: return "cannot_index";
        case ErrorKind::timed_out: return "timed_out";
        case ErrorKind::unreachable: return "unreachable";
        case ErrorKind::disk_full: return "disk_full";
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::protocol_fault: return "protocol_fault";
        case ErrorKind::reader_failed: return "reader_failed";
        case ErrorKind::locked: return "locked";
    }
    return "general";
}

// Whether a failure lies in the input itself (its format, its bytes, its size),
// so only a change of the input can make it work. Any other failure (a server
// away or slow, a reader that died, a locked keyring, a full disk) is outside
// the work: nothing is recorded that would keep a later try from doing it.
constexpr bool fails_for_the_input(ErrorKind kind) {
    return kind == ErrorKind::cannot_index || kind == ErrorKind::too_large;
}

// The text is the error itself: an Error reads as the std::string it holds
// (formatting, concatenation, string parameters), and any string converts to
// a `general` Error, so `fail(fmt::format(...))` and `std::unexpected("...")`
// make one. Copying or moving an Error keeps its kind; reading it as a plain
// string keeps the text only.
class Error : public std::string {
public:
    Error() = default;
    Error(std::string text) : std::string(std::move(text)) {}
    Error(const char* text) : std::string(text) {}
    Error(std::string_view text) : std::string(text) {}
    Error(ErrorKind kind, std::string text) : std::string(std::move(text)), kind_(kind) {}

    ErrorKind kind() const noexcept { return kind_; }
    bool is(ErrorKind kind) const noexcept { return kind_ == kind; }
    const std::string& text() const noexcept { return *this; }

private:
    ErrorKind kind_ = ErrorKind::general;
};

// A failed check in the tests shows the text, not its characters one by one.
void PrintTo(const Error& error, std::ostream* out);

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}

// Moves a result's value into `into`, or hands its error on.
template <class T>
Status take(Result<T>&& value, T& into) {
    if (!value) return fail(std::move(value.error()));
    into = std::move(*value);
    return {};
}

}  // namespace tolvaranix
