#include "context/ingest/pdf_text.hpp"

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "context/ingest/file_kinds.hpp"
#include "context/ingest/text_extraction.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/scan_pdfs.hpp"
#include "support/pdf_builder.hpp"
#include "support/proc_stat.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::ingest {
namespace {

using namespace pdf_ocr::test;
using tolvaranix::testing::pdf_literal;
using tolvaranix::testing::result_text;
using tolvaranix::testing::text_pdf;

const std::string kNoImage = "Aucune image JPEG intégrée détectée dans ce PDF.";

// Text shown without a font: the text extractor finds nothing, the strings
// are still in the page content.
std::string fontless_pdf(const std::string& content, bool compress = false) {
    PdfBuilder pdf;
    const int tree = pdf.reserve();
    const int stream = compress ? pdf.add_stream("/Filter /FlateDecode", flate(content)) : pdf.add_stream("", content);
    const int page = pdf.add("<< /Type /Page /Parent " + pdf_ref(tree) + " /MediaBox [0 0 612 792] /Contents " +
                             pdf_ref(stream) + " >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + pdf_ref(page) + "] /Count 1 >>");
    return pdf.finish(pdf.add("<< /Type /Catalog /Pages " + pdf_ref(tree) + " >>"));
}

// One page of `content`, compressed, with Helvetica as /F1.
std::string helvetica_pdf(const std::string& content) {
    PdfBuilder pdf;
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int tree = pdf.reserve();
    const int stream = pdf.add_stream("/Filter /FlateDecode", flate(content));
    const int page = pdf.add("<< /Type /Page /Parent " + pdf_ref(tree) + " /MediaBox [0 0 612 792] /Contents " +
                             pdf_ref(stream) + " /Resources << /Font << /F1 " + pdf_ref(font) + " >> >> >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + pdf_ref(page) + "] /Count 1 >>");
    return pdf.finish(pdf.add("<< /Type /Catalog /Pages " + pdf_ref(tree) + " >>"));
}

std::string shown(const std::string& text) { return "BT 72 720 Td " + pdf_literal(text) + " Tj ET"; }

TEST(ReadPdfText, EachStageHasItsThreshold) {
    const std::string s40 = "Quarante octets de texte pour la suite x";
    ASSERT_EQ(s40.size(), 40u);
    struct Case {
        const char* what;
        std::string pdf;
        Result<std::string> expected;
    } cases[] = {
        {"text layer, 20 bytes", text_pdf({"abcdefghij  klmnopqrs"}), std::string("abcdefghij klmnopqrs")},
        // 19 bytes: the same strings are too short for the content scan too.
        {"text layer, 19 bytes", text_pdf({"abcdefghij klmnopqr"}), fail(kNoImage)},
        {"text layer over pages", text_pdf({"Page un du rapport", "Page deux"}),
         std::string("Page un du rapport Page deux")},
        {"content scan, 40 bytes", fontless_pdf(shown(s40)), s40},
        {"content scan, 39 bytes", fontless_pdf(shown(s40.substr(0, 39))), fail(kNoImage)},
        {"content scan of compressed content", fontless_pdf(shown(s40), true), s40},
        {"TJ arrays, numbers kept, dashes dropped",
         fontless_pdf("BT\n[(Bon) -250 (jour)] TJ\n(-) Tj\n(2026) Tj\n( et voici la suite du courrier ) Tj\r\nET"),
         std::string("Bon jour 2026 et voici la suite du courrier")},
        {"strings of bytes are not text; accented bytes are PDFDocEncoding",
         fontless_pdf("BT\n(\x01\x02 binaire qui passe pour du texte) Tj\n(caf\xE9 cr\xE8me br\xFBl\xE9) Tj\n" + shown(s40) +
                      "\nET"),
         "café crème brûlé " + s40},
        {"escapes, nested parentheses and octal bytes",
         fontless_pdf("BT\n(L\\351t\\351 \\(chaud\\) \\\\ (vraiment) \\222 fin de l\\222ann\\351e) Tj\nET"),
         std::string("Lété (chaud) \\ (vraiment) ™ fin de l™année")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result_text(read_pdf_text(c.pdf)), result_text(c.expected)) << c.what;
        EXPECT_EQ(result_text(extract_text("Document.PDF", c.pdf)), result_text(c.expected)) << c.what;
    }
}

// A file qpdf cannot load (its /Root erased): its raw bytes are scanned,
// outside image bodies and with page content inflated.
TEST(ReadPdfText, ADamagedFileIsScannedRaw) {
    const std::string text = "Un courrier dont le catalogue a disparu, relu quand même par la recherche brute";
    for (bool compress : {false, true}) {
        std::string pdf = fontless_pdf(shown(text), compress);
        const auto root = pdf.find("/Root");
        ASSERT_NE(root, std::string::npos);
        pdf.replace(root, 5, "/Xxxx");
        auto r = read_pdf_text(pdf);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, text) << compress;
    }
    // Image bodies stay out even then.
    PdfBuilder pdf;
    const std::string jpeg = "\xFF\xD8\xFF\xE0\n(Octets d'une image pris pour du texte par erreur, longue ligne) Tj\n\xFF\xD9";
    std::string bytes = pdf.finish(pdf.add_pages({{draw(1), xobjects({add_image(pdf, "/DCTDecode", jpeg)})}}));
    bytes.replace(bytes.find("/Root"), 5, "/Xxxx");
    EXPECT_FALSE(read_pdf_text(bytes));
}

