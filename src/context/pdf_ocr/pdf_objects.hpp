// What the OCR stage and the raw text scan read from a PDF's objects, read
// by the document reader (qpdf) in a fresh process of its own, within the
// default time and memory of a text layer (TextLayerLimits).
//
// Pure functions of the bytes: each call loads its own document and keeps
// nothing. Damaged files are loaded with qpdf's recovery and its warnings
// silenced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::pdf_ocr {

// The JPEG data of the page images, each distinct image object once, in
// page order. A page without resources of its own takes those of its
// nearest ancestor in the page tree. An image is taken when its last filter
// is DCTDecode and only FlateDecode layers (undone there) come before it.
// Error: qpdf's description of why the file cannot be loaded, or the
// reader's own.
Result<std::vector<std::string>> collect_jpeg_images(std::string_view pdf);

// The decoded content streams of every page, in page order, one line feed
// after each. Streams whose filters cannot be undone are left out, and the
// whole stops at max_bytes. Error: qpdf's description of why the file
// cannot be loaded, or the reader's own.
Result<std::string> decoded_page_contents(std::string_view pdf, std::size_t max_bytes);

// For a file qpdf cannot load: its raw bytes outside stream bodies, with the
// bodies that may be page content (unfiltered or Flate alone, no image or
// font, no encrypted file) inflated in their place; at most max_bytes.
// Empty when the reader gives no answer.
std::string raw_content_bytes(std::string_view pdf, std::size_t max_bytes);

}  // namespace tolvaranix::pdf_ocr
