// The states an interrupted cycle, an earlier build or a damaged disk can
// leave in the data folder, each written directly, and what the next cycle
// makes of them: the last good content, or a clear error that deletes nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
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

// Byte images that make_sealed builds once and the tests then share. The cases cut, flip or write
// copies of them, so none of them needs a store of its own to prepare its folder.
struct Sealed {
    std::string good;         // sealed under our key, marker "good"
    // Intact and complete, so when it is refused the key is the reason, not damage.
    std::string foreign_key;  // sealed under another key, marker "good"
    std::string whole_image;  // a database image in a development build's whole-file format
    // Not measured from the file: the "cut at a page boundary" cases subtract it from the file's
    // length, so it must stay equal to the store's page size or they would cut in mid-page.
    std::size_t page = 4096;
};

// Gets both sealed images by running a full write cycle in a throwaway folder for each key, then
// reading back the file it left. The third image is put together by hand, byte by byte.
Sealed make_sealed() {
    Sealed out;
    // The cases open their folders with CountingKeyProvider's default key and expect "good" to
    // decrypt, so 0x42 has to match that default and 0x13 has to differ from it.
    for (const std::uint8_t fill : {std::uint8_t{0x42}, std::uint8_t{0x13}}) {
        TempDir tmp;
        {
            // The inner scope destroys the store before the file is read, so the bytes copied are
            // those of a store that has finished.
            ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>(fill));
            // A fatal gtest assertion returns void and cannot be used in a function that returns a
            // value, so a failed setup stops the program here.
            if (!store.with_context_db([](Db& db) { return write_marker(db, "good"); })) std::abort();
        }
        (fill == 0x42 ? out.good : out.foreign_key) = file_bytes(tmp / "context.db.enc");
    }
    // A development build's whole-file image: a 56-byte header ("TLXSEAL\0",
    // version 1, flags, key id, plaintext size, chunk size, stream header),
    // then its one chunk's ciphertext and tag. The store knows it by its
    // magic and never decrypts it, so the chunk bytes are opaque filler.
    TempDir tmp;
    // Made for its length alone: the header must carry a plausible plaintext size, and the filler
    // after it has to match that size.
    make_plain_db(tmp / "plain.db", "good");
    const std::uint64_t plain_size = file_bytes(tmp / "plain.db").size();
    // Appends the low `bytes` bytes of v, least significant first: put(1, 2) adds 01 00, and
    // put(1u << 20, 4) adds 00 00 10 00.
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.whole_image.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The length is given because the magic ends in a NUL: without it the string would stop after
    // 7 bytes and every later field would sit one byte early. The fields then add up to 8 + 2 + 2
    // + 8 + 8 + 4 + 24 = 56.
    out.whole_image.assign("TLXSEAL\0", 8);
    put(1, 2);
    put(0, 2);
    put(0x4242424242424242ull, 8);
    put(plain_size, 8);
    put(1u << 20, 4);
    out.whole_image.append(24, '\x5a');
    // The 17 bytes beyond plain_size stand for the tag. The formula gives a varied, repeatable
    // pattern: 7, 138, then 269, which the cast to char cuts down to 13.
    for (std::uint64_t i = 0; i < plain_size + 17; ++i) out.whole_image.push_back(static_cast<char>(i * 131 + 7));
    return out;
}

// One row of the table. With `marker` set, the cycle must succeed and show that content; without
// it, the cycle must fail, and `error_start` must then be non-null because the loop passes it to
// rfind.
struct CrashCase {
    const char* name;
    // Runs on an empty folder before any store is opened on it, so it alone decides the starting
    // state.
    std::function<void(const fs::path& dir, const Sealed& sealed)> setup;
    std::optional<std::string> marker;  // the content the cycle must see
    // Compared as a prefix: "" accepts any message, and a shorter text leaves the path or the
    // details out of the check.
    const char* error_start = nullptr;  // or the error it must give
    // Names relative to the data folder. The rows that expect content leave it empty, since there
    // the plaintext is meant to go.
    std::vector<const char*> kept{};    // files that must stay as they were
};

