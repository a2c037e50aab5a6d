// Like the host's main(): the OCR environment is set before any test thread runs.
#include <gtest/gtest.h>

#include "context/pdf_ocr/ocr_mode.hpp"

namespace {

class OcrEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tolvaranix::pdf_ocr::init_ocr_environment(); }
};

[[maybe_unused]] ::testing::Environment* const ocr_environment =
    ::testing::AddGlobalTestEnvironment(new OcrEnvironment);

}  // namespace
