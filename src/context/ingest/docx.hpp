// Text of a Word document (.docx): the body of word/document.xml without its
// markup, white space collapsed. Pure function of the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::ingest {

// `max_xml_bytes` caps the unpacked size of word/document.xml (hostile
// archives compress a gigabyte into a few kilobytes). Paragraph, line-break
// and tab elements read as white space; XML's predefined entities and
// character references are decoded. Errors: the ZIP reader's description,
// "DOCX invalide (document.xml introuvable)", "DOCX vide ou illisible." and
// the size-limit text.
Result<std::string> read_docx_text(std::string_view bytes, std::uint64_t max_xml_bytes);

// The markup walk on its own: tags removed, the elements above turned into
// white space, references decoded, control bytes that XML forbids (NUL…)
// dropped. Not collapsed.
std::string strip_document_xml(std::string_view xml);

}  // namespace tolvaranix::ingest