// Puts the bytes under the sealed name exactly as given. Nothing is encrypted here, so damaged and
// foreign content goes through it too.
void seal_as(const fs::path& dir, const std::string& bytes) { write_text(dir / "context.db.enc", bytes); }

// Builds the table, then plays each row in a fresh folder. The rows show an order of trust: an
// intact sealed file wins over any plaintext; an empty or truncated one gives way to a readable
// plaintext; one that is foreign, under another key or in the whole-image format is an error even
// with a good plaintext beside it.
TEST(CrashStates, EachEndsInTheLastGoodContentOrAClearError) {
    const Sealed sealed = make_sealed();
    // The NUL is added by hand because building a string from a literal stops at the first NUL: 15
    // characters plus 1 make the 16-byte header.
    const std::string sqlite_header = std::string("SQLite format 3") + '\0';
    const CrashCase cases[] = {
        {"plaintext beside the sealed file",
         [](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good);
             // The two files carry different markers, so reading "good" proves that the sealed
             // file was used and not the plaintext.
             make_plain_db(d / "context.db", "stale");
         },
         "good"},
        {"plaintext with side files beside the sealed file",
         [&](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good);
             make_plain_db(d / "context.db", "stale");
             // The side files hold filler, not a usable journal or log, so the case also shows
             // that leftovers of this kind do not get in the way of the sealed content.
             write_text(d / "context.db-journal", std::string(512, 'j'));
             write_text(d / "context.db-wal", sqlite_header + "wal");
             write_text(d / "context.db-shm", std::string(64, 's'));
         },
         "good"},
        {"plaintext of another format beside the sealed file",
         [](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good);
             // Not an SQLite file at all. On its own such a file is an error, but beside an intact
             // sealed file its content does not matter.
             write_text(d / "context.db", "pas une base du tout");
         },
         "good"},
        {"0-byte plaintext beside the sealed file",
         [](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good);
             write_text(d / "context.db", "");
         },
         "good"},
        {"stale journal without its database",
         [&](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good);
             // Without context.db there is nothing this journal could repair, and it must not be
             // taken for the journal of the sealed database.
             write_text(d / "context.db-journal", std::string(4096, '\x01'));
         },
         "good"},
        {"partial temp file beside the sealed file",
         [](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good);
             // Half of a good image, as left by a write that stopped midway. The sealed file is
             // still whole, so the loop expects its content and the temp file gone.
             write_text(d / "context.db.enc.tmp", s.good.substr(0, s.good.size() / 2));
             write_text(d / "context.db.enc.tmp-journal", std::string(512, 'j'));
         },
         "good"},
        {"sealed file cut at a page boundary",
         [](const fs::path& d, const Sealed& s) { seal_as(d, s.good.substr(0, s.good.size() - s.page)); },
         std::nullopt, "CryptUnprotectData: fichier scellé tronqué", {"context.db.enc"}},
        {"sealed file cut at a page boundary beside a good plaintext",
         [](const fs::path& d, const Sealed& s) {
             // What remains is still a whole number of pages, so its length modulo the page size
             // gives nothing away; the cut must be noticed all the same for the plaintext to be
             // chosen.
             seal_as(d, s.good.substr(0, s.good.size() - s.page));
             make_plain_db(d / "context.db", "plain");
         },
         "plain"},
        {"whole-image sealed file of a development build",
         [](const fs::path& d, const Sealed& s) { seal_as(d, s.whole_image); },
         std::nullopt, "CryptUnprotectData: ", {"context.db.enc"}},
        {"whole-image sealed file beside a plaintext",
         [](const fs::path& d, const Sealed& s) {
             // Unlike a truncated file, this one is complete and may hold the newer content, so
             // the plaintext is not used in its place and both files must stay.
             seal_as(d, s.whole_image);
             make_plain_db(d / "context.db", "plain");
         },
         std::nullopt, "CryptUnprotectData: ", {"context.db.enc", "context.db"}},
        {"truncated sealed file",
         [](const fs::path& d, const Sealed& s) { seal_as(d, s.good.substr(0, s.good.size() - 100)); },
         std::nullopt, "CryptUnprotectData: fichier scellé tronqué", {"context.db.enc"}},
        {"sealed file cut inside its header",
         [](const fs::path& d, const Sealed& s) { seal_as(d, s.good.substr(0, 20)); },
         std::nullopt, "CryptUnprotectData: fichier scellé tronqué", {"context.db.enc"}},
        {"0-byte sealed file",
         [](const fs::path& d, const Sealed&) { seal_as(d, ""); },
         std::nullopt, "CryptUnprotectData: fichier scellé vide (0 octet)", {"context.db.enc"}},
        {"0-byte sealed file beside a good plaintext",
         [](const fs::path& d, const Sealed&) {
             // An empty sealed file holds nothing that could be lost, so the plaintext is taken.
             // Alone, the same empty file is an error.
             seal_as(d, "");
             make_plain_db(d / "context.db", "plain");
         },
         "plain"},
        {"truncated sealed file beside a good plaintext",
         [](const fs::path& d, const Sealed& s) {
             seal_as(d, s.good.substr(0, s.good.size() / 3));
             make_plain_db(d / "context.db", "plain");
         },
         "plain"},
        {"truncated sealed file beside a damaged plaintext",
         [](const fs::path& d, const Sealed& s) {
             // Neither file is readable here. The error speaks of the sealed one, and both must be
             // kept, since neither can stand in for the other.
             seal_as(d, s.good.substr(0, s.good.size() / 3));
             write_text(d / "context.db", "abîmé");
         },
         std::nullopt, "CryptUnprotectData: fichier scellé tronqué", {"context.db.enc", "context.db"}},
        {"sealed file of another program",
         [](const fs::path& d, const Sealed&) { seal_as(d, std::string(4096, '\x7f')); },
         std::nullopt, "CryptUnprotectData: ce fichier n'a pas été scellé par Tolvaranix", {"context.db.enc"}},
        {"plain database under the sealed name",
         [](const fs::path& d, const Sealed&) {
             // Built under another name and then renamed, so that a valid but unsealed database
             // sits under the sealed name. It must be refused, not opened as it is.
             make_plain_db(d / "other.db", "plain");
             fs::rename(d / "other.db", d / "context.db.enc");
         },
         std::nullopt, "CryptUnprotectData: ce fichier n'a pas été scellé par Tolvaranix", {"context.db.enc"}},
        {"foreign sealed file beside a good plaintext",
         [](const fs::path& d, const Sealed&) {
             // Falling back to the plaintext here would mean replacing a file that the store does
             // not recognise, so the cycle must stop instead.
             seal_as(d, std::string(4096, '\x7f'));
             make_plain_db(d / "context.db", "plain");
         },
         std::nullopt, "CryptUnprotectData: ce fichier n'a pas été scellé", {"context.db.enc", "context.db"}},
        {"damaged sealed file",
         [](const fs::path& d, const Sealed& s) {
             // Works on a copy because `sealed` is shared by the rows. One flipped bit leaves the
             // length as it was, so authentication has to catch it and not the truncation check.
             std::string bad = s.good;
             bad[100] ^= 0x20;  // inside page 1, which every open reads
             seal_as(d, bad);
         },
         std::nullopt, "CryptUnprotectData: fichier scellé endommagé (authentification refusée)", {"context.db.enc"}},
        {"sealed under another key",
         [](const fs::path& d, const Sealed& s) { seal_as(d, s.foreign_key); },
         std::nullopt, "CryptUnprotectData: fichier scellé avec une autre clé", {"context.db.enc"}},
        {"sealed under another key beside a plaintext",
         [](const fs::path& d, const Sealed& s) {
             // The file may be perfectly good for the owner of that key, so it is neither
             // overwritten nor passed over in favour of the plaintext.
             seal_as(d, s.foreign_key);
             make_plain_db(d / "context.db", "plain");
         },
         std::nullopt, "CryptUnprotectData: fichier scellé avec une autre clé", {"context.db.enc", "context.db"}},
        {"plaintext only (earlier install)",
         [](const fs::path& d, const Sealed&) { make_plain_db(d / "context.db", "plain"); },
         "plain"},
        {"damaged plaintext only",
         [](const fs::path& d, const Sealed&) { write_text(d / "context.db", "abîmé, mais peut-être précieux"); },
         std::nullopt, "", {"context.db"}},
    };

    for (const auto& c : cases) {
        // A failed ASSERT leaves the whole test and skips the remaining rows; the trace tells
        // which row it was.
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.setup(tmp.path(), sealed);
        std::map<std::string, std::string> before;
        // Taken before the store exists, so that anything it does to these files, from its
        // construction on, shows up in the comparison at the end.
        for (const char* name : c.kept) before[name] = file_bytes(tmp / name);

        ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
        // A read cycle is enough to settle the folder: the checks on leftovers below run before
        // any write cycle.
        auto seen = store.with_context_db_read([](Db& db) { return read_marker(db); });
        if (c.marker) {
            ASSERT_TRUE(seen) << seen.error();
            EXPECT_EQ(*seen, *c.marker);
            EXPECT_TRUE(plaintext_files(tmp.path()).empty());
            EXPECT_FALSE(fs::exists(tmp / "context.db.enc.tmp"));
            // And the folder is healthy for the next write.
            ASSERT_TRUE(store.with_context_db([](Db& db) { return write_marker(db, "after"); }));
            // A second store has no content of its own yet, so it must get "after" from the folder
            // and not from what the first one holds in memory.
            ContextStore later(tmp.path(), std::make_shared<CountingKeyProvider>());
            EXPECT_EQ(later.with_context_db_read([](Db& db) { return read_marker(db); }).value_or("?"), "after");
        } else {
            // The streamed *seen is evaluated only when the assertion fails, which is just when
            // there is a value to show.
            ASSERT_FALSE(seen) << "saw " << *seen;
            // rfind with position 0 can match only at the start, so a result of 0 means "begins
            // with".
            EXPECT_EQ(seen.error().rfind(c.error_start, 0), 0u) << seen.error();
            // A second try fails the same way and still deletes nothing.
            EXPECT_FALSE(store.ensure_context_db());
        }
        // Covers the read cycle and the second try together. For rows that expect content the map
        // is empty and nothing is compared.
        for (const auto& [name, bytes] : before) {
            ASSERT_TRUE(fs::exists(tmp / name)) << name;
            EXPECT_EQ(file_bytes(tmp / name), bytes) << name;
        }
    }
}

