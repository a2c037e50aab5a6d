// Text of a PDF: the text layer, then the strings shown by the page content,
// then OCR of the page images. Only the last stage's failure is reported.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/pdf_ocr/pdf_ocr.hpp"

namespace tolvaranix::ingest {

Result<std::string> read_pdf_text(std::string_view bytes, const pdf_ocr::OcrOptions& ocr = {});

// The strings of the Tj/TJ lines of decoded page content, white space
// collapsed. Strings holding U+FFFD or control characters are dropped: they
// are bytes of a font encoding or of binary data, not text.
std::string scan_shown_strings(std::string_view content);

}  // namespace tolvaranix::ingest
