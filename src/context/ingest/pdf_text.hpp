// Text of a PDF: the text layer, then the strings shown by the page content,
// then OCR of the page images. Only the last stage's failure is reported.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_ocr.hpp"

namespace tolvaranix::ingest {

// A text layer past its limits (pdf_document_text) ends here with its
// error. When qpdf cannot load the file, the content scan reads its raw
// bytes instead (raw_content_bytes).
Result<std::string> read_pdf_text(std::string_view bytes, const pdf_ocr::OcrOptions& ocr = {},
                                  const pdf_ocr::TextLayerLimits& text_layer = {});

// The literal strings of the Tj/TJ lines of page content, escapes undone,
// white space collapsed. A string in UTF-8 is taken as it is, any other is
// read byte by byte as PDFDocEncoding (Latin-1 above 0xA0). Strings holding
// control characters are dropped: they are bytes of a font encoding or of
// binary data, not text.
std::string scan_shown_strings(std::string_view content);

}  // namespace tolvaranix::ingest
