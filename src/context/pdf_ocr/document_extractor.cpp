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
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <memory>
#include <mutex>
#include <vector>

#include "base/process/spawn_handles.hpp"
#include "base/unique_fd.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"


extern char** environ;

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
    std::ifstream statm(fmt::format("/proc/{}/statm", pid));
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The reader is this very program started again with a hidden argument:
// every program that reads PDFs (the host, its harness, the test programs)
// answers it, and nothing has to be installed beside it. The answer comes
// before main(), from the start-up list of this library, so none of the
// program's own start (its instance lock, its threads) runs in the reader.
constexpr std::string_view kReaderArgument = "--tlx-pdf-text-layer";

bool parse_number(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// The reader's side: the PDF on its input, its answer ("t" and the text, or
// "e" and the error) on its output, then an exit that runs nothing else of
// the program.
void answer_as_text_layer_reader(int argc, char** argv, char**) {
    if (argc != 3 || argv[1] != kReaderArgument) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    long long parent = 0;
    // The host went away before the line above: nobody waits for the answer.
    if (!parse_number(argv[2], parent) || ::getppid() != static_cast<pid_t>(parent)) ::_exit(4);
    // The text of a user's document lives here a moment: no core file of it.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::string pdf;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ::_exit(2);
        if (n == 0) break;
        pdf.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer;
    try {
        silence_document_libraries();
        auto text = poppler_text(pdf);
        answer = text ? "t" + std::move(*text) : "e" + text.error();
    } catch (...) {
        answer = "ePDF illisible par l'extracteur de texte.";
    }
    ::_exit(base::write_all(1, answer.data(), answer.size()) ? 0 : 3);
}

// glibc calls these with the program's arguments, before any constructor of
// the program's own objects that follow and before main().
[[gnu::section(".init_array"), gnu::used]] void (*text_layer_reader_entry)(int, char**, char**) =
    answer_as_text_layer_reader;

// Starts the reader in a process group of its own: the PDF on its input
// (a memory file, so nothing has to be fed while its answer is read), its
// answer into `answer_fd`, no other descriptor of ours.
Result<pid_t> start_reader(const std::vector<std::string>& command, std::string_view pdf, int answer_fd) {
    base::UniqueFd input(::memfd_create("tlx-pdf", MFD_CLOEXEC));
    if (input.get() < 0 || !base::write_all(input.get(), pdf.data(), pdf.size()) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0)
        return fail("Extraction du texte du PDF impossible : pas de mémoire pour le document.");
    base::SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(&actions.a, input.get(), 0);
    posix_spawn_file_actions_adddup2(&actions.a, answer_fd, 1);
    posix_spawn_file_actions_addopen(&actions.a, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
    base::SpawnAttributes attrs;
    posix_spawnattr_setflags(&attrs.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attrs.a, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attrs.a, &all);
    posix_spawnattr_setsigmask(&attrs.a, &none);

    std::vector<std::string> args = command;
    if (args.empty()) args = {"/proc/self/exe", std::string(kReaderArgument), std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args.front().c_str(), &actions.a, &attrs.a, argv.data(), environ) != 0)
        return fail("Extraction du texte du PDF impossible : pas de processus disponible.");
    return pid;
}

// Reads the text layer in a fresh process, ended with its whole group when
// it passes its time or its memory: nothing of this process's threads (their
// locks among them) is copied into it.
Result<std::string> read_in_reader_process(std::string_view pdf, const TextLayerLimits& limits) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("Extraction du texte du PDF impossible : pas de tube disponible.");
    base::UniqueFd reading(fds[0]), writing(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    auto started = start_reader(limits.reader, pdf, writing.get());
    if (!started) return fail(started.error());
    const pid_t pid = *started;
    writing = base::UniqueFd();
    // A backstop of CPU time should this process miss its deadline.
    const auto seconds = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(limits.max_time).count() + 1);
    const rlimit cpu{seconds, seconds + 1};
    (void)::prlimit(pid, RLIMIT_CPU, &cpu, nullptr);

    std::string answer;
    enum class End { answered, late, too_big } end = End::answered;
    bool closed = false;
    int status = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end = End::late;
            break;
        }
        const int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 20));
        if (!closed) {
            // The reader's memory is looked at between reads of its answer.
            pollfd polled{reading.get(), POLLIN, 0};
            const int rc = ::poll(&polled, 1, wait_ms);
            if (rc < 0 && errno != EINTR) {
                closed = true;
                continue;
            }
            if (rc > 0) {
                char buf[65536];
                const ssize_t n = ::read(reading.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) closed = true;
                else answer.append(buf, static_cast<std::size_t>(n));
                continue;
            }
        } else {
            // Its answer is complete; its end is still bounded by the deadline.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            ::poll(nullptr, 0, std::min(wait_ms, 5));
        }
        if (resident_bytes(pid) > limits.max_memory) {
            end = End::too_big;
            break;
        }
    }
    if (end != End::answered) {
        // Still ours to reap, so the group's number cannot have gone to another.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The limits are judged here, from how the reader ended: its answer
    // carries a text only, and its own errors (unreadable, locked) are no limits.
    if (end == End::late) return fail(ErrorKind::cannot_index, pdf_time_out_text(limits.max_time));
    if (end == End::too_big) return fail(ErrorKind::cannot_index, pdf_too_much_memory_text(limits.max_memory));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return fail(ErrorKind::cannot_index, pdf_time_out_text(limits.max_time));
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
            if (size > limits.max_page_content)
                return fail(ErrorKind::cannot_index, pdf_too_complex_text(limits.max_page_content));
    }
    return read_in_reader_process(pdf, limits);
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
