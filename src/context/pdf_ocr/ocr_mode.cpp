#include "context/pdf_ocr/ocr_mode.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/unicode.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

std::once_flag& mode_once() {
    static std::once_flag once;
    return once;
}

}  // namespace

void init_ocr_mode() {
    std::call_once(mode_once(), [] {
        const char* value = std::getenv(ocr_mode_variable);
        if (value != nullptr && *value != '\0' && base::is_valid_utf8(value)) return;
        setenv(ocr_mode_variable, "classical", 1);
    });
}

void init_ocr_environment() { init_ocr_mode(); }

}  // namespace tolvaranix::pdf_ocr
