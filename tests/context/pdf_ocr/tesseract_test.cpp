// The one test that runs the real OCR engine: one small French scan.
#include <dirent.h>

#include <thread>

#include <gtest/gtest.h>

#include "context/pdf_ocr/pdf_ocr.hpp"
#include "scan_pdfs.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

TEST(Tesseract, ReadsAFrenchScanOnItsCallingThreadOnly) {
    const std::string jpeg = testing::read_text(std::string(TLX_SOURCE_DIR) + "/tests/context/pdf_ocr/data/lettre.jpg");
    const std::string pdf = test::jpeg_pages({jpeg});
    const std::size_t before = thread_count();
    Result<std::string> text;
    std::size_t during = 0;
    // libgomp keeps a pool per calling thread until that thread ends: count
    // threads while the worker still lives.
    std::thread worker([&] {
        text = ocr_scanned_pdf(pdf);
        during = thread_count();
    });
    worker.join();
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("[page 1] ")) << *text;
    for (const char* word : {"Chère", "Amélie", "réunion", "février", "Genève", "Noël"})
        EXPECT_NE(text->find(word), std::string::npos) << word << " in " << *text;
    EXPECT_EQ(during, before + 1) << "OpenMP started threads of its own";
}

}  // namespace
}  // namespace tolvaranix::pdf_ocr
