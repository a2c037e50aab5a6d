#include "archives/kb_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <minizip/zip.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"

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
    ASSERT_NE(zf, nullptr);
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
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_ADDINZIP);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    // minizip writes only methods 0, 8 and 12: the entry goes in as raw
    // stored data and its method fields are patched afterwards.
    ASSERT_EQ(zipOpenNewFileInZip2_64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1, 0), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, compressed.data(), static_cast<unsigned>(compressed.size())), ZIP_OK);
    const uLong crc = crc32_of(plain);
    ASSERT_EQ(zipCloseFileInZipRaw64(zf, plain.size(), crc), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    std::string bytes = read_text(path);
    for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
        const bool central = sig[2] == '\x01';
        const std::size_t name_at = central ? 46 : 30;
        for (std::size_t p = bytes.find(sig); p != std::string::npos; p = bytes.find(sig, p + 4)) {
            if (bytes.compare(p + name_at, name.size(), name) != 0) continue;
            const std::size_t m = p + (central ? 10 : 8);
            bytes[m] = static_cast<char>(method & 0xFF);
            bytes[m + 1] = static_cast<char>(method >> 8);
        }
    }
    write_text(path, bytes);
}

std::vector<Entry> read_zip(const fs::path& path) {
    std::vector<Entry> out;
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t before = ::uselocale(utf8);
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
    archive_entry* e = nullptr;
    for (int rc; (rc = archive_read_next_header(a, &e)) != ARCHIVE_EOF && rc >= ARCHIVE_WARN;) {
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

struct CentralHeader {
    std::uint16_t made_by, flags, method;
    std::uint32_t external;
    std::uint16_t time, date;
    std::string name;
    std::uint16_t extra_len;
};

std::vector<CentralHeader> central_headers(const std::string& zip) {
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>((unsigned char)zip[at] | (unsigned char)zip[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
    std::vector<CentralHeader> out;
    for (std::size_t p = zip.find("PK\x01\x02"); p != std::string::npos; p = zip.find("PK\x01\x02", p + 4)) {
        CentralHeader h{u16(p + 4), u16(p + 8), u16(p + 10), u32(p + 38), u16(p + 12), u16(p + 14),
                        zip.substr(p + 46, u16(p + 28)), u16(p + 30)};
        out.push_back(h);
    }
    return out;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class ArchiveTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    store::ContextStore store{data, std::make_shared<platform::FixedSealKeyProvider>(0x33)};
    lib::ContextLimitsSettings limits{};

    std::string new_base() {
        auto kb = store::insert_knowledge_base(store, "Base", "", limits);
        EXPECT_TRUE(kb) << kb.error();
        return kb.value().id;
    }
    fs::path folder(const std::string& id) { return *store::knowledge_base_dir(data, id); }
    void upload(const std::string& kb, const std::string& name, std::optional<std::string> content) {
        if (content) write_text(folder(kb) / name, *content);
        auto d = store::insert_uploaded_document(store, kb, name, folder(kb) / name, limits);
        ASSERT_TRUE(d) << d.error();
    }
    std::size_t base_count() { return store::load_knowledge_bases(store).value().size(); }
};

TEST_F(ArchiveTest, ExportLayoutHeadersAndRoundTrip) {
    const std::string kb = new_base();
    upload(kb, "b.txt", "deux");
    upload(kb, "a.md", "# un");
    upload(kb, "résumé.txt", "é");
    upload(kb, "parti.txt", std::nullopt);  // its file has gone
    const fs::path zip = tmp.path() / "out.zip";
    ASSERT_TRUE(export_knowledge_base_archive(store, data, kb, zip));

    auto entries = read_zip(zip);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "meta.json");
    EXPECT_TRUE(entries[0].data.starts_with(R"({"exported_at":")"));
    EXPECT_TRUE(entries[0].data.ends_with(R"(+00:00","knowledge_base_id":")" + kb + "\"}"));
    EXPECT_EQ(entries[1].name, "files/a.md");
    EXPECT_EQ(entries[2].name, "files/b.txt");
    EXPECT_EQ(entries[3].name, "files/résumé.txt");
    EXPECT_EQ(entries[3].data, "é");

    auto headers = central_headers(read_text(zip));
    ASSERT_EQ(headers.size(), 4u);
    for (const auto& h : headers) {
        EXPECT_EQ(h.made_by, 0x032D) << h.name;
        EXPECT_EQ(h.method, 8) << h.name;
        EXPECT_EQ(h.external, 0100644u << 16) << h.name;
        EXPECT_EQ(h.extra_len, 0) << h.name;  // no ZIP64 field
        EXPECT_EQ(h.time, headers[0].time);
        EXPECT_EQ(h.date, headers[0].date);
        EXPECT_EQ((h.flags & 0x800) != 0, h.name == "files/résumé.txt") << h.name;
        EXPECT_EQ(h.flags & 1, 0);
    }

    auto imported = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->name, "Import");
    EXPECT_EQ(imported->description, "Base importée");
    EXPECT_NE(imported->id, kb);
    auto docs = store::list_documents(store, imported->id).value();
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].filename, "a.md");
    EXPECT_EQ(read_text(folder(imported->id) / "b.txt"), "deux");
    EXPECT_EQ(read_text(folder(imported->id) / "résumé.txt"), "é");
}

TEST_F(ArchiveTest, ExportOfUnknownOrEmptyBaseHoldsMetaOnly) {
    const fs::path zip = tmp.path() / "out.zip";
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
    auto d = store::insert_uploaded_document(store, kb, "../outside.txt", folder(kb) / "../outside.txt", limits);
    ASSERT_TRUE(d) << d.error();

    const fs::path zip = tmp.path() / "out.zip";
    ASSERT_TRUE(export_knowledge_base_archive(store, data, kb, zip));
    auto entries = read_zip(zip);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "files/dedans.txt");
    for (const auto& e : entries) {
        EXPECT_EQ(e.name.find(".."), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find("hors de la base"), std::string::npos) << e.name;
    }
}

