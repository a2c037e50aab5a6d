#include "context/pdf_ocr/document_extractor.hpp"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "context/pdf_ocr/ocr_mode.hpp"


namespace tolvaranix::pdf_ocr {
namespace {

// A decoded page at 600 dpi on A3 is about 70 megapixels; anything far
// beyond that is a hostile header, not a scan.
constexpr std::int64_t kMaxImagePixels = 100'000'000;
constexpr int kDefaultDpi = 300;

void ignore_poppler_message(const std::string&, void*) {}

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// One tesseract instance per thread: loading the models takes far longer
// than recognising a page, and an instance must not be shared.
class Engine {
public:
    Engine() {
        // Debug and warning lines go to the void rather than our stderr.
        const std::vector<std::string> names{"debug_file"};
        const std::vector<std::string> values{"/dev/null"};
        // Only LSTM models ship with Debian: every OCR mode, "classical"
        // included, is the LSTM engine with automatic page segmentation.
        ready_ = api_.Init(nullptr, "fra+eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) == 0;
        if (ready_) api_.SetPageSegMode(tesseract::PSM_AUTO);
    }
    ~Engine() { api_.End(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Result<std::string> recognize(Pix* pix, std::chrono::milliseconds budget) {
        if (!ready_) return fail("Moteur OCR indisponible (données Tesseract fra/eng introuvables).");
        const int xres = pixGetXRes(pix);
        api_.SetImage(pix);
        api_.SetSourceResolution(xres >= 70 && xres <= 2400 ? xres : kDefaultDpi);
        tesseract::ETEXT_DESC monitor;
        const auto ms = budget.count();
        monitor.set_deadline_msecs(static_cast<std::int32_t>(ms > INT32_MAX ? INT32_MAX : (ms < 1 ? 1 : ms)));
        const int status = api_.Recognize(&monitor);
        if (status != 0 || monitor.deadline_exceeded()) {
            api_.Clear();
            return fail("OCR interrompu : délai dépassé ou image illisible.");
        }
        std::unique_ptr<char[]> text(api_.GetUTF8Text());
        api_.Clear();
        if (!text) return fail("OCR : aucun résultat pour cette image.");
        return std::string(text.get());
    }

private:
    tesseract::TessBaseAPI api_;
    bool ready_ = false;
};

Engine& thread_engine() {
    thread_local Engine engine;
    return engine;
}

}  // namespace

void silence_document_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function(ignore_poppler_message, nullptr);
        setMsgSeverity(L_SEVERITY_NONE);
    });
}

Result<std::string> pdf_document_text(std::string_view pdf) {
    silence_document_libraries();
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF trop volumineux pour l'extraction.");
    try {
        std::unique_ptr<poppler::document> doc(
            poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
        if (!doc) return fail("PDF illisible par l'extracteur de texte.");
        if (doc->is_locked()) return fail("PDF protégé par un mot de passe.");
        std::string text;
        const int pages = doc->pages();
        for (int i = 0; i < pages; ++i) {
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            if (!page) continue;
            const poppler::byte_array utf8 = page->text().to_utf8();
            text.append(utf8.data(), utf8.size());
            text.push_back('\n');
        }
        return text;
    } catch (const std::exception& e) {
        return fail(std::string("PDF illisible par l'extracteur de texte : ") + e.what());
    } catch (...) {
        return fail("PDF illisible par l'extracteur de texte.");
    }
}

Result<std::string> recognize_image(std::string_view encoded, std::chrono::milliseconds budget) {
    silence_document_libraries();
    const auto* data = reinterpret_cast<const l_uint8*>(encoded.data());
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
    if (encoded.empty() || pixReadHeaderMem(data, encoded.size(), &format, &w, &h, &bps, &spp, &iscmap) != 0)
        return fail("Image illisible pour l'OCR.");
    if (w <= 0 || h <= 0 || static_cast<std::int64_t>(w) * h > kMaxImagePixels)
        return fail("Image trop grande pour l'OCR.");
    PixPtr pix(pixReadMem(data, encoded.size()));
    if (!pix) return fail("Image illisible pour l'OCR.");
    try {
        limit_openmp_on_this_thread();
        return thread_engine().recognize(pix.get(), budget);
    } catch (const std::exception& e) {
        return fail(std::string("OCR impossible : ") + e.what());
    } catch (...) {
        return fail("OCR impossible.");
    }
}

}  // namespace tolvaranix::pdf_ocr
