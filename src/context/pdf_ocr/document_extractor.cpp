#include "context/pdf_ocr/document_extractor.hpp"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "context/pdf_ocr/ocr_mode.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"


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

namespace {

Result<std::string> poppler_text(std::string_view pdf, const std::atomic<bool>& stop) {
    try {
        std::unique_ptr<poppler::document> doc(
            poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
        if (!doc) return fail("PDF illisible par l'extracteur de texte.");
        if (doc->is_locked()) return fail("PDF protégé par un mot de passe.");
        std::string text;
        const int pages = doc->pages();
        for (int i = 0; i < pages && !stop.load(); ++i) {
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

// What the reading thread and its caller share; the thread may outlive the
// caller, so it owns its copy of the bytes.
struct TextLayerRun {
    std::string bytes;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::string>> result;  // guards: mutex
};

}  // namespace

std::string pdf_too_complex_text(std::size_t max_page_content) {
    return fmt::format("PDF trop complexe pour l'extraction de texte : une page dépasse {} Mo de contenu décompressé.",
                       max_page_content >> 20);
}

std::string pdf_time_out_text(std::chrono::milliseconds max_time) {
    return fmt::format("Extraction du texte du PDF interrompue : délai de {} s dépassé.",
                       std::chrono::duration_cast<std::chrono::seconds>(max_time).count());
}

Result<std::string> pdf_document_text(std::string_view pdf, const TextLayerLimits& limits) {
    silence_document_libraries();
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF trop volumineux pour l'extraction.");
    // A page whose content inflates to many megabytes of operators holds
    // poppler for minutes and hundreds of megabytes: such a file is refused
    // before poppler sees it.
    if (auto sizes = page_content_sizes(pdf, limits.max_page_content)) {
        for (const std::size_t size : *sizes)
            if (size > limits.max_page_content) return fail(pdf_too_complex_text(limits.max_page_content));
    }
    const TextLayerReader read = limits.read ? limits.read : TextLayerReader(poppler_text);
    auto run = std::make_shared<TextLayerRun>();
    run->bytes.assign(pdf);
    // poppler cannot be interrupted: it reads on a thread of its own that is
    // abandoned once the time is up (it stops at its next page).
    const auto body = [run, read] {
        auto text = read(run->bytes, run->stop);
        {
            std::lock_guard lock(run->mutex);
            run->result = std::move(text);
        }
        run->done.notify_all();
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        body();  // no thread to be had: read here
    }
    std::unique_lock lock(run->mutex);
    if (!run->done.wait_for(lock, limits.max_time, [&] { return run->result.has_value(); })) {
        run->stop = true;
        return fail(pdf_time_out_text(limits.max_time));
    }
    return std::move(*run->result);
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
