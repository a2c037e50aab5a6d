#include "context/pdf_ocr/document_extractor.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/process/spawn_handles.hpp"
#include "base/unique_fd.hpp"
#include "context/document_reader/reader_protocol.hpp"

extern char** environ;

namespace tolvaranix::pdf_ocr {
namespace {

namespace reader = document_reader;

// Past the image's own budget (which the engine keeps to itself), the time
// its reader gets to answer before it is killed.
constexpr std::chrono::seconds kOcrAnswerGrace(10);
// The models of a new OCR reader load once, outside any image's budget.
constexpr std::chrono::seconds kOcrLoadLimit(120);
// The text of one image is far less than a document's.
constexpr std::uint64_t kMaxOcrText = TextLayerLimits{}.max_text;

constexpr std::string_view ocr_fault_text =
    "OCR interrompu : le lecteur de documents a donné une réponse incompréhensible.";
constexpr std::string_view ocr_reader_ended_text =
    "OCR interrompu : le lecteur de documents s'est arrêté sans répondre.";
constexpr std::string_view ocr_image_late_text = "OCR interrompu : délai dépassé ou image illisible.";
constexpr std::string_view reader_ended_text =
    "Lecture du document interrompue : le lecteur de documents s'est arrêté sans répondre.";

std::size_t resident_bytes(pid_t pid) {
    std::ifstream statm(fmt::format("/proc/{}/statm", pid));
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<std::string> reader_command(std::string_view mode, std::optional<std::size_t> number) {
    std::vector<std::string> args{document_reader_path(), std::string(mode), std::to_string(::getpid())};
    if (number) args.push_back(std::to_string(*number));
    return args;
}

// Starts `command` in a process group of its own, `input` on its input,
// `output` as its output, its errors to /dev/null, no other descriptor of ours.
Result<pid_t> spawn_reader(const std::vector<std::string>& command, int input, int output) {
    base::SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(&actions.a, input, 0);
    posix_spawn_file_actions_adddup2(&actions.a, output, 1);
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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args.front().c_str(), &actions.a, &attrs.a, argv.data(), environ);
    // A reader that cannot start fails the reading, not the document.
    if (rc == ENOENT || rc == EACCES)
        return fail(ErrorKind::reader_failed,
                    fmt::format("Lecture du document impossible : lecteur de documents introuvable ({}).",
                                args.front()));
    if (rc != 0)
        return fail(ErrorKind::reader_failed, "Extraction du texte du PDF impossible : pas de processus disponible.");
    return pid;
}

// Kills a reader with its whole group and reaps it; still ours to reap, so
// the group's number cannot have gone to another.
void end_reader(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// How much of the reader's result is taken, and what a longer one is.
struct ResultBound {
    std::size_t bytes;
    Error past;
};

// Runs one reader in a fresh process, the document on its input (a memory
// file, so nothing has to be fed while its answer is read), ended with its
// whole group when it passes its time, its memory, or the bound of its
// answer (the result's, or an error's few sentences): nothing of this
// process's threads (their locks among them) is copied into it.
Result<std::string> run_reader(const std::vector<std::string>& command, std::string_view document,
                               const TextLayerLimits& limits, const ResultBound& bound) {
    base::UniqueFd input(::memfd_create("tlx-pdf", MFD_CLOEXEC));
    if (input.get() < 0 || !base::write_all(input.get(), document.data(), document.size()) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0)
        return fail(ErrorKind::reader_failed,
                    "Extraction du texte du PDF impossible : pas de mémoire pour le document.");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(ErrorKind::reader_failed, "Extraction du texte du PDF impossible : pas de tube disponible.");
    base::UniqueFd reading(fds[0]), writing(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    auto started = spawn_reader(command, input.get(), writing.get());
    if (!started) return fail(started.error());
    const pid_t pid = *started;
    writing = base::UniqueFd();
    input = base::UniqueFd();
    // A backstop of CPU time should this process miss its deadline.
    const auto seconds = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(limits.max_time).count() + 1);
    const rlimit cpu{seconds, seconds + 1};
    (void)::prlimit(pid, RLIMIT_CPU, &cpu, nullptr);

    std::string answer;
    // The answer's first byte tells its bound: a result's, or an error's.
    const auto past_bound = [&] {
        if (answer.empty()) return false;
        return answer.size() > (answer.front() == 't' ? 1 + bound.bytes : 2 + reader::max_error_bytes);
    };
    enum class End { answered, late, too_big, too_long } end = End::answered;
    bool closed = false;
    int status = 0;
    for (;;) {
        const auto left = base::time_left(deadline);
        if (left.count() <= 0) {
            end = End::late;
            break;
        }
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 20));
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
                if (n <= 0) {
                    closed = true;
                } else {
                    answer.append(buf, static_cast<std::size_t>(n));
                    if (past_bound()) {
                        end = End::too_long;
                        break;
                    }
                }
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
    if (end != End::answered) end_reader(pid);
    // The limits are judged here, from how the reader ended; its own errors
    // (unreadable, locked, a page's content past its limit) come with the
    // kind it gave them.
    if (end == End::late) return fail(ErrorKind::cannot_index, pdf_time_out_text(limits.max_time));
    if (end == End::too_big) return fail(ErrorKind::cannot_index, pdf_too_much_memory_text(limits.max_memory));
    if (end == End::too_long) {
        if (answer.front() == 't') return fail(bound.past);
        return fail(ErrorKind::protocol_fault, std::string(reader::reader_fault_text));
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return fail(ErrorKind::cannot_index, pdf_time_out_text(limits.max_time));
    // Killed, crashed or ended without its whole answer: the reader failed,
    // which says nothing of the document; it is read again later.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty())
        return fail(ErrorKind::reader_failed, std::string(reader_ended_text));
    return reader::read_answer(answer);
}

// One thread's OCR reader: started on its first image, kept for the next
// ones, ended with the thread (or on its first missed deadline).
class OcrReader {
public:
    explicit OcrReader(std::vector<std::string> command) : command_(std::move(command)) {}
    ~OcrReader() { stop(); }

    Result<std::string> recognize(std::string_view encoded, std::chrono::milliseconds budget) {
        // A reader that ended while idle is replaced, not blamed on this image.
        if (pid_ >= 0 && peer_closed()) stop();
        // Bytes that came after the last reply answer nothing that was asked.
        if (pid_ >= 0 && pending()) return fault();
        if (pid_ < 0) {
            if (auto started = start(); !started) return fail(started.error());
        }
        std::string request;
        reader::put_number(request, static_cast<std::uint64_t>(std::max<std::int64_t>(budget.count(), 0)));
        reader::put_number(request, encoded.size());
        const auto deadline = std::chrono::steady_clock::now() + budget + kOcrAnswerGrace;
        std::string reply;
        Io io = send(request, deadline);
        if (io == Io::done) io = send(encoded, deadline);
        if (io == Io::done) io = receive(reply, 2 + reader::number_bytes, deadline);
        if (io != Io::done) return interrupted(io);
        const char mark = reply[0];
        if (mark != 't' && mark != 'e') return fault();
        const std::uint64_t size = reader::get_number(reply, 2);
        if (size > (mark == 't' ? kMaxOcrText : reader::max_error_bytes)) return fault();
        if (io = receive(reply, 2 + reader::number_bytes + size, deadline); io != Io::done) return interrupted(io);
        if (pending()) return fault();
        // A reply carries a kind byte whatever its mark; a text's is not read.
        std::string answer(1, reply[0]);
        if (reply[0] != 't') answer.push_back(reply[1]);
        answer += std::string_view(reply).substr(2 + reader::number_bytes);
        return reader::read_answer(answer);
    }

private:
    // How a send or a receive ended: whole, out of time, or on a channel the
    // reader closed (it ended).
    enum class Io { done, late, closed };

    Status start() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return fail(ErrorKind::reader_failed, "OCR impossible : pas de canal vers le lecteur de documents.");
        base::UniqueFd mine(fds[0]), theirs(fds[1]);
        auto started = spawn_reader(command_, theirs.get(), theirs.get());
        if (!started) return fail(started.error());
        pid_ = *started;
        channel_ = std::move(mine);
        // The reader's end is its own: a reader that dies now closes the
        // channel at once instead of leaving us its load limit to wait.
        theirs = base::UniqueFd();
        std::string ready;
        if (receive(ready, 1, std::chrono::steady_clock::now() + kOcrLoadLimit) != Io::done ||
            ready[0] != reader::ready_mark) {
            stop();
            return fail(ErrorKind::reader_failed, "OCR impossible : le lecteur de documents n'a pas démarré.");
        }
        return {};
    }

    // A reply cut short: past its deadline the image is passed over; a
    // reader that ended fails the reading, never the image.
    std::unexpected<Error> interrupted(Io io) {
        stop();
        if (io == Io::closed) return fail(ErrorKind::reader_failed, std::string(ocr_reader_ended_text));
        return fail(std::string(ocr_image_late_text));
    }

    // Whether the reader closed its end of the channel (it ended).
    bool peer_closed() {
        pollfd polled{channel_.get(), POLLIN, 0};
        if (::poll(&polled, 1, 0) <= 0) return false;
        if (polled.revents & (POLLHUP | POLLERR)) return true;
        char byte = 0;
        return ::recv(channel_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    void stop() {
        if (pid_ >= 0) end_reader(pid_);
        pid_ = -1;
        channel_ = base::UniqueFd();
    }

    // Outside its protocol: nothing more of this reader is believed.
    std::unexpected<Error> fault() {
        stop();
        return fail(ErrorKind::protocol_fault, std::string(ocr_fault_text));
    }

    // Whether bytes wait on the channel now.
    bool pending() {
        pollfd polled{channel_.get(), POLLIN, 0};
        if (::poll(&polled, 1, 0) <= 0) return false;
        char byte = 0;
        return ::recv(channel_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    static int ms_until(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }

    Io send(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
        while (!bytes.empty()) {
            pollfd polled{channel_.get(), POLLOUT, 0};
            const int rc = ::poll(&polled, 1, ms_until(deadline));
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) return Io::late;
            if (rc < 0) return Io::closed;
            const ssize_t n = ::send(channel_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return Io::closed;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return Io::done;
    }

    // Until `into` holds `size` bytes.
    Io receive(std::string& into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
        char buf[65536];
        while (into.size() < size) {
            pollfd polled{channel_.get(), POLLIN, 0};
            const int rc = ::poll(&polled, 1, ms_until(deadline));
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) return Io::late;
            if (rc < 0) return Io::closed;
            const ssize_t n = ::recv(channel_.get(), buf, std::min(sizeof buf, size - into.size()), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return Io::closed;
            into.append(buf, static_cast<std::size_t>(n));
        }
        return Io::done;
    }

    std::vector<std::string> command_;
    pid_t pid_ = -1;
    base::UniqueFd channel_;
};

}  // namespace

const std::string& document_reader_path() {
    static const std::string path = [] {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return (ec ? std::filesystem::path() : self.parent_path() / reader::program_name).string();
    }();
    return path;
}

Result<std::string> ask_document_reader(std::string_view mode, std::size_t number, std::string_view document,
                                        const TextLayerLimits& limits) {
    ResultBound bound{number, Error(ErrorKind::protocol_fault, std::string(reader::reader_fault_text))};
    if (mode == reader::text_layer_mode) {
        bound = {limits.max_text, Error(ErrorKind::cannot_index, pdf_too_much_text_text(limits.max_text))};
    } else if (mode == reader::jpeg_images_mode) {
        // The images are parts of the document, a JPEG no smaller once deflated.
        const std::size_t images = std::max(limits.max_text, 2 * document.size());
        bound = {images,
                 Error(ErrorKind::cannot_index,
                       fmt::format("PDF trop volumineux pour l'OCR : ses images dépassent {} Mo.", images >> 20))};
    }
    return run_reader(reader_command(mode, number), document, limits, bound);
}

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

std::string pdf_too_much_text_text(std::size_t max_text) {
    return fmt::format("Extraction du texte du PDF interrompue : plus de {} Mo de texte.", max_text >> 20);
}

Result<std::string> pdf_document_text(std::string_view pdf, const TextLayerLimits& limits) {
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF trop volumineux pour l'extraction.");
    const ResultBound bound{limits.max_text, Error(ErrorKind::cannot_index, pdf_too_much_text_text(limits.max_text))};
    if (!limits.reader.empty()) return run_reader(limits.reader, pdf, limits, bound);
    return run_reader(reader_command(reader::text_layer_mode, limits.max_page_content), pdf, limits, bound);
}

Result<std::string> recognize_image(std::string_view encoded, std::chrono::milliseconds budget) {
    thread_local OcrReader ocr(reader_command(reader::ocr_mode, std::nullopt));
    return ocr.recognize(encoded, budget);
}

std::function<Result<std::string>(std::string_view, std::chrono::milliseconds)> ocr_reader_recognizer(
    std::vector<std::string> reader) {
    struct Held {
        explicit Held(std::vector<std::string> command) : ocr(std::move(command)) {}
        std::mutex mutex;  // guards: ocr
        OcrReader ocr;
    };
    auto held = std::make_shared<Held>(std::move(reader));
    return [held](std::string_view encoded, std::chrono::milliseconds budget) {
        std::lock_guard lock(held->mutex);
        return held->ocr.recognize(encoded, budget);
    };
}

}  // namespace tolvaranix::pdf_ocr
