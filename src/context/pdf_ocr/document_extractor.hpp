// The document extractor: poppler reads a PDF's text layer, tesseract reads
// the text of one image (French and English models, LSTM engine).
//
// Both calls keep no document between calls; the text layer is read in a
// fresh process (this program started again as the reader, never a copy of
// this busy process), killed with its whole group when it passes its time or
// its memory. The OCR
// engine is created once per calling thread and reused by that thread only,
// so any number of threads may recognise images at once. Library faults
// (exceptions, error output) stay inside: callers get a French error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::pdf_ocr {

// What one file's text layer may cost.
struct TextLayerLimits {
    std::chrono::milliseconds max_time = std::chrono::seconds(60);
    // Inflated content of one page (its streams and form objects).
    std::size_t max_page_content = 4u << 20;
    // Memory the reading process may hold.
    std::size_t max_memory = 512u << 20;
    // The reading program and its arguments: the PDF on its input, its answer
    // on its output ("t" and the text, or "e" and an error text). Empty: this
    // program, started again as poppler's reader.
    std::vector<std::string> reader;
};

// The texts of the limits, which only say this file cannot be indexed: their
// errors are of kind cannot_index.
std::string pdf_too_complex_text(std::size_t max_page_content);
std::string pdf_time_out_text(std::chrono::milliseconds max_time);
std::string pdf_too_much_memory_text(std::size_t max_memory);

// The text of every page, pages separated by a line feed; an error text when
// poppler cannot open the document or it is locked by a password, or when a
// limit is met: a page past max_page_content is refused before poppler
// reads anything; a read that runs past max_time or max_memory is killed
// and answers the time-out or memory text.
Result<std::string> pdf_document_text(std::string_view pdf, const TextLayerLimits& limits = {});

// Recognises the text of one encoded image (JPEG, PNG…). `budget` bounds the
// recognition time; the text comes back as tesseract returns it.
Result<std::string> recognize_image(std::string_view encoded, std::chrono::milliseconds budget);

// Silences the error output of poppler and leptonica, once per process.
void silence_document_libraries();

}  // namespace tolvaranix::pdf_ocr
