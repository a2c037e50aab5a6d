#include "context/pdf_ocr/ocr_mode.hpp"

#include <omp.h>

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

// OCR runs on the blocking pool, one document per thread; tesseract's own
// OpenMP teams on top of that only fight over the cores. libgomp reads
// OMP_THREAD_LIMIT when it is loaded, before main(), so setting the variable
// here would change nothing in this process and would only leak into the
// child processes (the model server among them). Turning off active parallel
// levels through the runtime keeps every OpenMP region on its calling thread.
void limit_openmp_threads() {
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    omp_set_max_active_levels(0);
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
        limit_openmp_threads();
        silence_document_libraries();
    });
}

}  // namespace tolvaranix::pdf_ocr
