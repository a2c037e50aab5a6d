// What crosses the boundary to the document reader: its answers, the kind of
// its errors, and the error when there is no reader to start.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "context/document_reader/reader_protocol.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"
#include "context/pdf_ocr/pdf_ocr.hpp"
#include "scan_pdfs.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

TextLayerLimits answering(std::string script) {
    TextLayerLimits limits;
    limits.reader = {"/bin/sh", "-c", "cat > /dev/null; " + std::move(script)};
    return limits;
}

TEST(DocumentReader, AnErrorKeepsItsKindAndTextAcrossTheProcesses) {
    for (const ErrorKind kind : {ErrorKind::general, ErrorKind::too_large, ErrorKind::cannot_index}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::string script = fmt::format("printf 'e\\{:03o}Trop lourd à lire'", static_cast<int>(kind));
        auto r = pdf_document_text(test::jpeg_pages({}), answering(script));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Trop lourd à lire");
        EXPECT_EQ(r.error().kind(), kind);
    }
    auto text = pdf_document_text(test::jpeg_pages({}), answering("printf 'tLe texte'"));
    EXPECT_EQ(text, "Le texte");
    // A reader that ends without an answer, or with a failure, is no text and
    // says nothing of the document: the reader failed.
    for (const char* script : {"exit 0", "printf 'tLe texte'; exit 3", "kill -9 $$"}) {
        auto r = pdf_document_text(test::jpeg_pages({}), answering(script));
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error().text(),
                  "Lecture du document interrompue : le lecteur de documents s'est arrêté sans répondre.")
            << script;
        EXPECT_EQ(r.error().kind(), ErrorKind::reader_failed) << script;
    }
}

// Only what the reader's protocol allows is read: text after "t", an error of
// a known kind with its text after "e". Any other answer is the reader's fault,
// with its own text, never text of the document.
TEST(DocumentReader, AnAnswerOutsideTheProtocolIsTheReadersFault) {
    const std::string fault(document_reader::reader_fault_text);
    // One past the last kind the host knows.
    const std::string past_last =
        fmt::format("printf 'e\\{:03o}Trop lourd'", static_cast<int>(last_error_kind) + 1);
    const std::pair<std::string, std::string> cases[] = {
        {"printf 'xBonjour'", fault},
        {"printf 'e'", fault},
        {"printf 'e\\000'", fault},
        {"printf 'e\\377Trop lourd'", fault},
        {past_last, fault},
        {"printf 'T'", fault},
    };
    for (const auto& [script, error] : cases) {
        auto r = pdf_document_text(test::jpeg_pages({}), answering(script));
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error().text(), error) << script;
        EXPECT_EQ(r.error().kind(), ErrorKind::protocol_fault) << script;
    }
    // The last kind the host knows still crosses; an empty text after "t" is an empty document.
    const std::string last = fmt::format("printf 'e\\{:03o}Injoignable'", static_cast<int>(last_error_kind));
    auto r = pdf_document_text(test::jpeg_pages({}), answering(last));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), last_error_kind);
    EXPECT_EQ(r.error().text(), "Injoignable");
    EXPECT_EQ(pdf_document_text(test::jpeg_pages({}), answering("printf 't'")), "");
}

TEST(DocumentReader, AMissingReaderIsNamedInTheError) {
    TextLayerLimits limits;
    limits.reader = {"/nonexistent/tolvaranix-document-reader"};
    auto r = pdf_document_text(test::jpeg_pages({}), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Lecture du document impossible : lecteur de documents introuvable "
              "(/nonexistent/tolvaranix-document-reader).");
    EXPECT_EQ(r.error().kind(), ErrorKind::reader_failed);
}

// The images of a PDF come back from the reader's frames as they are, bytes
// of every value and empty ones included.
TEST(DocumentReader, ImagesComeBackWhole) {
    const std::vector<std::string> images{std::string("\xFF\xD8\x00\x01 une\n", 9), "", std::string(70000, '\xD9')};
    EXPECT_EQ(document_reader::images_of_frames(document_reader::image_frames(images)), images);
    std::string cut = document_reader::image_frames(images);
    cut.pop_back();
    EXPECT_EQ(document_reader::images_of_frames(cut), std::nullopt);
    // Through the reader itself: the page images of a real file.
    const std::string jpeg = "\xFF\xD8\xFF\xE0 octets d'une image \xFF\xD9";
    EXPECT_EQ(collect_jpeg_images(test::jpeg_pages({jpeg, jpeg + "b"})), (std::vector<std::string>{jpeg, jpeg + "b"}));
}

