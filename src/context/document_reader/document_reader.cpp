#include "context/document_reader/document_reader.hpp"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.hpp"
#include "context/document_reader/pdf_objects.hpp"
#include "context/document_reader/reader_protocol.hpp"
#include "context/pdf_ocr/document_extractor.hpp"

namespace tolvaranix::document_reader {
namespace {

// A decoded page at 600 dpi on A3 is about 70 megapixels; anything far
// beyond that is a hostile header, not a scan.
constexpr std::int64_t kMaxImagePixels = 100'000'000;
constexpr int kDefaultDpi = 300;
// An encoded image is a part of one PDF, which the host holds in memory.
constexpr std::uint64_t kMaxImageRequest = std::uint64_t(1) << 31;

void ignore_poppler_message(const std::string&, void*) {}

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// One tesseract instance per thread: an instance must not be shared.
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

Result<std::string> poppler_text(std::string_view pdf) {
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

bool parse_number(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= 0;
}

// False at the end of the input (or on a read error) before `size` bytes.
bool read_exact(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, into, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ::_exit(2);
        if (n == 0) return in;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// Images one after another, on this process's only thread, until the host
// closes the input.
int serve_images() {
    limit_openmp_on_this_thread();
    (void)thread_engine();  // the models, loaded before the first image
    if (!base::write_all(1, &ready_mark, 1)) return 3;
    for (;;) {
        char header[2 * number_bytes];
        if (!read_exact(0, header, sizeof header)) return 0;
        const std::string_view h(header, sizeof header);
        const std::uint64_t budget = get_number(h, 0), size = get_number(h, number_bytes);
        if (size > kMaxImageRequest) return 2;
        std::string image(size, '\0');
        if (!read_exact(0, image.data(), image.size())) return 0;
        Result<std::string> text;
        try {
            text = recognize_image(image, std::chrono::milliseconds(std::min<std::uint64_t>(budget, INT32_MAX)));
        } catch (...) {
            text = fail("OCR impossible.");
        }
        std::string reply;
        if (text) {
            reply = "t";
            reply.push_back(static_cast<char>(ErrorKind::general));
        } else {
            reply = error_answer(text.error()).substr(0, 2);
        }
        const std::string& body = text ? *text : text.error().text();
        put_number(reply, body.size());
        reply += body;
        if (!base::write_all(1, reply.data(), reply.size())) return 3;
    }
}

Result<std::string> one_answer(std::string_view mode, std::string_view input, std::size_t number) {
    if (mode == text_layer_mode) return text_layer(input, number);
    if (mode == page_contents_mode) return decoded_page_contents(input, number);
    if (mode == raw_contents_mode) return raw_content_bytes(input, number);
    if (mode == jpeg_images_mode) {
        auto images = collect_jpeg_images(input);
        if (!images) return fail(images.error());
        return image_frames(*images);
    }
    return fail("Lecteur de documents : mode inconnu.");
}

}  // namespace

void silence_document_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function(ignore_poppler_message, nullptr);
        setMsgSeverity(L_SEVERITY_NONE);
    });
}

// OCR runs on the host's blocking pool, one document per thread, each
// thread with a reader of its own; tesseract's own OpenMP teams on top of
// that only fight over the cores (several times slower under load).
// libgomp reads OMP_THREAD_LIMIT when it is loaded, so a limit the user set
// is left to it; otherwise active parallel levels are turned off on this
// thread, so every region runs on its caller alone.
void limit_openmp_on_this_thread() {
    if (std::getenv("OMP_THREAD_LIMIT") == nullptr) omp_set_max_active_levels(0);
}

Result<std::string> text_layer(std::string_view pdf, std::size_t max_page_content) {
    silence_document_libraries();
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF trop volumineux pour l'extraction.");
    // A page whose content inflates to many megabytes of operators holds
    // poppler for minutes and hundreds of megabytes: such a file is refused
    // before poppler sees it.
    if (auto sizes = page_content_sizes(pdf, max_page_content)) {
        for (const std::size_t size : *sizes)
            if (size > max_page_content)
                return fail(ErrorKind::cannot_index, pdf_ocr::pdf_too_complex_text(max_page_content));
    }
    return poppler_text(pdf);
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
        return thread_engine().recognize(pix.get(), budget);
    } catch (const std::exception& e) {
        return fail(std::string("OCR impossible : ") + e.what());
    } catch (...) {
        return fail("OCR impossible.");
    }
}

int serve(int argc, char** argv) {
    if (argc < 3) return 2;
    // Ends with the host's thread that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    long long parent = 0;
    // The host went away before the line above: nobody waits for the answer.
    if (!parse_number(argv[2], parent) || ::getppid() != static_cast<pid_t>(parent)) return 4;
    // The text of a user's document lives here a moment: no core file of it.
    ::prctl(PR_SET_DUMPABLE, 0);
    silence_document_libraries();
    const std::string_view mode = argv[1];
    if (mode == ocr_mode) return serve_images();
    long long number = 0;
    if (argc > 3 && !parse_number(argv[3], number)) return 2;
    const std::string input = read_all(0);
    std::string answer;
    try {
        auto result = one_answer(mode, input, static_cast<std::size_t>(number));
        answer = result ? "t" + std::move(*result) : error_answer(result.error());
    } catch (...) {
        answer = error_answer(Error("PDF illisible par l'extracteur de texte."));
    }
    // Nothing of the libraries' teardown is needed once the answer is out.
    ::_exit(base::write_all(1, answer.data(), answer.size()) ? 0 : 3);
}

}  // namespace tolvaranix::document_reader
