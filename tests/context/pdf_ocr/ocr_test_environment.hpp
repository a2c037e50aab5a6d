// Does what the host's main() does before any test thread runs: include it
// in one source file of a test program that reaches the OCR stage.
#pragma once

#include <gtest/gtest.h>

#include "context/pdf_ocr/ocr_mode.hpp"

namespace tolvaranix::testing {

class OcrEnvironment : public ::testing::Environment {
public:
    void SetUp() override { pdf_ocr::init_ocr_environment(); }
};

[[maybe_unused]] inline ::testing::Environment* const ocr_environment =
    ::testing::AddGlobalTestEnvironment(new OcrEnvironment);

}  // namespace tolvaranix::testing
