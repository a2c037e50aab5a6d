#include "context/ingest/pdf_text.hpp"

#include "base/unicode.hpp"
#include "context/ingest/file_kinds.hpp"
#include "context/ingest/utf8_lossy.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"

namespace tolvaranix::ingest {
namespace {

// Decoded content beyond this is drawing, not the text a fallback is for.
constexpr std::size_t kMaxScannedContent = 32u << 20;

// PDFDocEncoding where it is not Latin-1; 0 marks a byte it leaves undefined.
constexpr char16_t kPdfDoc18[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char16_t kPdfDoc80[33] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039,
                                    0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A,
                                    0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160, 0x0178, 0x017D, 0x0131,
                                    0x0142, 0x0153, 0x0161, 0x017E, 0,      0x20AC};

char32_t pdf_doc_char(unsigned char b) {
    if (b >= 0x18 && b <= 0x1F) return kPdfDoc18[b - 0x18];
    if (b >= 0x80 && b <= 0xA0) return kPdfDoc80[b - 0x80] ? kPdfDoc80[b - 0x80] : base::replacement_char;
    if (b == 0x7F || b == 0xAD) return base::replacement_char;
    return b;
}

// A string's bytes as text: UTF-8 as it is, else PDFDocEncoding.
std::string string_text(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) base::append_utf8(out, pdf_doc_char(static_cast<unsigned char>(c)));
    return out;
}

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

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The literal string that starts after the "(" at `line[at]`, escapes
// undone; `at` ends after its closing ")" (or at the end of the line).
std::string literal_string(std::string_view line, std::size_t& at) {
    std::string out;
    int depth = 1;
    while (at < line.size()) {
        const char c = line[at++];
        if (c == '\\') {
            if (at >= line.size()) break;
            const char e = line[at++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                default:
                    if (is_octal(e)) {
                        int code = e - '0';
                        for (int k = 0; k < 2 && at < line.size() && is_octal(line[at]); ++k) code = code * 8 + (line[at++] - '0');
                        out.push_back(static_cast<char>(code & 0xFF));
                    } else {
                        out.push_back(e);  // "\(", "\)", "\\" and any other byte as itself
                    }
            }
        } else if (c == '(') {
            ++depth;
            out.push_back(c);
        } else if (c == ')') {
            if (--depth == 0) break;
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void scan_line(std::string_view line, std::string& buffer) {
    if (line.find("Tj") == std::string_view::npos && line.find("TJ") == std::string_view::npos) return;
    for (std::size_t at = line.find('('); at != std::string_view::npos; at = line.find('(', at)) {
        ++at;
        const std::string text = string_text(literal_string(line, at));
        const std::string_view str = base::trim_ws(text);
        if (keep_string(str)) {
            buffer.append(str);
            buffer.push_back(' ');
        }
    }
}

}  // namespace

std::string scan_shown_strings(std::string_view content) {
    std::string buffer;
    std::size_t start = 0;
    while (start <= content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        scan_line(line, buffer);
        start = end + 1;
    }
    return base::normalize_whitespace(buffer);
}

Result<std::string> read_pdf_text(std::string_view bytes, const pdf_ocr::OcrOptions& ocr,
                                  const pdf_ocr::TextLayerLimits& text_layer) {
    if (auto text = pdf_ocr::pdf_document_text(bytes, text_layer)) {
        std::string collapsed = base::normalize_whitespace(*text);
        if (collapsed.size() > 19) return collapsed;
    } else if (is_skippable_ingest_error(text.error()) || text.error().is(ErrorKind::reader_failed)) {
        // Past its limits the file is passed over; a reader that failed tells
        // nothing of the file, which waits for the next reading.
        return fail(text.error());
    }
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "%PDF") {
        // Only decoded page content is scanned: the bodies of images, fonts
        // and encrypted streams are bytes, whatever parentheses they hold.
        auto content = pdf_ocr::decoded_page_contents(bytes, kMaxScannedContent);
        if (!content && content.error().is(ErrorKind::reader_failed)) return fail(content.error());
        std::string shown = content ? scan_shown_strings(*content)
                                    : scan_shown_strings(pdf_ocr::raw_content_bytes(bytes, kMaxScannedContent));
        if (shown.size() >= 40) return shown;
    }
    return pdf_ocr::ocr_scanned_pdf(bytes, ocr);
}

}  // namespace tolvaranix::ingest