TEST_F(ArchiveTest, ExportFailures) {
    auto missing = export_knowledge_base_archive(store, data, "x", tmp.path() / "nope" / "out.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    const std::string kb = new_base();
    upload(kb, "same.txt", "1");
    upload(kb, "same.txt", "2");
    const fs::path zip = tmp.path() / "dup.zip";
    auto dup = export_knowledge_base_archive(store, data, kb, zip);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "Écriture ZIP : entrée en double « files/same.txt »");
    EXPECT_TRUE(fs::exists(zip));
}

TEST_F(ArchiveTest, MemberNames) {
    struct Case {
        std::string entry;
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

TEST_F(ArchiveTest, ImportSkipsEscapingNamesAndStopsAtMissingFolder) {
    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, {{"files/../evil.txt", "x"},
                   {"files/C:/evil.txt", "x"},
                   {"files//tmp/evil.txt", "x"},
                   {"Files/ignored.txt", "x"},
                   {"files/files/ok.txt", "ok"},
                   {"files/ok.txt", "again"},
                   {"files/sub/a.txt", "x"},
                   {"files/after.txt", "x"}});
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    auto bases = store::load_knowledge_bases(store).value();
    ASSERT_EQ(bases.size(), 1u);
    const fs::path dir = folder(bases[0].id);
    EXPECT_EQ(read_text(dir / "ok.txt"), "again");
    EXPECT_EQ(store::list_documents(store, bases[0].id)->size(), 2u);  // two rows, one file
    EXPECT_FALSE(fs::exists(dir / "after.txt"));
    EXPECT_FALSE(fs::exists(dir / "ignored.txt"));
    EXPECT_FALSE(fs::exists(data / "context" / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "data" / "evil.txt"));
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it) {
        EXPECT_EQ(it->path().filename().string().find("evil"), std::string::npos) << it->path();
        ++files;
    }
    EXPECT_GT(files, 0u);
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
    limits.max_bases = 0;
    auto full = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Limite de 0 bases atteinte");
}

TEST_F(ArchiveTest, DocumentLimitKeepsFilesAndSucceeds) {
    std::vector<Entry> entries;
    for (int i = 0; i < 60; ++i) entries.push_back({"files/f" + std::to_string(i) + ".txt", std::to_string(i)});
    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, entries, 0);
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(store::list_documents(store, r->id)->size(), 50u);
    EXPECT_EQ(read_text(folder(r->id) / "f59.txt"), "59");
}

TEST_F(ArchiveTest, EntryAboveTheFileCapStopsWithoutAPartialFile) {
    limits.max_file_mb = 1;
    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, {{"files/small.txt", "ok"}, {"files/big.bin", std::string(1024 * 1024 + 1, 'z')}});
    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fichier trop volumineux dans l'archive : big.bin");
    auto bases = store::load_knowledge_bases(store).value();
    ASSERT_EQ(bases.size(), 1u);
    EXPECT_TRUE(fs::exists(folder(bases[0].id) / "small.txt"));
    EXPECT_FALSE(fs::exists(folder(bases[0].id) / "big.bin"));
}

TEST_F(ArchiveTest, CrcMismatchFails) {
    const fs::path zip = tmp.path() / "in.zip";
    make_zip(zip, {{"files/a.txt", "x"}});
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
    ASSERT_EQ(std::system(("python3 '" + (tmp.path() / "mk.py").string() + "' '" + zip.string() + "' '" +
                           (tmp.path() / "plain.txt").string() + "'")
                              .c_str()),
              0);
    const std::string p = (tmp.path() / "plain.txt").string();
    ASSERT_EQ(std::system(("xz -c '" + p + "' > '" + p + ".xz'").c_str()), 0);
    ASSERT_EQ(std::system(("zstd -q -c '" + p + "' > '" + p + ".zst'").c_str()), 0);
    append_raw(zip, "files/xz.txt", 95, read_text(p + ".xz"), plain);
    append_raw(zip, "files/zstd.txt", 93, read_text(p + ".zst"), plain);

    auto r = import_knowledge_base_archive(store, data, zip, limits);
    ASSERT_TRUE(r) << r.error();
    for (const char* name : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        EXPECT_EQ(read_text(folder(r->id) / (std::string(name) + ".txt")), plain) << name;
    }
    EXPECT_EQ(store::list_documents(store, r->id)->size(), 6u);
}

}  // namespace
}  // namespace tolvaranix::archives
