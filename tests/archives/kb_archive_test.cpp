/*
 * Exercises the export of a knowledge base to a ZIP file and the import back, against a real store
 * in a temporary folder. Helpers write archives with minizip, patch in codecs that minizip does
 * not write, and read results through libarchive or straight from the bytes, so the format is not
 * judged by the export and import code alone. The fixture gives each test its own store and
 * limits. A typical test fills a base or writes an archive, makes the call, then compares rows,
 * files and error texts; refused imports must also leave no base.
 */
#include "archives/kb_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <minizip/zip.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <set>

#include "base/fs.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::archives {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::read_text;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

struct Entry {
    std::string name;
    std::string data;
};

// A plain test archive; method 0 (stored) or 8 (deflate).
void make_zip(const fs::path& path, const std::vector<Entry>& entries, int method = Z_DEFLATED) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // A failed ASSERT leaves only this helper, not the test that called it: the test is marked as
    // failed but goes on with a missing or partial archive.
    ASSERT_NE(zf, nullptr);
    // Names are written as given, duplicates and hostile paths included; the import tests depend
    // on that.
    for (const auto& e : entries) {
        zip_fileinfo zi{};
        ASSERT_EQ(zipOpenNewFileInZip64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method,
                                        method ? Z_DEFAULT_COMPRESSION : 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Bitwise CRC-32 as ZIP uses it. The term 0u - (crc & 1u) is all ones when the lowest bit is set
// and zero otherwise, so the polynomial is applied without a branch. Empty input gives 0.
std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends an entry whose data is already compressed with a ZIP method.
void append_raw(const fs::path& path, const std::string& name, int method, const std::string& compressed,
                const std::string& plain) {
    // Opens the existing archive and keeps its entries. The parameter plain supplies only the
    // recorded size and checksum and is never compared with the compressed bytes, so a test can
    // pass a different text to get a wrong checksum.
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_ADDINZIP);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    // minizip writes only methods 0, 8 and 12: the entry goes in as raw
    // stored data and its method fields are patched afterwards.
    ASSERT_EQ(zipOpenNewFileInZip2_64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1, 0), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, compressed.data(), static_cast<unsigned>(compressed.size())), ZIP_OK);
    const uLong crc = crc32_of(plain);
    // For raw data minizip cannot work out the uncompressed size and checksum itself, so both are
    // given at the close.
    ASSERT_EQ(zipCloseFileInZipRaw64(zf, plain.size(), crc), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    std::string bytes = read_text(path);
    // The method stands both in the local header before the data and in the central directory.
    // Patching only one would leave the two in disagreement.
    for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
        const bool central = sig[2] == '\x01';
        // Fixed offsets of the ZIP format: the name starts at 30 in a local header and at 46 in a
        // central one, the method at 8 and at 10.
        const std::size_t name_at = central ? 46 : 30;
        for (std::size_t p = bytes.find(sig); p != std::string::npos; p = bytes.find(sig, p + 4)) {
            // The name singles out the entry just added and leaves the headers of the others as
            // they are.
            if (bytes.compare(p + name_at, name.size(), name) != 0) continue;
            const std::size_t m = p + (central ? 10 : 8);
            // Little-endian, low byte first: method 95 becomes 5F 00.
            bytes[m] = static_cast<char>(method & 0xFF);
            bytes[m + 1] = static_cast<char>(method >> 8);
        }
    }
    write_text(path, bytes);
}

