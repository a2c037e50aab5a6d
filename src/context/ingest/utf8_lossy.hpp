// Lossy UTF-8 decoding and the character tests that the content sniff and
// the raw PDF scan share. Internal to the ingest module.
#pragma once

#include <string>
#include <string_view>

namespace tolvaranix::ingest::detail {

// Valid sequences are kept; each maximal invalid subpart becomes one U+FFFD
// (the usual lossy rule, so a cut three-byte sequence is one mark, not two).
std::string decode_utf8_lossy(std::string_view bytes);

// Unicode letters and numbers.
bool is_alphanumeric(char32_t c);

// U+FFFD and the control characters that are not white space: what binary
// data turns into when it is read as text.
bool is_binary_mark(char32_t c);

}  // namespace tolvaranix::ingest::detail
