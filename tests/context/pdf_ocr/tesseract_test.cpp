// The one test that runs the real OCR engine: one small French scan.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context/pdf_ocr/pdf_ocr.hpp"
#include "scan_pdfs.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

std::size_t thread_count(const std::string& process = "self") {
    std::size_t n = 0;
    if (DIR* dir = opendir(("/proc/" + process + "/task").c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// This process's children still running.
std::set<pid_t> running_children() {
    const auto live = testing::live_children_of(::getpid());
    return {live.begin(), live.end()};
}

// The image is read by the document reader, whose engine runs on that
// reader's one thread: neither this process nor the reader gets OpenMP
// threads of their own.
TEST(Tesseract, ReadsAFrenchScanOnItsCallingThreadOnly) {
    const std::string jpeg = testing::read_text(std::string(TLX_SOURCE_DIR) + "/tests/context/pdf_ocr/data/lettre.jpg");
    const std::string pdf = test::jpeg_pages({jpeg});
    const std::size_t before = thread_count();
    const std::set<pid_t> children = running_children();
    Result<std::string> text;
    std::size_t during = 0;
    std::vector<std::size_t> reader_threads;
    // The worker's OCR reader, like libgomp's pool, lives as long as the
    // worker: count threads while the worker still lives.
    std::thread worker([&] {
        text = ocr_scanned_pdf(pdf);
        during = thread_count();
        for (const pid_t pid : running_children())
            if (!children.contains(pid)) reader_threads.push_back(thread_count(std::to_string(pid)));
    });
    worker.join();
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("[page 1] ")) << *text;
    for (const char* word : {"Chère", "Amélie", "réunion", "février", "Genève", "Noël"})
        EXPECT_NE(text->find(word), std::string::npos) << word << " in " << *text;
    EXPECT_EQ(during, before + 1) << "OCR started threads in this process";
    EXPECT_EQ(reader_threads, std::vector<std::size_t>{1}) << "one reader, without OpenMP threads of its own";
    // The reader ends with the worker.
    EXPECT_EQ(running_children(), children);
}

}  // namespace
}  // namespace tolvaranix::pdf_ocr
