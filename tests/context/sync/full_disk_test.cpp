// A link sync whose data folder fills up midway, on a real file system: a
// tmpfs of this test's own size, mounted in a private mount namespace of a
// child process (root is needed; a CI run fails instead of skipping). The
// notes to index lie outside it, on the temp folder's disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/store/sqlite.hpp"
#include "context/sync/link_sync.hpp"
#include "lib/settings.hpp"
#include "ready_documents.hpp"
#include "support/fixed_seal_key.hpp"
#include "support/private_mounts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::sync {
// Named: the folder's tests may be built as one unit.
namespace full_disk_test {

namespace fs = std::filesystem;
using tolvaranix::testing::PrivateTmpfs;
using tolvaranix::testing::TempDir;

constexpr std::size_t kNotes = 80;
constexpr std::uint64_t kRoomy = std::uint64_t{64} << 20;

// Words of a note of its own: no two notes share their text, so each one
// costs its own chunks and full-text terms.
std::string note_text(std::size_t n) {
    static const char* syllables[] = {"ka",  "lo",  "mi",  "ren", "tas", "vu",
                                      "dor", "pel", "sin", "gra", "bo",  "fe"};
    std::uint64_t x = 0x9E3779B97F4A7C15ULL * (n + 1);
    std::string out = fmt::format("Note {} du carnet.\n", n);
    for (int w = 0; w < 450; ++w) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int len = 2 + static_cast<int>(x % 3);
        for (int s = 0; s < len; ++s) out += syllables[(x >> (8 + 4 * s)) % 12];
        out += (w % 12 == 11) ? ".\n" : " ";
    }
    return out;
}

std::string note_name(std::size_t n) { return fmt::format("note-{:03}.txt", n); }

class FullDiskSync : public ::testing::Test {
  protected:
    // In the child only: its environment is its own.
    void write_notes() {
        settings.context_limits.max_docs_per_base = 1000;
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        for (std::size_t n = 0; n < kNotes; ++n)
            tolvaranix::testing::write_text(notes / note_name(n), note_text(n));
    }

    std::unique_ptr<store::ContextStore> open_store(const fs::path& data) {
        return std::make_unique<store::ContextStore>(
            data, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x42}));
    }

    SyncServices services(const fs::path& data) {
        indexing::IndexServices index;
        index.embed = [this](std::string_view text) -> Result<std::vector<float>> {
            std::lock_guard lock(mutex);
            ++embedded;
            // A note's first chunk starts with its title.
            if (text.starts_with("Note ")) ++notes_embedded;
            return std::vector<float>{static_cast<float>(text.size()), 1.0f};
        };
        index.load_settings = [this]() -> Result<lib::HostSettings> { return settings; };
        SyncServices s = SyncServices::with_index(std::move(index));
        s.data_dir = [data] { return data; };
        // A commit every few notes, whatever the machine's speed: the disk
        // fills between two of them.
        s.batch = indexing::BatchLimits{4, std::chrono::hours(1)};
        return s;
    }

    // A base and a link on the notes in a new store of `data`.
    std::string add_link(store::ContextStore& store) {
        auto kb = store::insert_knowledge_base(store, "Carnet", "", settings.context_limits);
        EXPECT_TRUE(kb) << kb.error();
        auto link =
            store::insert_context_link(store, kb->id, "folder", notes.string(), true, std::nullopt);
        EXPECT_TRUE(link) << link.error();
        return link ? link->id : std::string();
    }

    std::map<std::string, std::string> ready_documents(store::ContextStore& store, const std::string& link) {
        return tolvaranix::testing::ready_link_documents(store, link);
    }

    std::int64_t count(store::ContextStore& store, const std::string& sql) {
        auto n = store.with_context_db_read([&](store::Db& db) {
            return db.query_row(sql, [](const store::Statement& r) { return r.get_int64(0); });
        });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }

    TempDir tmp;
    fs::path notes = tmp / "notes";
    lib::HostSettings settings = lib::default_host_settings();
    std::mutex mutex;
    std::size_t embedded = 0;        // guards: mutex
    std::size_t notes_embedded = 0;  // guards: mutex
};

