/*
 * Runs ocr_scanned_pdf on PDFs built in memory and compares the whole answer, or the whole French
 * error, with the expected text. FakeOcr takes the place of the engine: it looks the image bytes
 * up in its texts map and records them in seen, so a test can check both what was read and what
 * was never sent. Pages come from jpeg_pages, or from add_image, xobjects and draw when the PDF
 * needs an unusual layout. The last test covers decoded_page_contents, which needs no recogniser.
 */
#include "context/pdf_ocr/pdf_ocr.hpp"

#include <gtest/gtest.h>

#include "context/pdf_ocr/pdf_objects.hpp"
#include "scan_pdfs.hpp"
#include "support/pdf_builder.hpp"

namespace tolvaranix::pdf_ocr {
namespace {

using namespace test;
using namespace std::chrono_literals;

// FF D8 is the marker that opens a JPEG; the words after it are no image data and only make each
// value a distinct key for FakeOcr.
const std::string kPage1 = "\xFF\xD8 page un";
const std::string kPage2 = "\xFF\xD8 page deux";
const std::string kPage3 = "\xFF\xD8 page trois";

TEST(OcrScannedPdf, RefusesBytesThatAreNotPdfBeforeAnyWork) {
    FakeOcr ocr;
    // Empty input, input shorter than the %PDF mark, plain text and NUL bytes all get the same
    // error.
    for (std::string bytes : {std::string(), std::string("%PD"), std::string("Bonjour, ceci est du texte"),
                              std::string(64, '\0')}) {
        EXPECT_EQ(ocr_scanned_pdf(bytes, ocr.options()).error(), "Fichier PDF invalide ou corrompu.");
    }
    EXPECT_TRUE(ocr.seen.empty());
}

// Ten letters, a space and nine letters make 20 bytes, enough for the text layer to be the answer.
// One letter fewer and the same call turns to the images.
TEST(OcrScannedPdf, TextLayerOfTwentyBytesIsTheAnswerWithoutOcr) {
    FakeOcr ocr;
    EXPECT_EQ(ocr_scanned_pdf(testing::text_pdf({"abcdefghij klmnopqrs"}), ocr.options()), "abcdefghij klmnopqrs");
    EXPECT_TRUE(ocr.seen.empty());

    // 19 bytes of text layer: the images are read.
    PdfBuilder pdf;
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int image = add_image(pdf, "/DCTDecode", kPage1);
    // Written out by hand because xobjects() makes a dictionary without fonts, and this page needs
    // both a font and an image.
    const std::string resources = "<< /Font << /F1 " + pdf_ref(font) + " >> /XObject << /Im0 " + pdf_ref(image) + " >> >>";
    const std::string bytes =
        pdf.finish(pdf.add_pages({{"BT /F1 12 Tf 72 720 Td (abcdefghij klmnopqr) Tj ET\n" + draw(1), resources}}));
    ocr.texts[kPage1] = "Relevé de compte de février";
    // The 19 bytes of text layer are dropped, not joined to the OCR text.
    EXPECT_EQ(ocr_scanned_pdf(bytes, ocr.options()), "[page 1] Relevé de compte de février");
}

// The number in a label is the image's position, so the failed second image leaves a gap between 1
// and 3. Line breaks inside a text become spaces and its ends are trimmed.
TEST(OcrScannedPdf, LabelsCountImagesAndFailedImagesKeepTheirNumber) {
    FakeOcr ocr;
    ocr.texts = {{kPage1, "Première page\ndu contrat"}, {kPage2, "échec"}, {kPage3, "  Troisième page  "}};
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1, kPage2, kPage3}), ocr.options()),
              "[page 1] Première page du contrat [page 3] Troisième page");
    EXPECT_EQ(ocr.seen.size(), 3u);
}

// Three pages refer to one image object: it is recognised once and labelled once, under the first
// number.
TEST(OcrScannedPdf, ReadsAnImageSharedByPagesOnce) {
    PdfBuilder pdf;
    const std::string resources = xobjects({add_image(pdf, "/DCTDecode", kPage1)});
    const std::string bytes = pdf.finish(pdf.add_pages({{draw(1), resources}, {draw(1), resources}, {draw(1), resources}}));
    FakeOcr ocr;
    ocr.texts[kPage1] = "Le même logo sur chaque page";
    EXPECT_EQ(ocr_scanned_pdf(bytes, ocr.options()), "[page 1] Le même logo sur chaque page");
    EXPECT_EQ(ocr.seen.size(), 1u);
}

