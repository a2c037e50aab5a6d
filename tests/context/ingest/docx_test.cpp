/*
 * Builds small DOCX archives in memory and checks the text or the error message that comes back.
 * strip_document_xml is tested alone for its raw output, read_docx_text for unpacking, tidying and
 * refusing, and extract_text for choosing the reader by file name and passing the size limit on.
 * Results hold either text or an error, so failures are compared through error().
 */
#include "context/ingest/docx.hpp"

#include <gtest/gtest.h>

#include "context/ingest/text_extraction.hpp"
#include "zip_fixture.hpp"

namespace tolvaranix::ingest {
namespace {

using namespace test;

// What pandoc and LibreOffice write: no white space between elements.
const std::string kLetter =
    "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>Rapport de février</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>Chère équipe R&amp;D, voir &lt;annexe&gt; &#233;t&#xE9; &quot;2026&quot;</w:t></w:r>"
    "<w:r><w:tab/><w:t>fin</w:t><w:br/><w:t>ligne</w:t></w:r></w:p>";
// The tab stop inside w:pPr adds nothing here, while w:tab and w:br within a run each give one
// space. The doubled space between paragraphs is collapsed and the outer ones are trimmed.
const std::string kLetterText = "Rapport de février Chère équipe R&D, voir <annexe> été \"2026\" fin ligne";

// 10 MiB, far above the documents read with it, so size never decides those results.
constexpr std::uint64_t kCap = 10u << 20;

TEST(ReadDocxText, ReadsEntriesOfEveryCompressionMethod) {
    for (int method : {kStored, kDeflate, kZstd}) {
        EXPECT_EQ(read_docx_text(docx(kLetter, method), kCap), kLetterText) << "method " << method;
    }
    // Through extract_text, by name in any case.
    EXPECT_EQ(extract_text("Lettre.DOCX", docx(kLetter)), kLetterText);
}

// Output is raw: each paragraph tag, opening or closing, gives its own space, hence two between
// paragraphs. References to NUL, a surrogate or a value past U+10FFFF stay as written, as do
// unknown names and a missing semicolon.
TEST(StripDocumentXml, BreaksBecomeSpacesAndOnlyWellFormedReferencesAreDecoded) {
    struct Case {
        std::string xml, text;
    } cases[] = {
        {"<w:p><w:r><w:t>février</w:t></w:r></w:p><w:p><w:r><w:t>Chère</w:t></w:r></w:p>", " février  Chère "},
        {"a<w:br/>b<w:cr/>c<w:tab/>d", "a b c d"},
        {"<w:pPr/>x<w:tabs/>y", "xy"},  // properties are not breaks
        {"&nbsp;&#0;&#xD800;&#x110000;&amp", "&nbsp;&#0;&#xD800;&#x110000;&amp"},
        {"&#128512; &#x1F600;", "\U0001F600 \U0001F600"},
        {"a>b<c", "ab"},  // a stray ">" is dropped, an unclosed tag ends the text
        {std::string("Bon\0jour\x01\t!", 11), "Bonjour\t!"},  // bytes XML forbids are no text
    };
    for (const auto& c : cases) EXPECT_EQ(strip_document_xml(c.xml), c.text) << c.xml;
    // A whole document with a raw NUL gives its text without it.
    const std::string with_nul = std::string("<w:p><w:t>Compte rendu\0 de la réunion</w:t></w:p>", 47 + 3);
    // The explicit length of 50 bytes keeps what follows the NUL; building the string from the
    // bare literal would stop there.
    EXPECT_EQ(read_docx_text(docx(with_nul), kCap), "Compte rendu de la réunion");
}

TEST(ReadDocxText, TwentyBytesIsTheSmallestDocument) {
    // The minimum applies after trimming: 10 letters, a space and 9 letters make 20. The next case
    // has 19 and is refused, although its paragraph tags would bring the raw text to 21.
    EXPECT_EQ(read_docx_text(docx("<w:p><w:t>abcdefghij klmnopqrs</w:t></w:p>"), kCap), "abcdefghij klmnopqrs");
    EXPECT_EQ(read_docx_text(docx("<w:p><w:t>abcdefghij klmnopqr</w:t></w:p>"), kCap).error(), "DOCX vide ou illisible.");
    EXPECT_EQ(read_docx_text(docx(""), kCap).error(), "DOCX vide ou illisible.");
}

TEST(ReadDocxText, BrokenArchivesGiveTheirReason) {
    EXPECT_EQ(read_docx_text(make_zip({{"word/styles.xml", "<w:styles/>"}}), kCap).error(),
              "DOCX invalide (document.xml introuvable)");
    // Empty input, plain text and an archive cut before its central directory, which ZIP keeps at
    // the end. Only the presence of a message is required, not its wording.
    for (std::string bytes : {std::string(), std::string("Ceci n'est pas une archive ZIP"), docx(kLetter).substr(0, 40)}) {
        auto r = read_docx_text(bytes, kCap);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().empty());
    }
    EXPECT_EQ(read_docx_text(make_zip({{"word/document.xml", document_xml("<w:t>caf\xE9 cr\xE8me br\xFBl\xE9</w:t>")}}), kCap)
                  .error(),
              "DOCX invalide (document.xml n'est pas en UTF-8)");
}

TEST(ReadDocxText, UnpackedDocumentIsCappedAtTheFileSizeLimit) {
    // Two mebibytes of markup pack into a few kilobytes.
    std::string body;
    while (body.size() < (2u << 20)) body += "<w:p><w:r><w:t>Ligne répétée du document.</w:t></w:r></w:p>";
    const std::string bomb = docx(body, kZstd);
    // Keeps the packed size well under the 1 MiB cap, so the refusal below can only come from the
    // unpacked size.
    ASSERT_LT(bomb.size(), 64u << 10);
    EXPECT_EQ(read_docx_text(bomb, 1u << 20).error(),
              "DOCX trop volumineux : document.xml dépasse la limite de taille des fichiers une fois décompressé.");
    EXPECT_TRUE(read_docx_text(bomb, 4u << 20));
    ExtractOptions options;
    options.max_unpacked_bytes = 1u << 20;
    EXPECT_FALSE(extract_text("gros.docx", bomb, options));
}

}  // namespace
}  // namespace tolvaranix::ingest