// One page whose few kilobytes inflate to many megabytes of text operators:
// refused at once with a text that only passes over the file.
TEST(ReadPdfText, AContentBombIsRefusedBeforeThePdfReaderSeesIt) {
    std::string content = "BT /F1 12 Tf ";
    while (content.size() < (16u << 20)) content += "1 0 0 1 72 720 Tm (ab) Tj ";
    content += "ET";
    const std::string bytes = helvetica_pdf(content);
    EXPECT_LT(bytes.size(), 64u << 10);
    const auto started = std::chrono::steady_clock::now();
    auto r = extract_text("bombe.pdf", bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pdf_ocr::pdf_too_complex_text(4u << 20));
    EXPECT_TRUE(is_skippable_ingest_error(r.error()));
    // Generous: the refusal reads at most the cap, not the 16 MiB.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::size_t resident_mib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

std::size_t child_count() { return testing::children_of(::getpid()); }

bool process_runs(pid_t pid) { return pid > 0 && !testing::process_gone(pid); }

// Within 10 s of its kill, whatever the load.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 1000 && process_runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !process_runs(pid);
}

pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// A text layer that runs past its time is ended at its deadline with its
// whole process group, not by the CPU backstop nor by the reader's own end.
TEST(ReadPdfText, ATextLayerPastItsTimeIsEnded) {
    tolvaranix::testing::TempDir tmp;
    const auto pid_file = tmp.path() / "pid", helper_file = tmp.path() / "helper";
    ExtractOptions options;
    options.text_layer.max_time = std::chrono::milliseconds(500);
    // Stands for a reader stuck in one page, with a helper of its own; both
    // sleep, so no CPU limit ends them.
    options.text_layer.reader = {"/bin/sh", "-c",
                                 "sleep 120 & echo $! > '" + helper_file.string() + "'; echo $$ > '" +
                                     pid_file.string() + "'; sleep 120"};
    const std::size_t children = child_count();
    const auto started = std::chrono::steady_clock::now();
    auto r = extract_text("lent.pdf", text_pdf({"Un texte qui ne viendra pas à temps"}), options);
    const auto spent = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Extraction du texte du PDF interrompue : délai de 0 s dépassé.");
    EXPECT_TRUE(is_skippable_ingest_error(r.error()));
    // Far below the reader's two minutes, far above its half second.
    EXPECT_LT(spent, std::chrono::seconds(60));
    EXPECT_GE(spent, std::chrono::milliseconds(500));
    // The shell may not have come to its first line within 500 ms on a loaded machine.
    for (const auto& file : {pid_file, helper_file}) {
        const pid_t pid = read_pid(file);
        if (pid == 0) continue;
        EXPECT_NE(pid, ::getpid());
        EXPECT_TRUE(ends_soon(pid)) << file.filename();
    }
    EXPECT_EQ(child_count(), children);
}