TEST(OcrScannedPdf, FollowsResourcesInheritedFromThePageTree) {
    PdfBuilder pdf;
    const std::string resources = xobjects({add_image(pdf, "/DCTDecode", kPage1)});
    // The page has no resources of its own; they go to the page tree through the second argument,
    // and the image is found only if the lookup climbs to the parent.
    const std::string bytes = pdf.finish(pdf.add_pages({{draw(1), ""}}, resources));
    FakeOcr ocr;
    ocr.texts[kPage1] = "Numérisation héritée du parent";
    EXPECT_EQ(ocr_scanned_pdf(bytes, ocr.options()), "[page 1] Numérisation héritée du parent");
}

TEST(OcrScannedPdf, UndoesAFlateLayerInFrontOfTheJpeg) {
    PdfBuilder pdf;
    const std::string resources = xobjects({add_image(pdf, "[/FlateDecode /DCTDecode]", flate(kPage1))});
    FakeOcr ocr;
    ocr.texts[kPage1] = "Scan compressé deux fois";
    EXPECT_EQ(ocr_scanned_pdf(pdf.finish(pdf.add_pages({{draw(1), resources}})), ocr.options()),
              "[page 1] Scan compressé deux fois");
    // The recogniser gets the inflated JPEG, not the zlib data stored in the file.
    EXPECT_EQ(ocr.seen, std::vector<std::string>{kPage1});
}

TEST(OcrScannedPdf, ImagesThatAreNotJpegAreNotTaken) {
    // Flate pixels, a Flate layer after the JPEG one, a predictor on the Flate layer.
    PdfBuilder pdf;
    const int flate_only = add_image(pdf, "/FlateDecode", flate(std::string(100, '\x80')));
    // Filters apply in the order listed, so this stream would end in inflated data, not in a JPEG,
    // although its raw bytes start like one.
    const int jpeg_first = add_image(pdf, "[/DCTDecode /FlateDecode]", kPage1);
    const int predicted = pdf.add_stream(
        "/Type /XObject /Subtype /Image /Filter [/FlateDecode /DCTDecode] /DecodeParms [<< /Predictor 12 >> null]",
        flate(kPage2));
    // Has the JPEG filter and JPEG bytes, but is a form and not an image.
    const int form = pdf.add_stream("/Type /XObject /Subtype /Form /Filter /DCTDecode", kPage3);
    const std::string bytes =
        pdf.finish(pdf.add_pages({{draw(4), xobjects({flate_only, jpeg_first, predicted, form})}}));
    FakeOcr ocr;
    EXPECT_EQ(ocr_scanned_pdf(bytes, ocr.options()).error(), "Aucune image JPEG intégrée détectée dans ce PDF.");
    // FakeOcr knows no text here and would fail on anything, so the empty list is what shows that
    // none of the four was sent.
    EXPECT_TRUE(ocr.seen.empty());
}

TEST(OcrScannedPdf, ErrorsWhenOcrFindsTooLittle) {
    FakeOcr ocr;
    // One image fails and the other gives only blanks: both count as no text at all, which has its
    // own error.
    ocr.texts = {{kPage1, "échec"}, {kPage2, " \n\t"}};
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1, kPage2}), ocr.options()).error(),
              "OCR n'a reconnu aucun texte dans les images du PDF.");
    // A seven-letter word: 16 bytes with its label.
    ocr.texts = {{kPage1, "Facture"}};
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1}), ocr.options()).error(),
              "OCR local insuffisant sur ce PDF scanné. Exportez en .txt ou .md.");
}

TEST(OcrScannedPdf, UnreadablePdfGivesTheReadersDescription) {
    FakeOcr ocr;
    // Both inputs start with %PDF and so pass the first check; the failure has to come from
    // reading the document.
    for (std::string bytes : {std::string("%PDF-1.4\n"), std::string("%PDF") + std::string(300, '\x9c')}) {
        auto r = ocr_scanned_pdf(bytes, ocr.options());
        ASSERT_FALSE(r);
        // Either outcome is accepted: the reader refuses the bytes, or opens them and finds no
        // image.
        EXPECT_TRUE(r.error().starts_with("PDF illisible : ") || r.error().starts_with("Aucune image JPEG")) << r.error();
    }
}

TEST(OcrScannedPdf, StopsAfterTheImageLimitAndSaysSo) {
    FakeOcr ocr;
    ocr.texts = {{kPage1, "Chapitre un du rapport"}, {kPage2, "Chapitre deux"}, {kPage3, "Chapitre trois"}};
    OcrOptions options = ocr.options();
    options.limits.max_images = 2;
    // The note gives the limit and the full count, so images left unread are still counted.
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1, kPage2, kPage3}), options),
              "[page 1] Chapitre un du rapport [page 2] Chapitre deux "
              "[Document tronqué : OCR limité à 2 image(s) sur 3.]");
    EXPECT_EQ(ocr.seen.size(), 2u);
}

