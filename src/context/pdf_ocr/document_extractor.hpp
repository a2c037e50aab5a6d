// The document extractor: the document reader installed beside this program
// (poppler, qpdf, tesseract; see context/document_reader) reads a PDF's text
// layer and the text of one image (French and English models, LSTM engine),
// so this process loads none of those libraries.
//
// Neither call keeps a document between calls; the text layer is read in a
// fresh reader process (never a copy of this busy process), killed with its
// whole group when it passes its time or its memory. Each calling thread
// has an OCR reader of its own, started on its first image and kept for the
// next ones (the models load once), so any number of threads may recognise
// images at once; one that passes its deadline is killed with its group and
// the next image starts another. Errors come back with their kind; a reader
// that cannot start, or ends without its answer, fails with a French text of
// kind reader_failed: that says nothing of the document, which is read again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
    // The text the reader may answer: a document's text, which the settings'
    // file-size limit bounds ("maxFileMb" × 1 MiB); 10 MiB by default. A
    // reader that writes more is ended as soon as it passes it.
    std::size_t max_text = 10u << 20;
    // The reading program and its arguments: the PDF on its input, its answer
    // on its output ("t" and the text, or "e", the error's kind byte and its
    // text). Empty: the document reader beside this program.
    std::vector<std::string> reader;
};

// The texts of the limits, which only say this file cannot be indexed: their
// errors are of kind cannot_index.
std::string pdf_too_complex_text(std::size_t max_page_content);
std::string pdf_time_out_text(std::chrono::milliseconds max_time);
std::string pdf_too_much_memory_text(std::size_t max_memory);
std::string pdf_too_much_text_text(std::size_t max_text);

// The text of every page, pages separated by a line feed; an error text when
// poppler cannot open the document or it is locked by a password, or when a
// limit is met: a page past max_page_content is refused before poppler
// reads anything; a read that runs past max_time or max_memory is killed
// and answers the time-out or memory text.
Result<std::string> pdf_document_text(std::string_view pdf, const TextLayerLimits& limits = {});

// Recognises the text of one encoded image (JPEG, PNG…). `budget` bounds the
// recognition time; the text comes back as tesseract returns it. A reply
// outside the reader's protocol (past its bound, or bytes after it) ends the
// reader and is of kind protocol_fault; the next image gets a fresh reader.
Result<std::string> recognize_image(std::string_view encoded, std::chrono::milliseconds budget);

// The same on the OCR reader `reader` (program and arguments, speaking the
// document reader's OCR mode): one process, kept for every call of the
// recognizer it gives, which runs one call at a time.
std::function<Result<std::string>(std::string_view, std::chrono::milliseconds)> ocr_reader_recognizer(
    std::vector<std::string> reader);

// The document reader this program starts: beside its own file.
const std::string& document_reader_path();

// One answer of the document reader in `mode` (see reader_protocol.hpp) for
// `document`, within the time, memory and text of `limits` (its `reader`
// unused): the mode's result, or the reader's error with its kind. Page
// contents are bounded by `number`, images by the document's size.
Result<std::string> ask_document_reader(std::string_view mode, std::size_t number, std::string_view document,
                                        const TextLayerLimits& limits = {});

}  // namespace tolvaranix::pdf_ocr