// Lists all entries with their unpacked data through libarchive, in the order of the archive.
std::vector<Entry> read_zip(const fs::path& path) {
    std::vector<Entry> out;
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // libarchive converts names by the current locale, so a UTF-8 one is set whatever the test
    // runs under. It applies to this thread only, and the former one is put back before the new
    // one is freed, as a locale in use must not be freed.
    locale_t before = ::uselocale(utf8);
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
    archive_entry* e = nullptr;
    // An entry that comes with a warning is still usable and is kept. A worse result ends the loop
    // just as the end of the archive does, so a damaged archive shows up as missing entries.
    for (int rc; (rc = archive_read_next_header(a, &e)) != ARCHIVE_EOF && rc >= ARCHIVE_WARN;) {
        // A name that cannot be converted comes back as null and is kept as an empty string, which
        // then fails the comparison in the test.
        const char* name = archive_entry_pathname_utf8(e);
        Entry item{name ? name : "", {}};
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) item.data.append(buf, static_cast<std::size_t>(n));
        out.push_back(std::move(item));
    }
    archive_read_free(a);
    ::uselocale(before);
    ::freelocale(utf8);
    return out;
}

// The fields stand in the order in which central_headers lists its values. It fills the struct by
// position, so a field moved here must be moved there too.
struct CentralHeader {
    std::uint16_t made_by, flags, method;
    std::uint32_t external;
    std::uint16_t time, date;
    std::string name;
    std::uint16_t extra_len;
};

// Finds the records by scanning for their signature, without using the end record. This holds as
// long as no name or packed data contains the same four bytes, which suits small archives.
std::vector<CentralHeader> central_headers(const std::string& zip) {
    // The casts stop bytes from 0x80 up from being extended with sign bits. The bytes 2D 03 give
    // 0x032D.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>((unsigned char)zip[at] | (unsigned char)zip[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
    std::vector<CentralHeader> out;
    for (std::size_t p = zip.find("PK\x01\x02"); p != std::string::npos; p = zip.find("PK\x01\x02", p + 4)) {
        // The length at offset 28 tells how much of the text at offset 46 is the name; what
        // follows it is the extra field, whose length is at 30.
        CentralHeader h{u16(p + 4), u16(p + 8), u16(p + 10), u32(p + 38), u16(p + 12), u16(p + 14),
                        zip.substr(p + 46, u16(p + 28)), u16(p + 30)};
        out.push_back(h);
    }
    return out;
}

// Asks the shell for the tool and throws its output away. Callers leave out a check or skip the
// test when the answer is no.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Members are initialised in the order they are declared, and that order counts: data is built
// from tmp, and store from data. The test framework makes a new object for each test, so limits
// changed in one do not reach another.
class ArchiveTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    store::ContextStore store{data, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x33)};
    lib::ContextLimitsSettings limits{};

    std::string new_base() {
        auto kb = store::insert_knowledge_base(store, "Base", "", limits);
        EXPECT_TRUE(kb) << kb.error();
        return kb.value().id;
    }
    // The result is dereferenced unchecked, so the id must be one for which knowledge_base_dir
    // gives a folder.
    fs::path folder(const std::string& id) { return *store::knowledge_base_dir(data, id); }
    // Writes the file into the base's folder and adds its row. With nullopt only the row is made,
    // which gives a document whose file does not exist.
    void upload(const std::string& kb, const std::string& name, std::optional<std::string> content) {
        if (content) write_text(folder(kb) / name, *content);
        auto d = store::insert_uploaded_document(store, kb, name, folder(kb) / name, limits);
        ASSERT_TRUE(d) << d.error();
    }
    std::size_t base_count() { return store::load_knowledge_bases(store).value().size(); }
};