TEST(CrashStates, TheWholeImageFormatIsRefusedByName) {
    const Sealed sealed = make_sealed();
    TempDir tmp;
    seal_as(tmp.path(), sealed.whole_image);
    ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
    auto s = store.ensure_context_db();
    ASSERT_FALSE(s);
    // The table above checks just the prefix for this format. Here the full text is fixed, so that
    // this refusal cannot be confused with the one for a foreign file.
    EXPECT_EQ(s.error(), "CryptUnprotectData: " + (tmp / "context.db.enc").string() +
                             " est une image scellée d'une version de développement, format qui n'est plus lu : "
                             "le fichier est laissé en place");
    EXPECT_EQ(file_bytes(tmp / "context.db.enc"), sealed.whole_image);
}

TEST(CrashStates, AFirstSealThatNeverFinishedStartsEmpty) {
    // Nothing had been sealed yet, so there is no earlier content to lose.
    TempDir tmp;
    write_text(tmp / "context.db.enc.tmp", "TLXSEAL");
    ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
    // The count is 0 and not an error, so even a read cycle on a folder without a sealed file
    // finds the schema's tables.
    auto n = store.with_context_db_read([](Db& db) { return count_rows(db, "knowledge_bases"); });
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0);
    EXPECT_FALSE(fs::exists(tmp / "context.db.enc.tmp"));
}