// The sync stops at the full disk with the link "error", its text saying so
// with the count of files left, each of them among the link's refused files;
// what it wrote stays whole, the store closes with a French text, and once
// there is room again the next sync indexes the files left, and only those.
TEST_F(FullDiskSync, StopsToldWithTheFilesLeftThenTheNextSyncTakesThem) {
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    write_notes();

    // What the whole sync takes on a disk of its own.
    std::uint64_t whole = 0;
    {
        PrivateTmpfs probe(tmp / "probe", kRoomy);
        ASSERT_TRUE(probe.mounted());
        auto store = open_store(probe.path());
        const std::string link = add_link(*store);
        const std::uint64_t before = probe.used();
        auto report = run_link_sync(*store, link, services(probe.path()));
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(ready_documents(*store, link).size(), kNotes);
        whole = probe.used() - before;
        ASSERT_TRUE(store->close());
    }

    // The same on a disk with room for about half of it.
    PrivateTmpfs disk(tmp / "data", kRoomy);
    ASSERT_TRUE(disk.mounted());
    auto store = open_store(disk.path());
    const std::string link = add_link(*store);
    ASSERT_TRUE(disk.resize(disk.used() + whole / 2));
    {
        std::lock_guard lock(mutex);
        notes_embedded = 0;
    }
    const SyncServices full_services = services(disk.path());
    auto report = run_link_sync(*store, link, full_services);
    ASSERT_FALSE(report) << "la synchronisation a réussi sur un disque plein";
    EXPECT_TRUE(report.error().is(ErrorKind::disk_full)) << report.error();

    const auto indexed = ready_documents(*store, link);
    ASSERT_GT(indexed.size(), 0u);
    ASSERT_LT(indexed.size(), kNotes);
    const std::size_t left = kNotes - indexed.size();
    {
        // The sync took no more files once the disk was full: past those
        // indexed, only the notes of the commit that found it full (one batch).
        std::lock_guard lock(mutex);
        EXPECT_LE(notes_embedded, indexed.size() + full_services.batch.max_documents)
            << "notes lues et envoyées au serveur après le disque plein";
    }
    const records::ContextLink after = store::get_context_link(*store, link).value();
    EXPECT_EQ(after.last_sync_status, "error");
    const std::string told = after.last_sync_error.value_or("");
    EXPECT_EQ(told, report.error().text());
    EXPECT_NE(told.find("Disque plein"), std::string::npos) << told;
    EXPECT_NE(told.find(disk.path().string()), std::string::npos) << told;
    EXPECT_NE(told.find(fmt::format("{} fichier(s) indexé(s), {} fichier(s) laissé(s)", indexed.size(), left)),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("database or disk is full"), std::string::npos) << told;

    // Each file left is named, and only those.
    std::set<std::string> expected_left;
    for (std::size_t n = 0; n < kNotes; ++n)
        if (!indexed.contains(note_name(n))) expected_left.insert(note_name(n));
    std::set<std::string> named;
    for (const RefusedFile& f : refused_files_of(link)) {
        EXPECT_EQ(f.reason, kDiskFullReason) << f.relative_path;
        EXPECT_TRUE(named.insert(f.relative_path).second)
            << "nommé deux fois : " << f.relative_path;
    }
    EXPECT_EQ(named, expected_left);

    // What was written stays, whole.
    EXPECT_EQ(count(*store,
                    "SELECT COUNT(*) FROM documents WHERE status = 'ready' AND NOT EXISTS "
                    "(SELECT 1 FROM chunks c WHERE c.document_id = documents.id)"),
              0);
    EXPECT_EQ(count(*store,
                    "SELECT COUNT(*) FROM chunks c WHERE NOT EXISTS "
                    "(SELECT 1 FROM embeddings e WHERE e.chunk_id = c.id)"),
              0);

    // The quit's close on the full disk cannot copy the log into the file,
    // and says so in French.
    auto closed = store->close();
    ASSERT_FALSE(closed) << "fermeture sans erreur sur un disque plein";
    EXPECT_TRUE(closed.error().is(ErrorKind::disk_full)) << closed.error();
    EXPECT_NE(closed.error().find("plus d'espace libre sur le disque"), std::string::npos) << closed.error();
    EXPECT_NE(closed.error().find("journal"), std::string::npos) << closed.error();
    store.reset();

    // Room again, as at the next start: the next sync takes the files left.
    ASSERT_TRUE(disk.resize(kRoomy));
    auto again = open_store(disk.path());
    EXPECT_EQ(ready_documents(*again, link), indexed);
    {
        std::lock_guard lock(mutex);
        embedded = 0;
    }
    auto second = run_link_sync(*again, link, services(disk.path()));
    ASSERT_TRUE(second) << second.error();
    const auto all = ready_documents(*again, link);
    EXPECT_EQ(all.size(), kNotes);
    for (const auto& [path, id] : indexed)
        EXPECT_EQ(all.at(path), id) << path << " indexé de nouveau";
    const records::ContextLink done = store::get_context_link(*again, link).value();
    EXPECT_EQ(done.last_sync_status, "ready");
    EXPECT_EQ(done.last_sync_error, std::nullopt);
    EXPECT_TRUE(refused_files_of(link).empty());
    // Only the files left were embedded.
    std::int64_t chunks_left = 0;
    for (const std::string& path : expected_left)
        chunks_left += count(
            *again,
            fmt::format("SELECT COUNT(*) FROM chunks WHERE document_id = '{}'", all.at(path)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(static_cast<std::int64_t>(embedded), chunks_left);
    EXPECT_EQ(
        count(*again, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
        0);
}

// Takes every byte left on the file system of `dir`.
void fill_up(const fs::path& dir) {
    const int fd = ::open((dir / "remplissage").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
}

// A disk without a byte left when the sync begins: it cannot even mark the
// link "syncing", reads nothing, and the link tells why (the store gives back
// the room it kept for such a write); with room again, the next sync takes
// every file.
TEST_F(FullDiskSync, ASyncThatCannotBeginIsToldOnItsLink) {
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    write_notes();
    PrivateTmpfs disk(tmp / "data", kRoomy);
    ASSERT_TRUE(disk.mounted());
    auto store = open_store(disk.path());
    const std::string link = add_link(*store);
    ASSERT_TRUE(disk.resize(disk.used() + (std::uint64_t{1} << 20)));
    fill_up(disk.path());

    auto report = run_link_sync(*store, link, services(disk.path()));
    ASSERT_FALSE(report) << "la synchronisation a réussi sur un disque plein";
    EXPECT_TRUE(report.error().is(ErrorKind::disk_full)) << report.error();
    const records::ContextLink after = store::get_context_link(*store, link).value();
    EXPECT_EQ(after.last_sync_status, "error");
    EXPECT_EQ(after.last_sync_error, std::optional<std::string>(report.error().text()));
    EXPECT_NE(report.error().find("Disque plein"), std::string::npos) << report.error();
    EXPECT_NE(report.error().find(disk.path().string()), std::string::npos) << report.error();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(embedded, 0u);
    }

    ::unlink((disk.path() / "remplissage").c_str());
    ASSERT_TRUE(disk.resize(kRoomy));
    auto second = run_link_sync(*store, link, services(disk.path()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(ready_documents(*store, link).size(), kNotes);
    EXPECT_EQ(store::get_context_link(*store, link).value().last_sync_status, "ready");
}

// A disk that fills up before the base's document limit is reached: the
// files the next sync can take keep the full disk's reason, the new files
// past the limit keep the limit's, and the text gives both counts. The next
// sync with room does what the first one said: it indexes the files left
// and refuses the others by the limit.
TEST_F(FullDiskSync, FilesPastTheDocumentLimitKeepTheLimitsReason) {
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    write_notes();
    constexpr std::uint32_t kLimit = 50;
    settings.context_limits.max_docs_per_base = kLimit;

    // What the limit's documents take on a disk of their own.
    std::uint64_t whole = 0;
    {
        PrivateTmpfs probe(tmp / "probe", kRoomy);
        ASSERT_TRUE(probe.mounted());
        auto store = open_store(probe.path());
        const std::string link = add_link(*store);
        const std::uint64_t before = probe.used();
        ASSERT_TRUE(run_link_sync(*store, link, services(probe.path())));
        ASSERT_EQ(ready_documents(*store, link).size(), kLimit);
        whole = probe.used() - before;
        ASSERT_TRUE(store->close());
    }

    PrivateTmpfs disk(tmp / "data", kRoomy);
    ASSERT_TRUE(disk.mounted());
    auto store = open_store(disk.path());
    const std::string link = add_link(*store);
    ASSERT_TRUE(disk.resize(disk.used() + whole / 2));
    auto report = run_link_sync(*store, link, services(disk.path()));
    ASSERT_FALSE(report) << "la synchronisation a réussi sur un disque plein";
    ASSERT_TRUE(report.error().is(ErrorKind::disk_full)) << report.error();
    const std::size_t indexed = ready_documents(*store, link).size();
    ASSERT_GT(indexed, 0u);
    ASSERT_LT(indexed, std::size_t{kLimit});
    const std::size_t left = kLimit - indexed;
    const std::size_t past_limit = kNotes - kLimit;

    const std::string told = report.error().text();
    EXPECT_NE(told.find(fmt::format("{} fichier(s) indexé(s), {} fichier(s) laissé(s)", indexed, left)),
              std::string::npos)
        << told;
    EXPECT_NE(told.find(fmt::format("Limite de {} documents par base atteinte : {} fichier(s)", kLimit, past_limit)),
              std::string::npos)
        << told;
    std::map<std::string, std::size_t> reasons;
    for (const RefusedFile& f : refused_files_of(link)) ++reasons[f.reason];
    EXPECT_EQ(reasons, (std::map<std::string, std::size_t>{
                           {std::string(kDiskFullReason), left},
                           {fmt::format("Limite de {} documents par base atteinte", kLimit), past_limit}}));
    (void)store->close();  // its log cannot be copied on the full disk
    store.reset();

    // Room again: the next sync keeps the promise.
    ASSERT_TRUE(disk.resize(kRoomy));
    auto again = open_store(disk.path());
    auto second = run_link_sync(*again, link, services(disk.path()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->indexed, left);
    EXPECT_EQ(second->failed, past_limit);
    EXPECT_EQ(ready_documents(*again, link).size(), std::size_t{kLimit});
}

}  // namespace full_disk_test
}  // namespace tolvaranix::sync