TEST_F(ArchiveTest, ExportLayoutHeadersAndRoundTrip) {
    const std::string kb = new_base();
    // b.txt goes in before a.md, so the order checked below cannot just be the order of insertion.
    upload(kb, "b.txt", "deux");
    upload(kb, "a.md", "# un");
    upload(kb, "résumé.txt", "é");
    upload(kb, "parti.txt", std::nullopt);  // its file has gone
    const fs::path zip = tmp.path() / "out.zip";
    ASSERT_TRUE(export_knowledge_base_archive(store, data, kb, zip));

    auto entries = read_zip(zip);
    // meta.json and three files. The row without a file is left out and does not make the export
    // fail.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "meta.json");
    // The time of export differs from run to run, so only the text on either side is compared; the
    // part before the id must end in +00:00, which is UTC.
    EXPECT_TRUE(entries[0].data.starts_with(R"({"exported_at":")"));
    EXPECT_TRUE(entries[0].data.ends_with(R"(+00:00","knowledge_base_id":")" + kb + "\"}"));
    EXPECT_EQ(entries[1].name, "files/a.md");
    EXPECT_EQ(entries[2].name, "files/b.txt");
    EXPECT_EQ(entries[3].name, "files/résumé.txt");
    EXPECT_EQ(entries[3].data, "é");

    auto headers = central_headers(read_text(zip));
    ASSERT_EQ(headers.size(), 4u);
    for (const auto& h : headers) {
        // The upper byte, 3, marks Unix as the host system, which gives the mode bits checked
        // below their meaning.
        EXPECT_EQ(h.made_by, 0x032D) << h.name;
        EXPECT_EQ(h.method, 8) << h.name;
        // The Unix mode sits in the upper 16 bits: a regular file, readable by all and writable by
        // its owner.
        EXPECT_EQ(h.external, 0100644u << 16) << h.name;
        EXPECT_EQ(h.extra_len, 0) << h.name;  // no ZIP64 field
        // One time stamp serves the whole archive, whatever the times of the files.
        EXPECT_EQ(h.time, headers[0].time);
        EXPECT_EQ(h.date, headers[0].date);
        // Bit 11 declares the name as UTF-8. It is expected only on the name with accents; plain
        // ASCII names go without it.
        EXPECT_EQ((h.flags & 0x800) != 0, h.name == "files/résumé.txt") << h.name;
        EXPECT_EQ(h.flags & 1, 0);
    }

    // Imports into the store that still holds the original, so a new id is required. The new base
    // gets a fixed name and description, not the "Base" it was exported from.
    auto imported = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->name, "Import");
    EXPECT_EQ(imported->description, "Base importée");
    EXPECT_NE(imported->id, kb);
    auto docs = store::list_documents(store, imported->id).value();
    // Three documents from four entries: meta.json does not become one.
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].filename, "a.md");
    EXPECT_EQ(read_text(folder(imported->id) / "b.txt"), "deux");
    EXPECT_EQ(read_text(folder(imported->id) / "résumé.txt"), "é");
}

