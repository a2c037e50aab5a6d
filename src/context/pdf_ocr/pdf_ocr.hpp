// OCR of scanned PDFs: the last stage of PDF text extraction.
//
// ocr_scanned_pdf() first asks the document extractor for the PDF's text,
// and when that gives too little, recognises the JPEG images of its pages one
// after the other on the calling thread. It is slow but keeps no state: any
// number of documents may go through it at once on different threads. The
// work per document is bounded by OcrLimits; a document cut short says so
// at the end of its text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"

namespace tolvaranix::pdf_ocr {

struct OcrLimits {
    std::size_t max_images = 100;
    std::chrono::milliseconds max_time = std::chrono::minutes(5);
};

// Recognises one encoded image within a time budget.
using ImageRecognizer = std::function<Result<std::string>(std::string_view image, std::chrono::milliseconds budget)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct OcrOptions {
    OcrLimits limits;
    ImageRecognizer recognize;  // empty: tesseract (recognize_image)
    SteadyNow now;              // empty: std::chrono::steady_clock::now
};

// The text of a scanned PDF, whitespace-collapsed, each image's text after
// its label "[page N]" (N counts images, recognised or not); or the French
// error text that says why there is none. An image that fails is passed
// over, but a reader that answers outside its protocol fails the document,
// and so does one that ended without its answer or could not start (kind
// reader_failed, its text and none of the document's).
Result<std::string> ocr_scanned_pdf(std::string_view pdf, const OcrOptions& options = {});

}  // namespace tolvaranix::pdf_ocr