// A text layer's reader that ends before it answers read nothing of the
// file: the reading fails as the reader's failure, never with a reason the
// file does not have ("no JPEG image"), and is not passed over.
TEST(ReadPdfText, ATextLayerReaderEndedBeforeItsAnswerFailsAsTheReaders) {
    for (const char* script : {"kill -9 $$", "cat > /dev/null; exit 0"}) {
        SCOPED_TRACE(script);
        ExtractOptions options;
        options.text_layer.reader = {"/bin/sh", "-c", script};
        auto r = extract_text("scan.pdf", text_pdf({"Court"}), options);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().text(),
                  "Lecture du document interrompue : le lecteur de documents s'est arrêté sans répondre.");
        EXPECT_EQ(r.error().kind(), ErrorKind::reader_failed);
        EXPECT_FALSE(fails_for_the_input(r.error().kind()));
    }
}

// A reader that takes more memory than allowed is ended, its memory with it.
TEST(ReadPdfText, ATextLayerPastItsMemoryIsEnded) {
    ExtractOptions options;
    options.text_layer.max_memory = 64u << 20;
    // tail keeps every byte of a "line" that never ends: its memory grows
    // without bound, as fast as it can read.
    options.text_layer.reader = {"/bin/sh", "-c", "exec tail /dev/zero"};
    // Time enough to pass 64 MiB many times over on a loaded machine.
    options.text_layer.max_time = std::chrono::seconds(120);
    const std::size_t before = resident_mib();
    const std::size_t children = child_count();
    const auto started = std::chrono::steady_clock::now();
    auto r = extract_text("gros.pdf", text_pdf({"Un texte qui ne viendra pas"}), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pdf_ocr::pdf_too_much_memory_text(64u << 20));
    EXPECT_TRUE(is_skippable_ingest_error(r.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_LT(resident_mib(), before + 64);
    EXPECT_EQ(child_count(), children);
}

// The reader is a fresh process: threads of this one that hold the
// allocator's locks the whole time cannot hold it up. Each read of a real
// text layer comes back with its text, far within its limit.
TEST(ReadPdfText, TheTextLayerIsReadWhileOtherThreadsAllocate) {
    const std::string bytes = text_pdf({"Releve annuel des comptes", "Seconde page du releve"});
    ExtractOptions options;
    options.text_layer.max_time = std::chrono::seconds(60);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&stop, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<std::unique_ptr<char[]>> held(64);
            while (!stop.load(std::memory_order_relaxed)) {
                auto& slot = held[rng() % held.size()];
                const std::size_t size = 16u << (rng() % 12);
                slot.reset(new char[size]);
                slot[0] = static_cast<char>(size);
            }
        });
    }
    const std::size_t children = child_count();
    std::vector<std::string> failures;
    for (int round = 0; round < 12; ++round) {
        auto r = extract_text("relevé.pdf", bytes, options);
        if (!r || *r != "Releve annuel des comptes Seconde page du releve")
            failures.push_back(fmt::format("{}: {}", round, result_text(r)));
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
    EXPECT_EQ(child_count(), children);
}

// One page of scattered text operators that inflates to just under the
// content cap holds the reader for minutes (the text layout grows far faster
// than the page): each of three such files ends at its limit, and no thread,
// process or memory of it stays behind.
TEST(ReadPdfText, AnInflatingPageEndsAtItsLimitAndLeavesNothingBehind) {
    std::string content = "BT /F1 12 Tf ";
    for (int i = 0; content.size() < (4u << 20) - (128u << 10); ++i)
        content += fmt::format("1 0 0 1 {} {} Tm (ab) Tj ", (i * 7919) % 600, (i * 104729) % 790);
    content += "ET";
    const std::string bytes = helvetica_pdf(content);

    ExtractOptions options;
    // A limit of 1 s for a page that takes minutes.
    options.text_layer.max_time = std::chrono::seconds(1);
    const std::size_t threads = thread_count();
    const std::size_t resident = resident_mib();
    const std::size_t children = child_count();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto started = std::chrono::steady_clock::now();
        auto r = extract_text("gonflé.pdf", bytes, options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), pdf_ocr::pdf_time_out_text(std::chrono::seconds(1)));
        EXPECT_TRUE(is_skippable_ingest_error(r.error()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(child_count(), children);
        EXPECT_LT(resident_mib(), resident + 64);
    }
}

