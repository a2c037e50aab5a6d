// The document reader: the program that holds poppler, qpdf and tesseract,
// so the host loads none of them. The host starts it beside itself, a fresh
// process for each PDF it reads, and one per OCR thread that stays for that
// thread's images (loading the models takes far longer than reading a page).
// Its answers follow reader_protocol.hpp.
//
// Library faults (exceptions, error output) stay inside: callers get a
// French error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::document_reader {

// The text of every page, pages separated by a line feed. A page whose
// content inflates past max_page_content is refused before poppler reads
// anything; an error text when poppler cannot open the document or it is
// locked by a password.
Result<std::string> text_layer(std::string_view pdf, std::size_t max_page_content);

// Recognises the text of one encoded image (JPEG, PNG…) with this thread's
// engine (French and English models, LSTM engine, automatic page
// segmentation). `budget` bounds the recognition time; the text comes back
// as tesseract returns it.
Result<std::string> recognize_image(std::string_view encoded, std::chrono::milliseconds budget);

// Keeps tesseract's OpenMP regions on the calling thread, unless the user
// set OMP_THREAD_LIMIT: libgomp keeps its levels per thread.
void limit_openmp_on_this_thread();

// Silences the error output of poppler and leptonica, once per process.
void silence_document_libraries();

// The reader program's whole run: its arguments as reader_protocol.hpp says.
int serve(int argc, char** argv);

}  // namespace tolvaranix::document_reader