// 65 535 entries (meta.json and 65 534 files) no longer fit the classic end
// record: the ZIP64 end record and locator follow the central directory.
TEST_F(ArchiveTest, ExportOf65535EntriesWritesTheZip64EndRecords) {
    const std::string kb = new_base();
    // With meta.json this makes 65 535, or 0xFFFF. The 16-bit count of the classic end record
    // reserves that value to send readers to the ZIP64 record, so this is the smallest count that
    // needs it.
    constexpr int files = 65534;
    fs::create_directories(folder(kb));
    for (int i = 0; i < files; ++i) {
        const fs::path f = folder(kb) / ("f" + std::to_string(i));
        // Empty files will do, as only the number of entries matters here. Each is closed at once,
        // or the process would run out of descriptors.
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // One recursive statement adds all the rows. It starts at 0 and adds i + 1 while i is below 65
    // 533, which gives 65 534 rows from f0 to f65533, matching the files made above.
    auto rows = store.with_context_db([&](store::Db& db) {
        return db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(files - 1) +
                       ") INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type) "
                       "SELECT 'd' || i, '" + kb + "', 'f' || i, '" + folder(kb).string() +
                       "/f' || i, 'ready', 'upload' FROM n;");
    });
    ASSERT_TRUE(rows) << rows.error();
    const fs::path zip = tmp.path() / "big.zip";
    ASSERT_TRUE(export_knowledge_base_archive(store, data, kb, zip));

    const std::string bytes = read_text(zip);
    auto u16 = [&](std::size_t at) { return (unsigned char)bytes[at] | (unsigned char)bytes[at + 1] << 8; };
    // The three closing records take 98 bytes together: 56 for the ZIP64 end record, 20 for its
    // locator and 22 for the classic end record. The offsets below count back from there.
    ASSERT_GT(bytes.size(), 98u);
    // This holds only for an archive without a comment, since a comment would follow the 22 bytes.
    const std::size_t eocd = bytes.size() - 22;
    EXPECT_EQ(bytes.compare(eocd, 4, "PK\x05\x06"), 0);
    EXPECT_EQ(u16(eocd + 8), 0xFFFF);
    EXPECT_EQ(bytes.compare(eocd - 20, 4, "PK\x06\x07"), 0) << "ZIP64 locator";
    EXPECT_EQ(bytes.compare(eocd - 76, 4, "PK\x06\x06"), 0) << "ZIP64 end record";
    std::uint64_t count = 0;
    // The total number of entries is a 64-bit little-endian value at offset 32 of the ZIP64 end
    // record. Reading from the highest byte down, each step shifts by 8 bits; the low bytes FF FF
    // give 65 535.
    for (int b = 7; b >= 0; --b) count = count << 8 | (unsigned char)bytes[eocd - 76 + 32 + static_cast<std::size_t>(b)];
    EXPECT_EQ(count, 65535u);
    // Other tools are asked only where they are installed, so their absence does not fail the
    // test.
    if (have("unzip")) {
        EXPECT_EQ(std::system(("unzip -tqq '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0) << "unzip -t";
    }
    if (have("zipinfo")) {
        EXPECT_EQ(std::system(("zipinfo -t '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0) << "zipinfo";
    }
    if (have("7z")) {
        EXPECT_EQ(std::system(("7z t '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0) << "7z t";
    }
    // libarchive, the program's own reader, sees every entry.
    std::size_t seen = 0;
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    ASSERT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) ++seen;
    archive_read_free(a);
    EXPECT_EQ(seen, 65535u);
}

TEST_F(ArchiveTest, ExportOfUnknownOrEmptyBaseHoldsMetaOnly) {
    const fs::path zip = tmp.path() / "out.zip";
    // An unknown id is not an error for the export: it gives a valid archive with meta.json alone,
    // which the import below turns into an empty base.
    ASSERT_TRUE(export_knowledge_base_archive(store, data, "inconnue", zip));
    auto entries = read_zip(zip);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "meta.json");

    auto imported = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(store::list_documents(store, imported->id)->empty());
}

TEST_F(ArchiveTest, ExportLeavesOutNamesThatEscapeTheBase) {
    const std::string kb = new_base();
    upload(kb, "dedans.txt", "ok");
    // A stored name may come from anywhere; the file it would reach lies beside the base folder.
    write_text(folder(kb).parent_path() / "outside.txt", "hors de la base");
    // The file exists and the row points at it, so its absence from the archive cannot be put down
    // to a missing file.
    auto d = store::insert_uploaded_document(store, kb, "../outside.txt", folder(kb) / "../outside.txt", limits);
    ASSERT_TRUE(d) << d.error();

    const fs::path zip = tmp.path() / "out.zip";
    ASSERT_TRUE(export_knowledge_base_archive(store, data, kb, zip));
    auto entries = read_zip(zip);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "files/dedans.txt");
    for (const auto& e : entries) {
        EXPECT_EQ(e.name.find(".."), std::string::npos) << e.name;
        // The contents are searched too, in case the outside file had gone in under a harmless
        // name.
        EXPECT_EQ(e.data.find("hors de la base"), std::string::npos) << e.name;
    }
}

TEST_F(ArchiveTest, ExportFailures) {
    // An unknown base is no error in itself, so this failure comes from the missing target folder.
    auto missing = export_knowledge_base_archive(store, data, "x", tmp.path() / "nope" / "out.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "fichier ou dossier introuvable");

    const std::string kb = new_base();
    upload(kb, "same.txt", "1");
    // Both rows now lead to one file and so to one entry name, files/same.txt, which the export
    // refuses to write twice.
    upload(kb, "same.txt", "2");
    const fs::path zip = tmp.path() / "dup.zip";
    auto dup = export_knowledge_base_archive(store, data, kb, zip);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "Écriture ZIP : entrée en double « files/same.txt »");
    // The export stops at the duplicate but does not remove the file it had begun.
    EXPECT_TRUE(fs::exists(zip));
}

TEST_F(ArchiveTest, MemberNames) {
    // Cases for the mapping from entry name to path below the base's folder. The prefix files/ is
    // case-sensitive and is taken off again if repeated. Refused are absolute paths, drive
    // letters, a zero byte and ".." as a whole path part, also between backslashes; "..a.txt" is
    // an ordinary name and stays.
    struct Case {
        std::string entry;
        // nullopt means that the entry is not to be imported; an empty string stands for the files
        // folder itself.
        std::optional<std::string> member;
    } cases[] = {
        {"files/a.txt", "a.txt"},
        {"files/files/a.txt", "a.txt"},
        {"Files/a.txt", std::nullopt},
        {"meta.json", std::nullopt},
        {"files/../x.txt", std::nullopt},
        {"files/a/../../x.txt", std::nullopt},
        {"files/a\\..\\x.txt", std::nullopt},
        {"files/..", std::nullopt},
        {"files/C:/x.txt", std::nullopt},
        {"files/c:x.txt", std::nullopt},
        {"files//x.txt", std::nullopt},
        {"files/\\\\server\\share\\x", std::nullopt},
        {"files//etc/passwd", std::nullopt},
        {std::string("files/a\0b", 9), std::nullopt},
        {"files/..a.txt", "..a.txt"},
        {"files/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_member_name(c.entry), c.member) << c.entry;
}

TEST_F(ArchiveTest, ImportSkipsFoldersAndEscapingNamesAndMakesOneDocumentPerFile) {
    const fs::path zip = tmp.path() / "in.zip";
    // The first five entries are passed over without failing the import: a folder, three escaping
    // names and a prefix with the wrong case. The next three all come down to ok.txt, by a doubled
    // prefix, directly, and through "./".
    make_zip(zip, {{"files/", ""},
                   {"files/../evil.txt", "x"},
                   {"files/C:/evil.txt", "x"},
                   {"files//tmp/evil.txt", "x"},
                   {"Files/ignored.txt", "x"},
                   {"files/files/ok.txt", "ok"},
                   {"files/ok.txt", "again"},
                   {"files/./ok.txt", "last"},
                   {"files/empty.txt", ""}});
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    const fs::path dir = folder(r->id);
    // Three entries on one file: one document, the last data.
    EXPECT_EQ(read_text(dir / "ok.txt"), "last");
    auto docs = store::list_documents(store, r->id).value();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].filename, "empty.txt");
    EXPECT_EQ(docs[1].filename, "ok.txt");
    EXPECT_EQ(read_text(dir / "empty.txt"), "");
    EXPECT_FALSE(fs::exists(dir / "ignored.txt"));
    // Walks the whole temporary folder and not just the base's, because an escaping name would
    // have been written outside it.
    for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it) {
        EXPECT_EQ(it->path().filename().string().find("evil"), std::string::npos) << it->path();
    }
    // Removing the one row removes the one file, and nothing else points at it.
    ASSERT_TRUE(store::delete_document(store, data, docs[1].id));
    EXPECT_FALSE(fs::exists(dir / "ok.txt"));
}

// A failed import leaves nothing behind: no base, no rows, no folder.
TEST_F(ArchiveTest, AFailedImportLeavesNoBase) {
    const fs::path zip = tmp.path() / "in.zip";
    // The second entry needs a folder where the first one wrote a file.
    make_zip(zip, {{"files/a.txt", "a"}, {"files/a.txt/b.txt", "x"}, {"files/after.txt", "x"}});
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ce n'est pas un dossier");
    EXPECT_EQ(base_count(), 0u);
    std::size_t left = 0;
    // The folder may not exist at all after a failed import, and iterating over a missing one
    // would throw.
    if (fs::exists(data / "context")) {
        for (auto it = fs::recursive_directory_iterator(data / "context"); it != fs::recursive_directory_iterator(); ++it) {
            // Counts by the ending that all three entries share, so other files in the folder do
            // not matter.
            if (it->path().filename().string().find(".txt") != std::string::npos) ++left;
        }
    }
    EXPECT_EQ(left, 0u);
}

// Archives made of a folder by common tools hold folder entries.
TEST_F(ArchiveTest, AFolderZippedByZipImports) {
    if (!have("zip")) GTEST_SKIP() << "zip absent";
    write_text(tmp.path() / "src" / "files" / "a.txt", "a");
    write_text(tmp.path() / "src" / "files" / "vide.txt", "");
    write_text(tmp.path() / "src" / "files" / "notes" / "plan.md", "plan");
    const fs::path zip = tmp.path() / "tool.zip";
    // The archive gets an absolute path because the command first changes into src, which makes
    // the names start with files/. With -r, zip also adds entries for the folders.
    ASSERT_EQ(std::system(("cd '" + (tmp.path() / "src").string() + "' && zip -qr '" + zip.string() + "' files").c_str()), 0);
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    // Three files, three documents: the folder entries for files/ and files/notes/ add none.
    EXPECT_EQ(store::list_documents(store, r->id)->size(), 3u);
    EXPECT_EQ(read_text(folder(r->id) / "a.txt"), "a");
    // Sub-folders of the archive are kept under the base's folder.
    EXPECT_EQ(read_text(folder(r->id) / "notes" / "plan.md"), "plan");
}

// Archives of a folder with accented names, as the usual tools make them on
// Linux: some set the UTF-8 flag, Info-ZIP writes the UTF-8 bytes without it.
TEST_F(ArchiveTest, AccentedNamesFromCommonToolsImportAsWritten) {
    const fs::path src = tmp.path() / "src";
    write_text(src / "files" / "résumé.txt", "résumé");
    write_text(src / "files" / "Noël à 5 €.md", "noël");
    write_text(tmp.path() / "zipfile.py",
               "import os, sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    for d, _, names in os.walk('files'):\n"
               "        for n in names:\n"
               "            z.write(os.path.join(d, n))\n");
    struct Tool {
        const char* program;
        std::string command;  // run in src; the archive goes to "$OUT"
    };
    const Tool tools[] = {
        {"zip", "zip -qr \"$OUT\" files"},
        {"bsdtar", "bsdtar --format zip -cf \"$OUT\" files"},
        {"7z", "7z a -tzip -bd \"$OUT\" files"},
        {"python3", "python3 ../zipfile.py \"$OUT\""},
    };
    int ran = 0;
    for (const Tool& t : tools) {
        // Tools that are not installed are passed over. ran counts the others, so that a machine
        // with none of them reports a skip instead of a pass that tested nothing.
        if (!have(t.program)) continue;
        ++ran;
        const fs::path zip = tmp.path() / (std::string(t.program) + ".zip");
        // The command goes into a script file because it has quotes of its own; the line below
        // only has to quote the paths and hand over OUT.
        write_text(tmp.path() / "make.sh", t.command + "\n");
        const std::string cmd = "cd '" + src.string() + "' && OUT='" + zip.string() + "' LC_ALL=C.UTF-8 sh ../make.sh >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << t.program;
        auto r = import_knowledge_base_archive(store, data, zip, limits);
        ASSERT_TRUE(r) << t.program << ": " << r.error();
        const auto docs = store::list_documents(store, r->id);
        ASSERT_TRUE(docs) << docs.error();
        // A set, because the order of the entries is up to the tool that packed them.
        std::set<std::string> names;
        for (const auto& d : *docs) names.insert(d.filename);
        EXPECT_EQ(names, (std::set<std::string>{"résumé.txt", "Noël à 5 €.md"})) << t.program;
        EXPECT_EQ(read_text(folder(r->id) / "résumé.txt"), "résumé") << t.program;
    }
    if (ran == 0) GTEST_SKIP() << "aucun outil d'archive";
}

// Names without the UTF-8 flag are code page 437; a flagged name that is not
// UTF-8 is skipped. The base lists afterwards.
TEST_F(ArchiveTest, NamesWithoutTheUtf8FlagAreCodePage437) {
    const fs::path zip = tmp.path() / "in.zip";
    // minizip stores the bytes as given and leaves the UTF-8 flag off. In code page 437, 0x82 is é
    // and 0x9C is £, which gives the name expected below.
    make_zip(zip, {{"files/caf\x82 \x9c.txt", "cp437"}});
    zipFile zf = zipOpen64(zip.c_str(), APPEND_STATUS_ADDINZIP);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    // This longer call is needed because it takes the flag bits: 1u << 11 declares the name as
    // UTF-8, although the byte 0xFF cannot occur in UTF-8.
    ASSERT_EQ(zipOpenNewFileInZip4_64(zf, "files/bad\xff.txt", &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      0, 1u << 11, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, "x", 1), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    auto docs = store::list_documents(store, r->id);
    ASSERT_TRUE(docs) << docs.error();
    // The entry with the invalid name is missing, yet the import as a whole succeeded.
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0].filename, "café £.txt");
    EXPECT_EQ(read_text(folder(r->id) / "café £.txt"), "cp437");
    ASSERT_TRUE(store::load_knowledge_bases(store));
}

// An empty member is written without being read: some codecs fail on it.
TEST_F(ArchiveTest, EmptyLzmaMemberImports) {
    if (!have("python3")) GTEST_SKIP() << "python3 absent";
    const fs::path zip = tmp.path() / "lzma.zip";
    write_text(tmp.path() / "mk.py",
               "import zipfile,sys\n"
               "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_LZMA) as z:\n"
               "  z.writestr('files/vide.txt',b'')\n"
               "  z.writestr('files/plein.txt',b'plein')\n");
    ASSERT_EQ(std::system(("python3 '" + (tmp.path() / "mk.py").string() + "' '" + zip.string() + "'").c_str()), 0);
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(folder(r->id) / "vide.txt"), "");
    // A member with content in the same archive shows that the codec itself is read, and not
    // merely passed over.
    EXPECT_EQ(read_text(folder(r->id) / "plein.txt"), "plein");
}

// The whole import is capped at maxDocsPerBase × maxFileMb, before anything is made.
TEST_F(ArchiveTest, TheTotalWrittenIsCapped) {
    // Two documents of 1 MB each allow 2 MB in all for one import.
    limits.max_docs_per_base = 2;
    limits.max_file_mb = 1;
    const std::string big(900 * 1024, 'z');  // a few KB once compressed
    const fs::path zip = tmp.path() / "in.zip";
    // The three entries share one target, so the base would end up with a single file of 900 KB,
    // within both limits. The sum of the writes is 2700 KB, and that is what is refused.
    make_zip(zip, {{"files/a.txt", big}, {"files/a.txt", big}, {"files/files/a.txt", big}});
    // The archive itself is far below the cap, so the refusal must rest on the unpacked sizes.
    EXPECT_LT(fs::file_size(zip), 64u * 1024);
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Archive trop volumineuse : plus de 2 Mo à écrire");
    EXPECT_EQ(base_count(), 0u);
}

TEST_F(ArchiveTest, BadArchiveCreatesNoBase) {
    write_text(tmp.path() / "not.zip", "pas une archive");
    auto r = import_knowledge_base_archive(store, data, tmp.path() / "not.zip", limits);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    auto gone = import_knowledge_base_archive(store, data, tmp.path() / "absent.zip", limits);
    ASSERT_FALSE(gone);
    EXPECT_EQ(base_count(), 0u);

    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, {{"files/a.txt", "x"}});
    // Set only now, so that the two failures above come from the archive and not from the limit.
    // This archive is valid, which leaves the limit as the sole reason to fail.
    limits.max_bases = 0;
    auto full = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Limite de 0 bases atteinte");
}

TEST_F(ArchiveTest, DocumentLimitStopsTheImportAndSucceeds) {
    std::vector<Entry> entries;
    for (int i = 0; i < 60; ++i) entries.push_back({"files/f" + std::to_string(i) + ".txt", std::to_string(i)});
    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, entries, 0);
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    // No limit is set here, so the default of 50 applies: f0 to f49 come in, the other ten are
    // left out, and the import still counts as a success.
    EXPECT_EQ(store::list_documents(store, r->id)->size(), 50u);
    EXPECT_EQ(read_text(folder(r->id) / "f49.txt"), "49");
    EXPECT_FALSE(fs::exists(folder(r->id) / "f50.txt")) << "no file without its row";
}

TEST_F(ArchiveTest, EntryAboveTheFileCapIsRefusedBeforeAnyBase) {
    limits.max_file_mb = 1;
    const fs::path zip = tmp.path() / "in.zip";
    // One byte above 1 MB. The small file comes first, so an import that wrote entries as it met
    // them would already have made a base.
    make_zip(zip, {{"files/small.txt", "ok"}, {"files/big.bin", std::string(1024 * 1024 + 1, 'z')}});
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fichier trop volumineux dans l'archive : big.bin");
    EXPECT_EQ(base_count(), 0u) << "refused from the directory, before any base";
}

TEST_F(ArchiveTest, CrcMismatchFails) {
    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, {{"files/a.txt", "x"}});
    // The stored data is "abcd" but the checksum is that of "abce". Both have four bytes, so the
    // sizes agree and only the checksum can reveal the difference.
    append_raw(zip, "files/b.txt", 0, "abcd", "abce");
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(r);
}

