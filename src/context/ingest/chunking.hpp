// Cuts a document's text into overlapping chunks for embedding and retrieval.
//
// The text is whitespace-collapsed first. The window is 4 bytes per token
// (at least 200 bytes), consecutive chunks overlap by a tenth of it, and no
// bound ever splits a UTF-8 character. Pure function; cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaranix::ingest {

std::vector<std::string> chunk_text(std::string_view text, std::size_t tokens);

}  // namespace tolvaranix::ingest
