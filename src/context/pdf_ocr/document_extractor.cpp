#include "context/pdf_ocr/document_extractor.hpp"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.hpp"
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

std::size_t resident_bytes(pid_t pid) {
    std::ifstream statm(pid == 0 ? std::string("/proc/self/statm") : fmt::format("/proc/{}/statm", pid));
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The child's side: the reader's answer on fd 3 ("t" and the text, or "e"
// and the error), then an exit that runs nothing of the parent's.
[[noreturn]] void read_in_child(const TextLayerReader& read, std::string_view pdf, int answer_fd,
                                std::chrono::milliseconds max_time) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::dup2(answer_fd, 3) != 3) ::_exit(2);
    ::close_range(4, ~0U, 0);
    // A backstop of CPU time should the parent miss its deadline.
    const auto seconds = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(max_time).count() + 1);
    const rlimit cpu{seconds, seconds + 1};
    (void)::setrlimit(RLIMIT_CPU, &cpu);
    std::string answer;
    try {
        auto text = read(pdf);
        answer = text ? "t" + std::move(*text) : "e" + text.error();
    } catch (...) {
        answer = "ePDF illisible par l'extracteur de texte.";
    }
    for (std::string_view left = answer; !left.empty();) {
        const ssize_t n = ::write(3, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(3);
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
}

// Reads the text layer in a child process that is killed, with all it
// holds, when it passes its time or its memory: the parent never runs the
// reader, so no reader's lock is held when the child is made.
Result<std::string> read_in_child_process(const TextLayerReader& read, std::string_view pdf,
                                          const TextLayerLimits& limits) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("Extraction du texte du PDF impossible : pas de tube disponible.");
    base::UniqueFd reading(fds[0]), writing(fds[1]);
    const std::size_t baseline = resident_bytes(0);
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    const pid_t pid = ::fork();
    if (pid < 0) return fail("Extraction du texte du PDF impossible : pas de processus disponible.");
    if (pid == 0) read_in_child(read, pdf, writing.get(), limits.max_time);
    writing = base::UniqueFd();

    std::string answer;
    enum class End { answered, late, too_big } end = End::answered;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end = End::late;
            break;
        }
        // The child's memory is looked at between reads of its answer.
        pollfd polled{reading.get(), POLLIN, 0};
        const int rc = ::poll(&polled, 1, static_cast<int>(std::min<long long>(left.count() + 1, 20)));
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) {
            char buf[65536];
            const ssize_t n = ::read(reading.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        const std::size_t resident = resident_bytes(pid);
        if (resident > baseline && resident - baseline > limits.max_memory) {
            end = End::too_big;
            break;
        }
    }
    if (end != End::answered) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (end == End::late) return fail(pdf_time_out_text(limits.max_time));
    if (end == End::too_big) return fail(pdf_too_much_memory_text(limits.max_memory));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return fail(pdf_time_out_text(limits.max_time));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty())
        return fail("PDF illisible par l'extracteur de texte.");
    if (answer.front() == 'e') return fail(answer.substr(1));
    return answer.substr(1);
}

}  // namespace

std::string pdf_too_complex_text(std::size_t max_page_content) {
    return fmt::format("PDF trop complexe pour l'extraction de texte : une page dépasse {} Mo de contenu décompressé.",
                       max_page_content >> 20);
}

std::string pdf_time_out_text(std::chrono::milliseconds max_time) {
    return fmt::format("Extraction du texte du PDF interrompue : délai de {} s dépassé.",
                       std::chrono::duration_cast<std::chrono::seconds>(max_time).count());
}

std::string pdf_too_much_memory_text(std::size_t max_memory) {
    return fmt::format("Extraction du texte du PDF interrompue : plus de {} Mo de mémoire.", max_memory >> 20);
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
    return read_in_child_process(read, pdf, limits);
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