TEST_F(ArchiveTest, AllFiveCodecsImport) {
    if (!have("python3") || !have("xz") || !have("zstd")) GTEST_SKIP() << "python3, xz ou zstd absent";
    const fs::path zip = tmp.path() / "codecs.zip";
    const std::string plain = "contenu répété contenu répété contenu répété\n";
    write_text(tmp.path() / "plain.txt", plain);
    const std::string script =
        "import zipfile,sys\n"
        "d=open(sys.argv[2],'rb').read()\n"
        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
        "  z.writestr('files/stored.txt',d,zipfile.ZIP_STORED)\n"
        "  z.writestr('files/deflate.txt',d,zipfile.ZIP_DEFLATED)\n"
        "  z.writestr('files/bzip2.txt',d,zipfile.ZIP_BZIP2)\n"
        "  z.writestr('files/lzma.txt',d,zipfile.ZIP_LZMA)\n";
    write_text(tmp.path() / "mk.py", script);
    // The script writes four entries, one stored and three compressed; the remaining two are added
    // below.
    ASSERT_EQ(std::system(("python3 '" + (tmp.path() / "mk.py").string() + "' '" + zip.string() + "' '" +
                           (tmp.path() / "plain.txt").string() + "'")
                              .c_str()),
              0);
    const std::string p = (tmp.path() / "plain.txt").string();
    // xz and zstd pack the same text with their own tools, and append_raw then puts the finished
    // streams in under 95 and 93, the ZIP method numbers for xz and Zstandard.
    ASSERT_EQ(std::system(("xz -c '" + p + "' > '" + p + ".xz'").c_str()), 0);
    ASSERT_EQ(std::system(("zstd -q -c '" + p + "' > '" + p + ".zst'").c_str()), 0);
    append_raw(zip, "files/xz.txt", 95, read_text(p + ".xz"), plain);
    append_raw(zip, "files/zstd.txt", 93, read_text(p + ".zst"), plain);

    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    // All six entries were packed from one text, so each must unpack to exactly the same bytes.
    for (const char* name : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        EXPECT_EQ(read_text(folder(r->id) / (std::string(name) + ".txt")), plain) << name;
    }
    EXPECT_EQ(store::list_documents(store, r->id)->size(), 6u);
}

}  // namespace
}  // namespace tolvaranix::archives