TEST(CrashStates, AnEmptyPlaintextWithoutSealedFileIsNoDatabase) {
    TempDir tmp;
    write_text(tmp / "context.db", "");
    ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
    // Zero bytes count as no plaintext at all, where a few unreadable bytes are an error: there is
    // no content to keep, so a new database is sealed and the empty file goes.
    ASSERT_TRUE(store.ensure_context_db());
    EXPECT_TRUE(plaintext_files(tmp.path()).empty());
    EXPECT_TRUE(fs::exists(tmp / "context.db.enc"));
}

TEST(CrashStates, DamagedPlaintextOnlyIsReportedAndKept) {
    TempDir tmp;
    write_text(tmp / "context.db", "abîmé");
    ContextStore store(tmp.path(), std::make_shared<CountingKeyProvider>());
    auto s = store.ensure_context_db();
    ASSERT_FALSE(s);
    // No "CryptUnprotectData: " in front, since no sealed file is involved. The table accepts any
    // error for this state; the exact one is checked here.
    EXPECT_EQ(s.error(), (tmp / "context.db").string() + " n'est pas une base SQLite : le fichier est laissé en place");
    EXPECT_FALSE(fs::exists(tmp / "context.db.enc"));
}

// The source connection stays open with its transaction pending while its files are copied
// elsewhere. No process holds a lock on the copies, so SQLite takes the copied journal for a hot
// one and rolls it back on opening.
TEST(CrashStates, PlaintextWithAHotJournalIsReplayedBeforeSealing) {
    TempDir src;
    TempDir data;
    auto db = Db::open(src / "context.db");
    ASSERT_TRUE(db);
    // With room for ten pages in the cache, the 300 * 3000 = 900,000 bytes inserted below cannot
    // stay in memory and spill into the file before any commit.
    ASSERT_TRUE(db->exec("PRAGMA cache_size = 10;"
                         "CREATE TABLE filler(b BLOB);"
                         "CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES ('committed');"));
    // A transaction big enough to spill uncommitted pages into the file, so
    // the file alone is inconsistent and only the journal can repair it.
    ASSERT_TRUE(db->exec("BEGIN; UPDATE marker SET v = 'uncommitted';"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                         " INSERT INTO filler SELECT randomblob(3000) FROM n;"));
    ASSERT_TRUE(fs::exists(src / "context.db-journal"));
    fs::copy_file(src / "context.db", data / "context.db");
    fs::copy_file(src / "context.db-journal", data / "context.db-journal");
    // Touches the source folder alone; the copies in `data` keep the interrupted state.
    ASSERT_TRUE(db->exec("ROLLBACK;"));

    ContextStore store(data.path(), std::make_shared<CountingKeyProvider>());
    // Joins three checks in one string: the marker is back to its committed value, none of the 300
    // rows survived, and the database structure is whole.
    auto seen = store.with_context_db_read([](Db& d) -> Result<std::string> {
        auto marker = read_marker(d);
        if (!marker) return marker;
        auto rows = count_rows(d, "filler");
        if (!rows) return fail(rows.error());
        auto ok = d.query_row("PRAGMA integrity_check", [](const Statement& r) { return r.get_text(0); });
        if (!ok) return fail(ok.error());
        return *marker + "/" + std::to_string(*rows) + "/" + *ok;
    });
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, "committed/0/ok");
    EXPECT_TRUE(plaintext_files(data.path()).empty());
    EXPECT_TRUE(fs::exists(data / "context.db.enc"));
}

