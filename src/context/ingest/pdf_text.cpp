#include "context/ingest/pdf_text.hpp"

#include "base/unicode.hpp"
#include "context/ingest/utf8_lossy.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"

namespace tolvaranix::ingest {
namespace {

// Decoded content beyond this is drawing, not the text a fallback is for.
constexpr std::size_t kMaxScannedContent = 32u << 20;

bool keep_string(std::string_view s) {
    bool alnum = false;
    for (std::size_t i = 0; i < s.size();) {
        const base::Decoded d = base::decode_utf8_at(s, i);
        if (detail::is_binary_mark(d.scalar)) return false;
        alnum = alnum || detail::is_alphanumeric(d.scalar);
        i += d.length;
    }
    return alnum;
}

void scan_line(std::string_view line, std::string& buffer) {
    if (line.find("Tj") == std::string_view::npos && line.find("TJ") == std::string_view::npos) return;
    std::size_t from = 0;
    for (;;) {
        const auto open = line.find('(', from);
        const std::string_view piece = line.substr(from, open == std::string_view::npos ? std::string_view::npos : open - from);
        const auto close = piece.find(')');
        if (close != std::string_view::npos) {
            const std::string_view str = base::trim_ws(piece.substr(0, close));
            if (keep_string(str)) {
                buffer.append(str);
                buffer.push_back(' ');
            }
        }
        if (open == std::string_view::npos) break;
        from = open + 1;
    }
}

}  // namespace

std::string scan_shown_strings(std::string_view content) {
    const std::string text = detail::decode_utf8_lossy(content);
    const std::string_view all = text;
    std::string buffer;
    std::size_t start = 0;
    while (start <= all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        scan_line(line, buffer);
        start = end + 1;
    }
    return base::normalize_whitespace(buffer);
}

Result<std::string> read_pdf_text(std::string_view bytes, const pdf_ocr::OcrOptions& ocr) {
    if (auto text = pdf_ocr::pdf_document_text(bytes)) {
        std::string collapsed = base::normalize_whitespace(*text);
        if (collapsed.size() > 19) return collapsed;
    }
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "%PDF") {
        // Only decoded page content is scanned: the bodies of images, fonts
        // and encrypted streams are bytes, whatever parentheses they hold.
        if (auto content = pdf_ocr::decoded_page_contents(bytes, kMaxScannedContent)) {
            std::string shown = scan_shown_strings(*content);
            if (shown.size() >= 40) return shown;
        }
    }
    return pdf_ocr::ocr_scanned_pdf(bytes, ocr);
}

}  // namespace tolvaranix::ingest
