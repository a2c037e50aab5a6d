#include "context/ingest/text_extraction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/ingest/docx.hpp"
#include "context/ingest/pdf_text.hpp"
#include "context/ingest/utf8_lossy.hpp"

namespace tolvaranix::ingest {
namespace {

constexpr std::size_t kSniffWindow = 8192;

// Collapsed text read from a file of no known kind; empty when the bytes do
// not look like text.
std::string sniff_text(std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), kSniffWindow);
    const auto zeros = static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), '\0'));
    if (zeros * 100 >= n) return {};
    std::string t = normalize_whitespace(detail::decode_utf8_lossy(bytes));
    std::size_t visible = 0, marks = 0;
    for (std::size_t i = 0; i < t.size();) {
        const base::Decoded d = base::decode_utf8_at(t, i);
        if (d.scalar != U' ') ++visible;
        if (detail::is_binary_mark(d.scalar)) ++marks;
        i += d.length;
    }
    // Compressed or other binary data has few zero bytes but reads as
    // replacement and control characters; text in a legacy 8-bit encoding
    // has only its accented letters replaced.
    if (visible <= 19 || marks * 4 > visible) return {};
    return t;
}

}  // namespace

Result<std::string> extract_text(std::string_view file_name, std::string_view bytes, const ExtractOptions& options) {
    const std::string lower = base::to_lower_full(file_name);
    if (lower.ends_with(".txt") || lower.ends_with(".md") || has_code_extension(lower) || has_text_extension(lower)) {
        if (!base::is_valid_utf8(bytes)) return fail(ErrorKind::cannot_index, "Fichier texte invalide (UTF-8 requis)");
        return std::string(bytes);
    }
    if (lower.ends_with(".pdf")) return read_pdf_text(bytes, options.ocr, options.text_layer);
    if (lower.ends_with(".docx")) return read_docx_text(bytes, options.max_unpacked_bytes);
    if (is_image_file(file_name))
        return fail(ErrorKind::cannot_index,
                    "Les images sont indexées via le modèle vision — installez moondream ou llava.");
    if (!bytes.empty()) {
        std::string t = sniff_text(bytes);
        if (!t.empty()) return t;
    }
    return fail(ErrorKind::cannot_index,
                fmt::format("Format non supporté : {}. Formats acceptés : texte, code, .pdf, .docx, .png, .jpg", file_name));
}

}  // namespace tolvaranix::ingest
