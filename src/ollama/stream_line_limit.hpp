// The longest line a streamed model answer may hold, from the local server or
// a cloud provider, and the text the user reads when a line passes it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvaranix::ollama {

inline constexpr std::size_t max_stream_line_bytes = std::size_t{16} << 20;

inline constexpr std::string_view stream_line_too_long_text =
    "Réponse interrompue : une ligne du flux dépasse 16 Mio.";

}  // namespace tolvaranix::ollama
