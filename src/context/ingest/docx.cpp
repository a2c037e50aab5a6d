/*
 * Unpacks one entry of a ZIP archive held in memory and reduces its XML to plain text. The entry
 * is read block by block under a size cap, checked as UTF-8, stripped of markup in one forward
 * pass, then collapsed. The UTF-8 check comes before the strip, which cuts at ASCII bytes and adds
 * whole characters, so the text stays valid. A result too short to be useful is an error.
 */
#include "context/ingest/docx.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/unicode.hpp"

namespace tolvaranix::ingest {
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The message belongs to the archive, so it is copied into a string before the archive is freed on
// return.
std::string reader_error(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? text : fallback;
}

// Elements that separate words on the page but hold no character of their own.
bool is_break_element(std::string_view tag) {
    // A closing tag counts like its opening one. For `w:br w:type="page"/` the name is cut at the
    // space, then loses its prefix and leaves "br"; "w:pPr" leaves "pPr", which is no break.
    if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    const auto end = tag.find_first_of(" \t\r\n/");
    std::string_view name = tag.substr(0, end);
    const auto colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name == "p" || name == "br" || name == "tab" || name == "cr";
}

// Decodes the reference that starts with "&" at ref[0]; answers its length, 0 when it is not one.
std::size_t decode_reference(std::string_view ref, std::string& out) {
    const auto semi = ref.find(';');
    // A reference ends within 12 bytes of its "&"; a semicolon further on belongs to ordinary
    // text.
    if (semi == std::string_view::npos || semi > 12) return 0;
    const std::string_view body = ref.substr(1, semi - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    for (const auto& [name, ch] : kNamed) {
        if (body == name) {
            out.push_back(ch);
            return semi + 1;
        }
    }
    if (body.size() < 2 || body[0] != '#') return 0;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // The whole body must be digits: "&#x41;" gives 0x41, the letter A, while "&#12a;" stops at
    // the "a" and is refused. A number too large for 32 bits is refused through ec.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    // Zero, surrogates and values past the last code point have no place in the UTF-8 text built
    // here.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    base::append_utf8(out, static_cast<char32_t>(code));
    return semi + 1;
}

}  // namespace

std::string strip_document_xml(std::string_view xml) {
    std::string out;
    out.reserve(xml.size() / 2);
    std::size_t i = 0;
    while (i < xml.size()) {
        const char c = xml[i];
        if (c == '<') {
            const auto close = xml.find('>', i + 1);
            // With no ">" left, the rest of the input is taken as the tag and the walk ends:
            // "a<w:p" gives "a" and a space.
            const std::string_view tag = xml.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
            if (is_break_element(tag)) out.push_back(' ');
            if (close == std::string_view::npos) break;
            i = close + 1;
        } else if (c == '>') {
            ++i;
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            // No XML document holds these (a raw NUL among them): never text.
            ++i;
        } else if (c == '&') {
            // Decoded text is not read again, so "&amp;lt;" gives "&lt;" and not "<". When nothing
            // was decoded, the "&" is kept and the walk moves one byte, so what follows it is read
            // as usual.
            const std::size_t used = decode_reference(xml.substr(i), out);
            if (used == 0) out.push_back('&');
            i += used ? used : 1;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

Result<std::string> read_docx_text(std::string_view bytes, std::uint64_t max_xml_bytes) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return fail("Lecteur ZIP indisponible");
    archive_read_support_format_zip_seekable(a.get());
    // libarchive reads from the caller's bytes without copying them, so they must outlive the
    // reader.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(reader_error(a.get(), "Archive ZIP illisible"));

    archive_entry* entry = nullptr;
    bool found = false;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r == ARCHIVE_FATAL) return fail(reader_error(a.get(), "Archive ZIP illisible"));
        const char* name = archive_entry_pathname(entry);
        if (name && std::strcmp(name, "word/document.xml") == 0) {
            found = true;
            break;
        }
    }
    if (!found) return fail("DOCX invalide (document.xml introuvable)");

    std::string xml;
    std::array<char, 64 * 1024> block{};
    for (;;) {
        const la_ssize_t got = archive_read_data(a.get(), block.data(), block.size());
        if (got < 0) return fail(reader_error(a.get(), "Lecture de document.xml impossible"));
        if (got == 0) break;
        // Checked before the append, so the size held never passes the limit and the subtraction
        // cannot wrap. With a limit of 100000 and 65536 bytes held, a block of 40000 exceeds the
        // 34464 left and is refused.
        if (static_cast<std::uint64_t>(got) > max_xml_bytes - xml.size())
            return fail("DOCX trop volumineux : document.xml dépasse la limite de taille des fichiers une fois décompressé.");
        xml.append(block.data(), static_cast<std::size_t>(got));
    }
    if (!base::is_valid_utf8(xml)) return fail("DOCX invalide (document.xml n'est pas en UTF-8)");

    std::string text = base::normalize_whitespace(strip_document_xml(xml));
    // The length is in bytes after collapsing: 19 is refused, 20 passes, and an accented letter
    // such as "é" counts for two.
    if (text.size() <= 19) return fail("DOCX vide ou illisible.");
    return text;
}

}  // namespace tolvaranix::ingest
