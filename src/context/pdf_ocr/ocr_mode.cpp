#include "context/pdf_ocr/ocr_mode.hpp"

#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/unicode.hpp"
#include "context/pdf_ocr/document_extractor.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

std::once_flag& mode_once() {
    static std::once_flag once;
    return once;
}

// Whether OpenMP is to be kept to one thread per OCR call; decided at start-up.
std::atomic<bool>& openmp_limited() {
    static std::atomic<bool> limited{false};
    return limited;
}

}  // namespace

void init_ocr_mode() {
    std::call_once(mode_once(), [] {
        const char* value = std::getenv(ocr_mode_variable);
        if (value != nullptr && *value != '\0' && base::is_valid_utf8(value)) return;
        setenv(ocr_mode_variable, "classical", 1);
    });
}

void init_ocr_environment() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_ocr_mode();
        openmp_limited() = std::getenv("OMP_THREAD_LIMIT") == nullptr;
        silence_document_libraries();
    });
}

// OCR runs on the blocking pool, one document per thread; tesseract's own
// OpenMP teams on top of that only fight over the cores (several times
// slower under load). libgomp reads OMP_THREAD_LIMIT when it is loaded,
// before main(), so setting the variable at start-up would change nothing in
// this process and would leak into every child process (the model server
// among them). Instead each OCR thread turns off active parallel levels,
// which libgomp keeps per thread, so every region runs on its caller alone.
void limit_openmp_on_this_thread() {
    if (openmp_limited()) omp_set_max_active_levels(0);
}

}  // namespace tolvaranix::pdf_ocr
