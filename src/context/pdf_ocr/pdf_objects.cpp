#include "context/pdf_ocr/pdf_objects.hpp"

#include "context/document_reader/reader_protocol.hpp"
#include "context/pdf_ocr/document_extractor.hpp"

namespace tolvaranix::pdf_ocr {

Result<std::vector<std::string>> collect_jpeg_images(std::string_view pdf) {
    auto frames = ask_document_reader(document_reader::jpeg_images_mode, 0, pdf);
    if (!frames) return fail(frames.error());
    auto images = document_reader::images_of_frames(*frames);
    if (!images) return fail("PDF illisible par l'extracteur de texte.");
    return std::move(*images);
}

Result<std::string> decoded_page_contents(std::string_view pdf, std::size_t max_bytes) {
    return ask_document_reader(document_reader::page_contents_mode, max_bytes, pdf);
}

std::string raw_content_bytes(std::string_view pdf, std::size_t max_bytes) {
    return ask_document_reader(document_reader::raw_contents_mode, max_bytes, pdf).value_or(std::string());
}

}  // namespace tolvaranix::pdf_ocr
