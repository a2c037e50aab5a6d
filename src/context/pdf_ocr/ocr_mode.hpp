// Process-wide settings of the OCR engine, made once before any thread runs.
//
// init_ocr_environment() is called first thing by the host's main() and by
// test programs before their tests start; the OCR stage calls it again as a
// guard, which is free once it has run. Everything here is guarded by one
// once flag: later callers wait for the first and then find nothing to do.
#pragma once

namespace tolvaranix::pdf_ocr {

// The environment variable that chooses the OCR mode. A non-empty value the
// user sets wins; otherwise init_ocr_mode() sets "classical". Debian ships
// only LSTM models, so every mode runs tesseract's LSTM engine with
// automatic page segmentation.
inline constexpr const char* ocr_mode_variable = "TOLVARANIX_OCR_MODE";

// Sets the OCR mode variable to "classical" when it is absent, empty or not
// UTF-8; once per process.
void init_ocr_mode();

// init_ocr_mode(); the engine's own settings (its OpenMP threads, its error
// output) are the document reader's.
void init_ocr_environment();

}  // namespace tolvaranix::pdf_ocr