TEST(CrashStates, WalModePlaintextIsMigratedWithItsLog) {
    TempDir data;
    {
        auto db = Db::open(data / "context.db");
        ASSERT_TRUE(db);
        // Automatic checkpoints are turned off so that the rows stay in the log and the main file
        // alone would not have them.
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                             "CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES ('in the wal');"));
        ASSERT_TRUE(fs::exists(data / "context.db-wal"));
        // Copy the files while the log still holds the rows, as a crash would.
        fs::copy_file(data / "context.db", data / "copy.db");
        fs::copy_file(data / "context.db-wal", data / "copy.db-wal");
    }
    // Closing the last connection normally checkpoints the log and deletes it, so the originals no
    // longer show a crash. They make way for the copies taken before the close.
    remove_plain_context_db(data / "context.db");
    fs::rename(data / "copy.db", data / "context.db");
    // SQLite looks for the log under the database's own name plus "-wal", so both files must be
    // renamed alike. The shared-memory file is not copied, as SQLite rebuilds it from the log.
    fs::rename(data / "copy.db-wal", data / "context.db-wal");

    ContextStore store(data.path(), std::make_shared<CountingKeyProvider>());
    EXPECT_EQ(store.with_context_db_read([](Db& d) { return read_marker(d); }).value_or("?"), "in the wal");
    EXPECT_TRUE(plaintext_files(data.path()).empty());
    ASSERT_TRUE(store.with_context_db([](Db& d) { return write_marker(d, "after"); }));
    ContextStore later(data.path(), std::make_shared<CountingKeyProvider>());
    EXPECT_EQ(later.with_context_db_read([](Db& d) { return read_marker(d); }).value_or("?"), "after");
}

