// Damage and tampering on a page-sealed database: each case fails with a
// "CryptUnprotectData: …" text, never with wrong data, and changes no file;
// what does not depend on a damaged page can still be read.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "context/store/context_store.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

constexpr std::size_t page = 4096;

// A closed database with the marker "good" and two one-page tables a and b.
struct Built {
    std::string bytes;
    std::int64_t page_a = 0;
    std::int64_t page_b = 0;
};

Built build(std::uint8_t key_fill, const std::string& a_value) {
    TempDir tmp;
    Built out;
    {
        ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>(key_fill));
        auto s = store.with_context_db([&](Db& db) -> Status {
            if (auto w = write_marker(db, "good"); !w) return w;
            if (auto w = db.exec("CREATE TABLE a(v TEXT); CREATE TABLE b(v TEXT); INSERT INTO b VALUES ('b');"); !w) {
                return w;
            }
            auto n = db.execute("INSERT INTO a VALUES (?1)", a_value);
            if (!n) return fail(n.error());
            return {};
        });
        if (!s) std::abort();
        auto root = [&](const char* t) {
            return store
                .with_context_db_read([&](Db& db) {
                    return db.query_row("SELECT rootpage FROM sqlite_master WHERE name = ?1",
                                        [](const Statement& r) { return r.get_int64(0); }, t);
                })
                .value();
        };
        out.page_a = root("a");
        out.page_b = root("b");
    }
    out.bytes = file_bytes(tmp / "context.db.enc");
    return out;
}

std::string page_of(const std::string& bytes, std::int64_t pgno) {
    return bytes.substr(static_cast<std::size_t>(pgno - 1) * page, page);
}

void put_page(std::string& bytes, std::int64_t pgno, const std::string& content) {
    bytes.replace(static_cast<std::size_t>(pgno - 1) * page, page, content);
}

Result<std::string> read_table(ContextStore& store, const char* table) {
    return store.with_context_db_read([&](Db& db) {
        return db.query_row(std::string("SELECT v FROM ") + table, [](const Statement& r) { return r.get_text(0); });
    });
}

struct TamperCase {
    const char* name;
    std::function<std::string(const Built& mine, const Built& other)> damage;
    const char* error_start;
    bool marker_readable;  // the marker does not depend on the damaged page
    std::uint8_t key_fill = 0x42;
    bool b_damaged = false;  // table b's page is damaged as well
};

TEST(Tamper, EachDamageIsAClearErrorAndChangesNothing) {
    const Built mine = build(0x42, "a");
    const Built other = build(0x42, "a");  // same key, same layout, another database
    ASSERT_EQ(mine.page_a, other.page_a);
    const TamperCase cases[] = {
        {"flipped byte in page 1",
         [](const Built& m, const Built&) {
             std::string b = m.bytes;
             b[200] ^= 0x01;
             return b;
         },
         "CryptUnprotectData: fichier scellé endommagé (authentification refusée) : page 1", false},
        {"flipped byte in the clear header of page 1",
         [](const Built& m, const Built&) {
             std::string b = m.bytes;
             b[21] ^= 0x01;
             return b;
         },
         "CryptUnprotectData: fichier scellé endommagé (authentification refusée) : page 1", false},
        {"flipped byte in a leaf page",
         [](const Built& m, const Built&) {
             std::string b = m.bytes;
             b[static_cast<std::size_t>(m.page_a - 1) * page + 3000] ^= 0x80;
             return b;
         },
         "CryptUnprotectData: fichier scellé endommagé (authentification refusée) : page ", true},
        {"flipped byte in a page's seal",
         [](const Built& m, const Built&) {
             std::string b = m.bytes;
             b[static_cast<std::size_t>(m.page_a) * page - 30] ^= 0x01;
             return b;
         },
         "CryptUnprotectData: fichier scellé endommagé (authentification refusée) : page ", true},
        {"two pages swapped",
         [](const Built& m, const Built&) {
             std::string b = m.bytes;
             const std::string pa = page_of(b, m.page_a);
             put_page(b, m.page_a, page_of(b, m.page_b));
             put_page(b, m.page_b, pa);
             return b;
         },
         "CryptUnprotectData: fichier scellé endommagé (authentification refusée) : page ", true, 0x42, true},
        {"page copied from another database under the same key",
         [](const Built& m, const Built& o) {
             std::string b = m.bytes;
             put_page(b, m.page_a, page_of(o.bytes, o.page_a));
             return b;
         },
         "CryptUnprotectData: fichier scellé endommagé (authentification refusée) : page ", true},
        {"wrong key",
         [](const Built& m, const Built&) { return m.bytes; },
         "CryptUnprotectData: fichier scellé avec une autre clé que celle de cet utilisateur", false, 0x13},
        {"truncated inside a page",
         [](const Built& m, const Built&) { return m.bytes.substr(0, m.bytes.size() - 100); },
         "CryptUnprotectData: fichier scellé tronqué", false},
        {"truncated at a page boundary",
         [](const Built& m, const Built&) { return m.bytes.substr(0, m.bytes.size() - page); },
         "CryptUnprotectData: fichier scellé tronqué", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string damaged = c.damage(mine, other);
        write_text(tmp / "context.db.enc", damaged);
        ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>(c.key_fill));
        auto marker = store.with_context_db_read([](Db& db) { return read_marker(db); });
        if (c.marker_readable) {
            EXPECT_EQ(marker.value_or(marker.error()), "good");
            if (!c.b_damaged) {
                EXPECT_EQ(read_table(store, "b").value_or("?"), "b") << "an untouched table stays readable";
            }
            auto a = read_table(store, "a");
            ASSERT_FALSE(a) << "read " << *a;
            EXPECT_EQ(a.error().rfind(c.error_start, 0), 0u) << a.error();
            EXPECT_FALSE(store.with_context_db([](Db& db) { return db.exec("UPDATE a SET v = 'x'"); }));
        } else {
            ASSERT_FALSE(marker) << "read " << *marker;
            EXPECT_EQ(marker.error().rfind(c.error_start, 0), 0u) << marker.error();
            EXPECT_FALSE(store.ensure_context_db());
        }
        EXPECT_EQ(file_bytes(tmp / "context.db.enc"), damaged);
    }
}

TEST(Tamper, AFlippedByteInALiveLogIsAClearError) {
    TempDir tmp;
    ContextStore writer(tmp.path(), std::make_shared<CountingKeyProvider>());
    ASSERT_TRUE(writer.with_context_db([](Db& db) { return write_marker(db, "in the log"); }));
    // The writer stays open: its commits are still in the log, not the file.
    const fs::path wal = tmp / "context.db.enc-wal";
    std::string log = file_bytes(wal);
    ASSERT_GT(log.size(), 32u + 24 + page);
    for (std::size_t frame = 32; frame + 24 + page <= log.size(); frame += 24 + page) log[frame + 24 + 1000] ^= 0x04;
    write_text(wal, log);

    ContextStore reader(tmp.path(), std::make_shared<CountingKeyProvider>());
    auto seen = reader.with_context_db_read([](Db& db) { return read_marker(db); });
    ASSERT_FALSE(seen) << "read " << *seen;
    EXPECT_EQ(seen.error().rfind("CryptUnprotectData: journal WAL endommagé (authentification refusée) : trame ", 0), 0u)
        << seen.error();
    EXPECT_EQ(file_bytes(wal), log);
}

}  // namespace
}  // namespace tolvaranix::store