// The first image runs from 0 to 40 s, the second from 40 to 80 s. The second starts within the
// budget, so its text is kept although it ends late; the third is not started.
TEST(OcrScannedPdf, StopsAfterTheTimeLimitAndSaysSo) {
    FakeOcr ocr;
    ocr.texts = {{kPage1, "Chapitre un du rapport"}, {kPage2, "Chapitre deux"}};
    OcrOptions options = ocr.options();
    // Each image takes 40 s on this clock; the budget is 60 s.
    auto clock = std::chrono::steady_clock::time_point{};
    options.now = [&] { return clock; };
    std::vector<std::chrono::milliseconds> budgets;
    // A copy, taken before the member is replaced; calling options.recognize from inside the new
    // lambda would call itself.
    auto recognize = options.recognize;
    options.recognize = [&](std::string_view image, std::chrono::milliseconds budget) {
        budgets.push_back(budget);
        clock += 40s;
        return recognize(image, budget);
    };
    options.limits.max_time = 60s;
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1, kPage2, kPage3}), options),
              "[page 1] Chapitre un du rapport [page 2] Chapitre deux "
              "[Document tronqué : OCR arrêté au bout de 60 s, après 2 image(s) sur 3.]");
    // Each image is given what remains of the total: 60 s, then 60 - 40 = 20 s.
    EXPECT_EQ(budgets, (std::vector<std::chrono::milliseconds>{60s, 20s}));

    // The copied recogniser still points at ocr, so a new map takes effect without new options.
    ocr.texts = {{kPage1, "échec"}};
    // The clock already stands at 80 s, yet this call stops on the image count: time is measured
    // from the start of each call.
    options.limits.max_images = 1;
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1, kPage2}), options).error(),
              "OCR n'a reconnu aucun texte dans les images du PDF. "
              "[Document tronqué : OCR limité à 1 image(s) sur 2.]");

    // The deadline stops the last image too.
    options.limits.max_images = 100;
    options.recognize = [&](std::string_view, std::chrono::milliseconds) -> Result<std::string> {
        clock += 70s;
        return fail("OCR interrompu : délai dépassé ou image illisible.");
    };
    // No image is left to read, but the failure came after the deadline, so the error still
    // carries the note.
    EXPECT_EQ(ocr_scanned_pdf(jpeg_pages({kPage1}), options).error(),
              "OCR n'a reconnu aucun texte dans les images du PDF. "
              "[Document tronqué : OCR arrêté au bout de 60 s, après 1 image(s) sur 1.]");
}

TEST(DecodedPageContents, KeepsDecodedContentAndLeavesOtherStreamsOut) {
    PdfBuilder pdf;
    // Looks like a text operator, so it would show in the result if image data were taken for page
    // content.
    const int image = add_image(pdf, "/DCTDecode", "(Ceci n'est pas du texte) Tj");
    const int plain = pdf.add_stream("", "BT (clair) Tj ET");
    const int packed = pdf.add_stream("/Filter /FlateDecode", flate("BT (compressé) Tj ET"));
    const int unknown = pdf.add_stream("/Filter /JBIG2Decode", "BT (brut) Tj ET");
    // The page names its parent and the tree names its page, so the tree's number is reserved
    // first and its body set later.
    const int page_tree = pdf.reserve();
    const int page = pdf.add("<< /Type /Page /Parent " + pdf_ref(page_tree) + " /Contents [" + pdf_ref(plain) + " " +
                             pdf_ref(packed) + " " + pdf_ref(unknown) + "] /Resources " + xobjects({image}) + " >>");
    pdf.set(page_tree, "<< /Type /Pages /Kids [" + pdf_ref(page) + "] /Count 1 >>");
    const std::string bytes = pdf.finish(pdf.add("<< /Type /Catalog /Pages " + pdf_ref(page_tree) + " >>"));
    EXPECT_EQ(decoded_page_contents(bytes, 1 << 20), "BT (clair) Tj ET\nBT (compressé) Tj ET\n");
    // The limit cuts in mid-stream without an error: 16 bytes of the first stream, its newline,
    // then 3 bytes of the second make 20.
    EXPECT_EQ(decoded_page_contents(bytes, 20).value_or("?"), "BT (clair) Tj ET\nBT ");
}

}  // namespace
}  // namespace tolvaranix::pdf_ocr