// What the migration's syncs saw: the file each synced descriptor names, and
// whether the sealed database was already in place.
struct SyncSeen {
    // Empty when the link could not be read, which then fails the path comparison in the test.
    std::string path;
    bool target_in_place;
};
// Shared between the sync functions below and the test, which clears it before each run so that
// the counts start from zero.
std::vector<SyncSeen> syncs_seen;
// Must be set before a store runs with one of these functions, as they look at it on every call.
fs::path sync_target;

// On Linux this link names the open file by its resolved path, so the test has to compare it with
// canonical paths.
std::string fd_path(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}
int recording_sync(int fd) {
    syncs_seen.push_back({fd_path(fd), fs::exists(sync_target)});
    return ::fsync(fd);
}
// Sets errno as a failing fsync would, because the store's message is expected to carry the text
// of that error.
int failing_sync(int fd) {
    syncs_seen.push_back({fd_path(fd), fs::exists(sync_target)});
    errno = EIO;
    return -1;
}

TEST(CrashStates, TheMigratedDatabaseIsSyncedBeforeItsRename) {
    TempDir data;
    make_plain_db(data / "context.db", "earlier install");
    const std::string plain = file_bytes(data / "context.db");
    // The folder is made canonical, not the file, because the temp file does not exist yet and
    // canonical() needs an existing path.
    const std::string tmp = (fs::canonical(data.path()) / "context.db.enc.tmp").string();
    sync_target = data / "context.db.enc";
    auto keys = std::make_shared<CountingKeyProvider>();

    syncs_seen.clear();
    {
        ContextStoreConfig config{[&] { return data.path(); }, keys};
        config.sync_fd = failing_sync;
        ContextStore store(config);
        auto s = store.ensure_context_db();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "Impossible d'écrire " + (data / "context.db.enc.tmp").string() + " : erreur d'entrée-sortie");
    }
    // One sync and no second: the failure must stop the migration before the rename, so the
    // folder's own sync is never reached.
    ASSERT_EQ(syncs_seen.size(), 1u);
    EXPECT_EQ(syncs_seen[0].path, tmp);
    // Nothing in place, nothing left half-built, the earlier install intact.
    EXPECT_FALSE(fs::exists(data / "context.db.enc"));
    EXPECT_FALSE(fs::exists(data / "context.db.enc.tmp"));
    EXPECT_EQ(file_bytes(data / "context.db"), plain);

    syncs_seen.clear();
    ContextStoreConfig config{[&] { return data.path(); }, keys};
    config.sync_fd = recording_sync;
    ContextStore store(config);
    EXPECT_EQ(store.with_context_db_read([](Db& d) { return read_marker(d); }).value_or("?"), "earlier install");
    // The same folder is migrated again, this time with working syncs. The first makes the content
    // durable before it gets its final name, the second makes the new name itself durable; in the
    // other order a power cut could leave that name on incomplete content.
    ASSERT_EQ(syncs_seen.size(), 2u);
    EXPECT_EQ(syncs_seen[0].path, tmp);
    EXPECT_FALSE(syncs_seen[0].target_in_place) << "the file is synced before the rename";
    EXPECT_EQ(syncs_seen[1].path, fs::canonical(data.path()).string()) << "then the folder that holds the rename";
    EXPECT_TRUE(syncs_seen[1].target_in_place);
    // The plaintext was the last good copy until both syncs had succeeded, and now it may go.
    EXPECT_FALSE(fs::exists(data / "context.db"));
}

}  // namespace
}  // namespace tolvaranix::store
