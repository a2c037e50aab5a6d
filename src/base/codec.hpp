// Byte codecs and digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::base {

// Standard alphabet, '=' padding.
std::string base64_encode(std::string_view bytes);

// Strict: standard alphabet only, length a multiple of 4, correct padding,
// unused bits zero, no white space.
Result<std::string> base64_decode(std::string_view text);
// The length base64_decode would give, after the same checks (and with the
// same error texts), without decoding.
Result<std::size_t> base64_decoded_size(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Lower-case hex of the SHA-256 digest (64 characters).
std::string sha256_hex(std::string_view bytes);

// Lower-case hex, two characters per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace tolvaranix::base
