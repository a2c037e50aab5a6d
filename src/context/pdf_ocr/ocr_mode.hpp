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

// init_ocr_mode(), the OpenMP choice below, and the libraries' error output
// silenced; once per process.
void init_ocr_environment();

// Keeps tesseract's OpenMP regions on the calling thread, unless the user
// set OMP_THREAD_LIMIT before start-up. Called by each thread before it
// recognises an image.
void limit_openmp_on_this_thread();

}  // namespace tolvaranix::pdf_ocr
