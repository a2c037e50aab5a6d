/*
 * Checks how file bytes become text, judged from the file's name and content. A table passes name
 * and bytes pairs to extract_text: text and code names return valid UTF-8 untouched, while other
 * names are sniffed and come back with white space collapsed, or are refused. Separate tests feed
 * it compressed and random bytes, and compare normalize_whitespace with ICU's white space property
 * over the Unicode range. The helpers build inputs from fixed seeds, so each run sees the same
 * bytes.
 */
#include "context/ingest/text_extraction.hpp"

#include <unicode/uchar.h>

#include <random>

#include <gtest/gtest.h>

#include "support/result_text.hpp"
#include "zip_fixture.hpp"

namespace tolvaranix::ingest {
namespace {

using tolvaranix::testing::result_text;

const std::string kUnsupported = "Format non supporté : {}. Formats acceptés : texte, code, .pdf, .docx, .png, .jpg";

std::string unsupported(const std::string& name) {
    std::string text = kUnsupported;
    // Replaces the two characters of the placeholder in a copy, leaving the shared constant
    // intact. The name goes in verbatim. Without a placeholder, find would give npos and replace
    // would throw.
    return text.replace(text.find("{}"), 2, name);
}

// Takes ASCII only: each byte becomes a code unit with a zero high byte, so "h" gives 68 00.
std::string utf16le_with_bom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Varied French-looking words, so that the compressed form is dense.
std::string many_words(std::size_t count) {
    static const char* words[] = {"rapport", "février", "Genève", "réunion", "budget", "équipe", "client",
                                  "contrat", "été",     "annexe", "projet",  "Noël",   "facture", "délai"};
    std::mt19937 rng(7);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // A plain remainder of mt19937 gives the same words with every standard library, which a
        // distribution object would not promise.
        out += words[rng() % std::size(words)];
        out += std::to_string(rng() % 1000);
        out += i % 12 == 11 ? "\n" : " ";
    }
    return out;
}

struct Case {
    const char* what;
    std::string name;
    // A std::string with its own length, because the UTF-16 rows contain zero bytes that would end
    // a C string.
    std::string bytes;
    Result<std::string> expected;
};

TEST(ExtractText, ByKindAndBySniff) {
    // Ten letters, two separators, ten letters and two trailing spaces: 20 visible characters. Its
    // first 21 bytes hold 10 + 2 + 9, so 19 visible, one below the sniffing threshold.
    const std::string twenty = "abcdefghij\n\tklmnopqrst  ";
    // Each accented byte would open a multi-byte UTF-8 sequence, but no continuation byte follows.
    // A text extension therefore rejects it, while sniffing puts U+FFFD in place of each one.
    const std::string latin1 = "Ch\xE8re Am\xE9lie, la r\xE9union de f\xE9vrier aura lieu \xE0 Gen\xE8ve.";
    const Case cases[] = {
        {"text any case", "NOTE.TXT", "  Héllo\r\n", std::string("  Héllo\r\n")},
        {"markdown", "Lisez.Md", "# Titre\n", std::string("# Titre\n")},
        {"exactly .md", ".md", "x", std::string("x")},
        {"code any case", "lib.RS", "fn main() {}\n", std::string("fn main() {}\n")},
        {"code without dot", "go", "package main", std::string("package main")},
        {"text list keeps markup", "page.html", "<p>a &amp; b</p>", std::string("<p>a &amp; b</p>")},
        {"BOM stays", "bom.txt", "\xEF\xBB\xBF" "abc", std::string("\xEF\xBB\xBF" "abc")},
        {"empty text file", "vide.txt", "", std::string()},
        {"invalid UTF-8", "latin.txt", latin1, fail("Fichier texte invalide (UTF-8 requis)")},
        {"UTF-16 under a text name", "journal.log", utf16le_with_bom("hello world, this is a log"),
         fail("Fichier texte invalide (UTF-8 requis)")},
        {"UTF-16 sniffed", "journal", utf16le_with_bom("hello world, this is a log"), fail(unsupported("journal"))},
        {"image", "Scan.JPG", "\xFF\xD8", fail("Les images sont indexées via le modèle vision — installez moondream ou llava.")},
        {"plain text named .pdf", "faux.pdf", "Bonjour, je ne suis pas un PDF.", fail("Fichier PDF invalide ou corrompu.")},
        {"empty unknown", "Données", "", fail(unsupported("Données"))},
        {"sniff 20 visible", "LISEZMOI", twenty, std::string("abcdefghij klmnopqrst")},
        {"sniff 19 visible", "LISEZMOI", twenty.substr(0, 21), fail(unsupported("LISEZMOI"))},
        {"sniff dotfile", ".gitignore", "build/\n*.o\nnode_modules/\n", std::string("build/ *.o node_modules/")},
        {"sniff legacy 8-bit text", "lettre", latin1,
         std::string("Ch\uFFFDre Am\uFFFDlie, la r\uFFFDunion de f\uFFFDvrier aura lieu \uFFFD Gen\uFFFDve.")},
        {"sniff a cut sequence is one mark", "notes", "Caf\xC3 au lait avec des croissants",
         std::string("Caf\uFFFD au lait avec des croissants")},
    };
    for (const auto& c : cases) EXPECT_EQ(result_text(extract_text(c.name, c.bytes)), result_text(c.expected)) << c.what;
}

TEST(ExtractText, CompressedDataIsNotTakenForText) {
    const std::string packed = test::zlib_deflate(many_words(4000), 31);
    // Fewer than 1 % zero bytes: only the characters it decodes to give it away.
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(packed.size(), 8192); ++i) zeros += packed[i] == '\0';
    // A share below 1 % in integers: of 8192 bytes, 81 zeros pass (8100) and 82 do not (8200).
    ASSERT_LT(zeros * 100, std::min<std::size_t>(packed.size(), 8192));
    EXPECT_EQ(extract_text("sauvegarde.gz", packed).error(), unsupported("sauvegarde.gz"));
    std::mt19937 rng(3);
    std::string noise(4096, '\0');
    // Values run from 1 to 255, so no zero byte can be the reason for the refusal.
    for (char& c : noise) c = static_cast<char>(1 + rng() % 255);
    EXPECT_EQ(extract_text("bruit", noise).error(), unsupported("bruit"));
}

