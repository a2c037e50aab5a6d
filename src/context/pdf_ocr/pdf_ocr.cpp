#include "context/pdf_ocr/pdf_ocr.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/unicode.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

bool starts_as_pdf(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == "%PDF"; }

bool reader_failed(const Error& error) { return error.is(ErrorKind::reader_failed); }

std::string join_parts(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += parts[i];
    }
    return joined;
}

}  // namespace

Result<std::string> ocr_scanned_pdf(std::string_view pdf, const OcrOptions& options) {
    if (!starts_as_pdf(pdf)) return fail("Fichier PDF invalide ou corrompu.");
    init_ocr_environment();

    if (auto text = pdf_document_text(pdf)) {
        std::string collapsed = base::normalize_whitespace(*text);
        if (collapsed.size() > 19) return collapsed;
    } else if (reader_failed(text.error())) {
        return fail(text.error());
    }

    auto images = collect_jpeg_images(pdf);
    if (!images) {
        if (reader_failed(images.error())) return fail(images.error());
        return fail(Error(images.error().kind(), fmt::format("PDF illisible : {}", images.error().text())));
    }
    if (images->empty()) return fail("Aucune image JPEG intégrée détectée dans ce PDF.");

    const auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
    const ImageRecognizer recognize = options.recognize ? options.recognize : recognize_image;
    const auto& limits = options.limits;
    const auto start = now();
    std::vector<std::string> parts;
    std::string cut_note;
    std::size_t n = 0;
    const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start); };
    const auto time_note = [&] {
        return fmt::format("[Document tronqué : OCR arrêté au bout de {} s, après {} image(s) sur {}.]",
                           std::chrono::duration_cast<std::chrono::seconds>(limits.max_time).count(), n,
                           images->size());
    };
    for (const auto& image : *images) {
        if (n >= limits.max_images) {
            cut_note = fmt::format("[Document tronqué : OCR limité à {} image(s) sur {}.]",
                                   limits.max_images, images->size());
            break;
        }
        const auto spent = elapsed();
        if (spent >= limits.max_time) {
            cut_note = time_note();
            break;
        }
        ++n;
        auto text = recognize(image, limits.max_time - spent);
        // A reader that broke its protocol may have given any of the texts so
        // far to the wrong image: none of this document's is kept. One that
        // ended or could not start read nothing of this image: the document
        // is read again whole once a reader runs, never kept without it.
        if (!text && (text.error().is(ErrorKind::protocol_fault) || reader_failed(text.error())))
            return fail(text.error());
        const bool recognised = text && !base::trim_ws(*text).empty();
        if (recognised) parts.push_back(fmt::format("[page {}]\n{}", n, *text));
        // An image stopped by the deadline is cut short too, even the last one.
        if (elapsed() >= limits.max_time && (!text || n < images->size())) {
            cut_note = time_note();
            break;
        }
    }

    const std::string suffix = cut_note.empty() ? "" : " " + cut_note;
    if (parts.empty()) return fail("OCR n'a reconnu aucun texte dans les images du PDF." + suffix);
    std::string collapsed = base::normalize_whitespace(join_parts(parts));
    if (collapsed.size() < 20) return fail("OCR local insuffisant sur ce PDF scanné. Exportez en .txt ou .md." + suffix);
    return collapsed + suffix;
}

}  // namespace tolvaranix::pdf_ocr