// The reader's answer is taken up to its bound and no further: a text up
// to the document's bound, an error up to a few sentences. A reader that
// writes more is ended as soon as it passes the bound, long before the rest
// of its answer (it would write a line in `done` after it).
TEST(DocumentReader, AnAnswerIsTakenNoFurtherThanItsBound) {
    testing::TempDir tmp;
    const std::string done = (tmp / "done").string();
    const std::size_t bound = 1u << 20;
    struct Case {
        const char* what;
        std::string answer;  // shell commands writing the answer
        std::optional<std::size_t> text;  // the text's size when it is taken
        std::string error;
        ErrorKind kind = ErrorKind::general;
        std::optional<bool> whole = true;  // the reader wrote its whole answer; none: either
    };
    const std::string zeros = "head -c {} /dev/zero | tr '\\000' x";
    const std::vector<Case> cases = {
        {"text at its bound", "printf t; " + fmt::format(fmt::runtime(zeros), bound), bound},
        {"text one past", "printf t; " + fmt::format(fmt::runtime(zeros), bound + 1), std::nullopt,
         "Extraction du texte du PDF interrompue : plus de 1 Mo de texte.", ErrorKind::cannot_index, std::nullopt},
        {"text of 256 MiB", "printf t; " + fmt::format(fmt::runtime(zeros), 256u << 20), std::nullopt,
         "Extraction du texte du PDF interrompue : plus de 1 Mo de texte.", ErrorKind::cannot_index, false},
        {"error at its bound", "printf 'e\\000'; " + fmt::format(fmt::runtime(zeros), 4096), std::nullopt,
         std::string(4096, 'x')},
        {"error one past", "printf 'e\\000'; " + fmt::format(fmt::runtime(zeros), 4097), std::nullopt,
         std::string(document_reader::reader_fault_text), ErrorKind::protocol_fault, std::nullopt},
        {"error of 64 MiB", "printf 'e\\000'; " + fmt::format(fmt::runtime(zeros), 64u << 20), std::nullopt,
         std::string(document_reader::reader_fault_text), ErrorKind::protocol_fault, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(done);
        auto limits = answering(c.answer + "; echo fini > " + done);
        limits.max_text = bound;
        auto r = pdf_document_text(test::jpeg_pages({}), limits);
        if (c.text) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), *c.text);
        } else if (r) {
            ADD_FAILURE() << "taken: " << r->size() << " bytes";
        } else {
            EXPECT_EQ(r.error().text(), c.error);
            EXPECT_EQ(r.error().kind(), c.kind);
        }
        if (c.whole) {
            EXPECT_EQ(std::filesystem::exists(done), *c.whole);
        }
    }
}

// Bytes past an OCR reply, a reply past its bound: the reader is ended and
// its document fails with a French text; the next document gets a fresh
// reader and every image its own text.
TEST(DocumentReader, AnOcrReaderOutsideItsProtocolFailsItsDocumentAndIsReplaced) {
    testing::TempDir tmp;
    const std::string expected =
        "[page 1] texte de l'image 1 [page 2] texte de l'image 2 [page 3] texte de l'image 3";
    for (const std::string how : {"extra", "long", "error"}) {
        SCOPED_TRACE(how);
        const std::string starts = (tmp / (how + ".starts")).string();
        OcrOptions options;
        options.recognize = ocr_reader_recognizer(test::misbehaving_ocr_reader(starts, how));
        const std::string pdf =
            test::jpeg_pages({"\xFF\xD8 un \xFF\xD9", "\xFF\xD8 deux \xFF\xD9", "\xFF\xD8 trois \xFF\xD9"});

        auto first = ocr_scanned_pdf(pdf, options);
        ASSERT_FALSE(first) << *first;
        EXPECT_EQ(first.error().text(),
                  "OCR interrompu : le lecteur de documents a donné une réponse incompréhensible.");
        EXPECT_EQ(first.error().kind(), ErrorKind::protocol_fault);

        auto next = ocr_scanned_pdf(pdf, options);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(*next, expected);
        std::ifstream in(starts);
        int started = 0;
        for (std::string line; std::getline(in, line);) ++started;
        EXPECT_EQ(started, 2) << "a fresh reader for the next document";
    }
}

