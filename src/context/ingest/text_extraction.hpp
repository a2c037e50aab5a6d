// Plain text of one file, for indexing: extract_text() chooses the reader by
// the file name (text and code as is, PDF, Word documents, images refused)
// and sniffs the content of names of no known kind.
//
// Pure functions of their arguments; any number may run at once. The caller
// reads the file (already admitted under the size limit) and hands over the
// bytes; every failure is a French error text shown to the user as is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "context/ingest/file_kinds.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_ocr.hpp"

namespace tolvaranix::ingest {

// Splits at runs of Unicode White_Space and joins with single spaces.
using base::normalize_whitespace;

struct ExtractOptions {
    // Cap on the unpacked word/document.xml of a .docx: the settings'
    // file-size limit ("maxFileMb" × 1 MiB); 10 MiB by default.
    std::uint64_t max_unpacked_bytes = 10ull << 20;
    pdf_ocr::OcrOptions ocr;
    // Time and inflated content that a PDF's text layer may take.
    pdf_ocr::TextLayerLimits text_layer;
};

Result<std::string> extract_text(std::string_view file_name, std::string_view bytes, const ExtractOptions& options = {});

}  // namespace tolvaranix::ingest