TEST(NormalizeWhitespace, CollapsesEveryUnicodeWhiteSpace) {
    EXPECT_EQ(normalize_whitespace(""), "");
    EXPECT_EQ(normalize_whitespace(" \t\n\u3000\u00A0"), "");
    EXPECT_EQ(normalize_whitespace("a\n\n b"), "a b");
    EXPECT_EQ(normalize_whitespace("  un deux  trois\tquatre cinq\n"), "un deux trois quatre cinq");
    // The marks « and » share the lead byte C2 with U+00A0, so matching on that byte alone would
    // damage them.
    EXPECT_EQ(normalize_whitespace("«a» b «c»\u00A0d « e"), "«a» b «c» d « e");
    EXPECT_EQ(normalize_whitespace("\u2028un\u2003deux\u0085trois\u202F\u205Fquatre\x0B"), "un deux trois quatre");
    // Zero-width space and the byte-order mark are not white space.
    EXPECT_EQ(normalize_whitespace("a\u200Bb \uFEFFc"), "a\u200Bb \uFEFFc");
    // Every character with the property, whatever its lead byte, and no other.
    std::size_t found = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates have no UTF-8 encoding.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool white = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
        if (!white && (c > 0x3000 || (c > 0x20 && c < 0x80))) continue;  // plain copies, checked below
        // Letters on both sides keep the character from being trimmed as leading or trailing
        // space.
        std::string text = "a";
        base::append_utf8(text, c);
        text += "b";
        std::string expected = "a b";
        if (!white) expected = text;
        ASSERT_EQ(normalize_whitespace(text), expected) << std::hex << static_cast<std::uint32_t>(c);
        found += white;
    }
    // Keeps the loop from passing without having met the white space characters.
    EXPECT_EQ(found, 25u);
    // Ends with a stray FF and with E2 80, the start of U+2003 cut short: malformed bytes are
    // copied unchanged, even at the end of the input.
    EXPECT_EQ(normalize_whitespace("\U0001F600\u4E2D\uD7FF\uFFFD\xFF\xE2\x80"), "\U0001F600\u4E2D\uD7FF\uFFFD\xFF\xE2\x80");
}

}  // namespace
}  // namespace tolvaranix::ingest