TEST(ReadPdfText, ImageBytesAreNeverScannedForStrings) {
    // A JPEG body that happens to hold a Tj line: only OCR may read this page.
    PdfBuilder pdf;
    const std::string jpeg = "\xFF\xD8\xFF\xE0\n(Octets d'une image pris pour du texte par erreur) Tj\n\xFF\xD9";
    const std::string bytes = pdf.finish(pdf.add_pages({{draw(1), xobjects({add_image(pdf, "/DCTDecode", jpeg)})}}));
    FakeOcr ocr;
    ocr.texts[jpeg] = "Texte lu par l'OCR sur la page";
    EXPECT_EQ(read_pdf_text(bytes, ocr.options()), "[page 1] Texte lu par l'OCR sur la page");
}

TEST(ReadPdfText, EncryptedContentIsNeverScanned) {
    const std::string plain = fontless_pdf(shown("Un texte secret assez long pour le seuil de la recherche"));
    QPDF in;
    in.processMemoryFile("plain", plain.data(), plain.size());
    QPDFWriter writer(in);
    writer.setOutputMemory();
    writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    const std::string encrypted(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    auto r = extract_text("coffre.pdf", encrypted);
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().starts_with("PDF illisible : ")) << r.error();
}

// A page tree whose node lists itself among its kids, and a page whose
// parent chain comes back to itself: reading must end.
std::string looping_pdf() {
    PdfBuilder pdf;
    const int tree = pdf.reserve();
    const int middle = pdf.reserve();
    const int page = pdf.reserve();
    pdf.set(middle, "<< /Type /Pages /Parent " + pdf_ref(page) + " /Kids [" + pdf_ref(page) + "] /Count 1 >>");
    pdf.set(page, "<< /Type /Page /Parent " + pdf_ref(middle) + " /Contents " + pdf_ref(pdf.add_stream("", draw(1))) + " >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + pdf_ref(tree) + " " + pdf_ref(middle) + "] /Count 2 >>");
    return pdf.finish(pdf.add("<< /Type /Catalog /Pages " + pdf_ref(tree) + " >>"));
}

TEST(ReadPdfText, MalformedFilesGiveAnErrorText) {
    const std::string good = text_pdf({"Un document correct avec assez de texte"});
    std::mt19937 rng(11);
    std::string random = "%PDF-1.7\n";
    for (int i = 0; i < 4096; ++i) random.push_back(static_cast<char>(rng()));
    const std::string known[] = {"Fichier PDF invalide ou corrompu.", "PDF illisible : ", kNoImage};
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"wrong magic", "%PDX" + good.substr(4)},
        {"zero bytes", std::string(2048, '\0')},
        {"random after the header", random},
        {"header only", "%PDF-1.4\n%%EOF\n"},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"cut before the trailer", good.substr(0, good.find("xref"))},
        {"looping page tree", looping_pdf()},
    };
    for (const auto& c : cases) {
        auto r = extract_text("cassé.pdf", c.bytes);
        if (r) {
            // Recovery may still find the whole text layer of a cut file.
            EXPECT_EQ(*r, "Un document correct avec assez de texte") << c.what;
            continue;
        }
        EXPECT_TRUE(std::any_of(std::begin(known), std::end(known), [&](const std::string& k) { return r.error().starts_with(k); }))
            << c.what << ": " << r.error();
        // A damaged file is a failure to tell, not one a sync passes over.
        EXPECT_FALSE(is_skippable_ingest_error(r.error())) << c.what;
    }
}

}  // namespace
}  // namespace tolvaranix::ingest
