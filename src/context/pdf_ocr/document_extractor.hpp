// The document extractor: poppler reads a PDF's text layer, tesseract reads
// the text of one image (French and English models, LSTM engine).
//
// Both calls are synchronous and keep no document between calls. The OCR
// engine is created once per calling thread and reused by that thread only,
// so any number of threads may recognise images at once. Library faults
// (exceptions, error output) stay inside: callers get a French error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::pdf_ocr {

// The text of every page, pages separated by a line feed; an error text when
// poppler cannot open the document or it is locked by a password.
Result<std::string> pdf_document_text(std::string_view pdf);

// Recognises the text of one encoded image (JPEG, PNG…). `budget` bounds the
// recognition time; the text comes back as tesseract returns it.
Result<std::string> recognize_image(std::string_view encoded, std::chrono::milliseconds budget);

// Silences the error output of poppler and leptonica, once per process.
void silence_document_libraries();

}  // namespace tolvaranix::pdf_ocr
