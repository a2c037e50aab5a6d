#include "context/pdf_ocr/ocr_mode.hpp"
#include "context/document_reader/document_reader.hpp"

#include <omp.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/rerun_in_child.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

using tolvaranix::testing::in_child;
using tolvaranix::testing::rerun_in_child;

// Start-up has run (the test environment does what main() does); each case
// starts a fresh process with the environment it needs.
TEST(OcrMode, UserValueWinsOtherwiseClassical) {
    if (in_child()) {
        const char* value = std::getenv(ocr_mode_variable);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, std::getenv("TLX_EXPECTED_MODE"));
        init_ocr_mode();  // later calls change nothing
        EXPECT_STREQ(std::getenv(ocr_mode_variable), std::getenv("TLX_EXPECTED_MODE"));
        return;
    }
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "classical"}, {"", "classical"}, {"\xFF\xFE", "classical"}, {"lstm", "lstm"}};
    for (const auto& [given, expected] : cases) {
        auto run = rerun_in_child({{ocr_mode_variable, given}, {"TLX_EXPECTED_MODE", expected}});
        EXPECT_EQ(run.exit_code, 0) << (given ? *given : "(absent)") << "\n" << run.output;
    }
}

// libgomp reads OMP_THREAD_LIMIT before main() and keeps its levels per
// thread, so the document reader limits its OCR thread, unless the user
// chose a limit.
TEST(OcrMode, OpenMpRunsOneThreadPerCallUnlessTheUserSetALimit) {
    if (in_child()) {
        int levels = -1;
        std::thread worker([&] {
            document_reader::limit_openmp_on_this_thread();
            levels = omp_get_max_active_levels();
        });
        worker.join();
        EXPECT_EQ(levels, std::atoi(std::getenv("TLX_EXPECTED_LEVELS")));
        EXPECT_EQ(std::getenv("OMP_THREAD_LIMIT") == nullptr, std::getenv("TLX_USER_LIMIT") == nullptr);
        return;
    }
    auto limited = rerun_in_child({{"OMP_THREAD_LIMIT", std::nullopt}, {"TLX_EXPECTED_LEVELS", "0"}});
    EXPECT_EQ(limited.exit_code, 0) << limited.output;
    auto user = rerun_in_child({{"OMP_THREAD_LIMIT", "3"}, {"TLX_USER_LIMIT", "1"}, {"TLX_EXPECTED_LEVELS", "1"}});
    EXPECT_EQ(user.exit_code, 0) << user.output;
}

}  // namespace
}  // namespace tolvaranix::pdf_ocr
