// Text extraction, chunking and OCR.
//
//   bench_extraction --benchmark_filter=ChunkText      bytes/s of chunk_text on 64 KiB, 1 MiB and 8 MiB (target: 200 MB/s)
//   bench_extraction --benchmark_filter=TextPdf        pages/s of the PDF text layer
//   bench_extraction --benchmark_filter=OcrPage        seconds per full scanned page, one core
//
// The OCR page is an A4 page at 300 dpi built from the tests' French scan
// line, repeated down the page, and coded as JPEG.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "context/ingest/chunking.hpp"
#include "context/ingest/text_extraction.hpp"
#include "context/pdf_ocr/ocr_mode.hpp"
#include "context/pdf_ocr/pdf_ocr.hpp"
#include "support/pdf_builder.hpp"

namespace {

using namespace tolvaranix;

// The generator's seed is fixed, so each run measures the same text. The loop stops at the first
// word that reaches the size asked, so the result can run a few bytes over; the 32 spare bytes
// reserved cover that last word and its separator.
std::string french_text(std::size_t bytes) {
    static const char* words[] = {"rapport", "février", "réunion", "Genève", "équipe", "budget", "très",
                                  "après",   "Noël",    "contrat", "délai",  "à",      "été",    "client"};
    std::mt19937 rng(5);
    std::string out;
    out.reserve(bytes + 32);
    while (out.size() < bytes) {
        out += words[rng() % std::size(words)];
        // About one word in fifteen ends a paragraph, so the chunker meets blank lines as well as
        // plain spaces.
        out += rng() % 15 == 0 ? "\n\n" : " ";
    }
    return out;
}

void BM_ChunkText(benchmark::State& state) {
    // The argument is in KiB: 64 becomes 64 << 10 = 65 536 bytes.
    const std::string text = french_text(static_cast<std::size_t>(state.range(0)) << 10);
    for (auto _ : state) {
        auto chunks = ingest::chunk_text(text, 400);
        benchmark::DoNotOptimize(chunks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkText)->Unit(benchmark::kMicrosecond)->Arg(64)->Arg(1024)->Arg(8192);  // KiB of text

// Fifty pages of about forty lines each.
std::string report_pdf(int pages) {
    testing::PdfBuilder pdf;
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::mt19937 rng(9);
    std::vector<testing::PdfBuilder::Page> list;
    for (int p = 0; p < pages; ++p) {
        // TL sets a 12-point leading and each ' operator moves down one line before it shows its
        // string, so from 760 the first line lands at 748 and the fortieth at 280.
        std::string content = "BT /F1 10 Tf 12 TL 50 760 Td\n";
        for (int line = 0; line < 40; ++line)
            content += testing::pdf_literal("Ligne " + std::to_string(line) + " du rapport annuel, page " +
                                            std::to_string(p) + ", chiffre " + std::to_string(rng() % 100000)) +
                       " '\n";
        list.push_back({content + "ET", "<< /Font << /F1 " + testing::pdf_ref(font) + " >> >>"});
    }
    return pdf.finish(pdf.add_pages(list));
}

void BM_TextPdf(benchmark::State& state) {
    const int pages = 50;
    const std::string pdf = report_pdf(pages);
    for (auto _ : state) {
        auto text = ingest::extract_text("rapport.pdf", pdf);
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
    // kIsRate divides the total by the elapsed time: 10 iterations of 50 pages in 2 s would give
    // 250 pages/s.
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextPdf)->Unit(benchmark::kMillisecond);

std::string full_page_scan() {
    std::ifstream in(std::string(TLX_SOURCE_DIR) + "/tests/context/pdf_ocr/data/lettre.jpg", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string line = bytes.str();
    PIX* strip = pixReadMem(reinterpret_cast<const l_uint8*>(line.data()), line.size());
    if (!strip) return {};
    // pixRasterop needs source and destination of the same depth, so the strip is brought to the
    // page's 8 bits first.
    PIX* gray = pixConvertTo8(strip, 0);
    const l_int32 w = 2480, h = 3508;
    PIX* page = pixCreate(w, h, 8);
    // A new PIX is all zeros, which is black at 8 bits; 255 makes the paper white.
    pixSetAllArbitrary(page, 255);
    PIX* big = pixScale(gray, 2.5f, 2.5f);
    // Only whole strips are pasted, and the loop ends before one would enter the bottom 150
    // pixels, a half-inch margin at 300 dpi.
    for (l_int32 y = 150; y + pixGetHeight(big) < h - 150; y += pixGetHeight(big))
        pixRasterop(page, 150, y, pixGetWidth(big), pixGetHeight(big), PIX_SRC, big, 0, 0);
    pixSetResolution(page, 300, 300);
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMemJpeg(&data, &size, page, 85, 0);
    std::string jpeg(reinterpret_cast<const char*>(data), size);
    // Leptonica allocated this buffer, and the string above already holds its own copy.
    lept_free(data);
    pixDestroy(&big);
    pixDestroy(&page);
    pixDestroy(&gray);
    pixDestroy(&strip);
    return jpeg;
}

void BM_OcrPage(benchmark::State& state) {
    pdf_ocr::init_ocr_environment();
    const std::string jpeg = full_page_scan();
    testing::PdfBuilder pdf;
    // DCTDecode lets the JPEG go in as it is, so the width, height, gray colour space and depth
    // given here must match what full_page_scan encodes.
    const int image = pdf.add_stream(
        "/Type /XObject /Subtype /Image /Width 2480 /Height 3508 /ColorSpace /DeviceGray /BitsPerComponent 8 "
        "/Filter /DCTDecode",
        jpeg);
    // The matrix stretches the unit-square image over 595 x 842 points, which is A4: 2480 pixels
    // across 595 points come to about 300 dpi. The page draws no text of its own.
    const std::string bytes = pdf.finish(pdf.add_pages(
        {{"q 595 0 0 842 0 0 cm /Im0 Do Q", "<< /XObject << /Im0 " + testing::pdf_ref(image) + " >> >>"}}));
    std::size_t chars = 0;
    for (auto _ : state) {
        auto text = pdf_ocr::ocr_scanned_pdf(bytes);
        if (!text) state.SkipWithError(text.error().c_str());
        // This is a length in UTF-8 bytes, not characters, and 0 after an error.
        chars = text ? text->size() : 0;
    }
    state.counters["text_bytes"] = static_cast<double>(chars);
    state.counters["jpeg_kb"] = static_cast<double>(jpeg.size()) / 1024.0;
}
BENCHMARK(BM_OcrPage)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