int lines_of(const std::string& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// An OCR reader killed on the second image read nothing of it: the document
// fails as the reader's failure (never an unreadable image, never pages 1
// and 3 alone), and the next reading, on a fresh reader, has every page.
TEST(DocumentReader, AnOcrReaderKilledMidDocumentFailsItAndTheNextReadingHasEveryPage) {
    testing::TempDir tmp;
    const std::string starts = (tmp / "die.starts").string();
    OcrOptions options;
    options.recognize = ocr_reader_recognizer(test::misbehaving_ocr_reader(starts, "die"));
    const std::string pdf =
        test::jpeg_pages({"\xFF\xD8 un \xFF\xD9", "\xFF\xD8 deux \xFF\xD9", "\xFF\xD8 trois \xFF\xD9"});

    auto first = ocr_scanned_pdf(pdf, options);
    ASSERT_FALSE(first) << *first;
    EXPECT_EQ(first.error().text(), "OCR interrompu : le lecteur de documents s'est arrêté sans répondre.");
    EXPECT_EQ(first.error().kind(), ErrorKind::reader_failed);

    auto next = ocr_scanned_pdf(pdf, options);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, "[page 1] texte de l'image 1 [page 2] texte de l'image 2 [page 3] texte de l'image 3");
    EXPECT_EQ(lines_of(starts), 2);
}

// An OCR reader that cannot start, or ends before it is ready, fails the
// document at once as the reader's failure: it is not asked again for each
// image, nor waited on for its load limit (its end of the channel is its
// own, so its death closes it).
TEST(DocumentReader, AnOcrReaderThatCannotStartFailsTheDocumentAtOnce) {
    testing::TempDir tmp;
    const std::string starts = (tmp / "starts").string();
    const std::pair<std::vector<std::string>, std::string> readers[] = {
        {{"/nonexistent/tolvaranix-document-reader"},
         "Lecture du document impossible : lecteur de documents introuvable "
         "(/nonexistent/tolvaranix-document-reader)."},
        {{"/bin/sh", "-c", "echo start >> \"$0\"; exit 3", starts},
         "OCR impossible : le lecteur de documents n'a pas démarré."},
        {{"/bin/sh", "-c", "echo start >> \"$0\"; exec 0<&- 1>&-; sleep 60", starts},
         "OCR impossible : le lecteur de documents n'a pas démarré."},
    };
    const std::string pdf =
        test::jpeg_pages({"\xFF\xD8 un \xFF\xD9", "\xFF\xD8 deux \xFF\xD9", "\xFF\xD8 trois \xFF\xD9"});
    for (const auto& [reader, text] : readers) {
        SCOPED_TRACE(reader.back());
        std::filesystem::remove(starts);
        auto calls = std::make_shared<std::atomic<int>>(0);
        OcrOptions options;
        options.recognize = [calls, ocr = ocr_reader_recognizer(reader)](std::string_view image,
                                                                          std::chrono::milliseconds budget) {
            ++*calls;
            return ocr(image, budget);
        };
        // Read on a thread of its own, left behind if it overruns: a wait
        // for the load limit fails here in seconds.
        auto result = std::make_shared<std::promise<Result<std::string>>>();
        auto answer = result->get_future();
        std::thread([result, options, pdf] { result->set_value(ocr_scanned_pdf(pdf, options)); }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "waited on a dead reader";
        auto r = answer.get();
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().text(), text);
        EXPECT_EQ(r.error().kind(), ErrorKind::reader_failed);
        EXPECT_EQ(calls->load(), 1) << "one start per document, not one per image";
    }
}

}  // namespace
}  // namespace tolvaranix::pdf_ocr
