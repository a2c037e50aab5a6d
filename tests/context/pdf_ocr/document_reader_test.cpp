// What crosses the boundary to the document reader: its answers, the kind of
// its errors, and the error when there is no reader to start.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/document_reader/reader_protocol.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/pdf_objects.hpp"
#include "scan_pdfs.hpp"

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
    // A reader that ends without an answer, or with a failure, is no text.
    for (const char* script : {"exit 0", "printf 'tLe texte'; exit 3", "kill -9 $$"}) {
        auto r = pdf_document_text(test::jpeg_pages({}), answering(script));
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error(), "PDF illisible par l'extracteur de texte.") << script;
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
        EXPECT_EQ(r.error().kind(), ErrorKind::general) << script;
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

}  // namespace
}  // namespace tolvaranix::pdf_ocr
