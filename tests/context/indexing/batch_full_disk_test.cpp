// A flush of a DocumentBatch larger than the store's page cache, on a data
// folder with little room left: the disk fills while the writes run (the
// cache spilling into the log), not only at their commit. A write told it
// landed is in the store, one told it failed left nothing, and the failures
// say the disk is full. A real tmpfs of the test's own size, in a child's
// private mount namespace.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/indexing/document_batch.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/row_reads.hpp"
#include "context/store/sqlite.hpp"
#include "lib/settings.hpp"
#include "support/fixed_seal_key.hpp"
#include "support/private_mounts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::indexing {
// Named: the folder's tests may be built as one unit.
namespace batch_full_disk_test {

namespace fs = std::filesystem;
using tolvaranix::testing::PrivateTmpfs;

// 6 groups of 64 documents of one 64 KiB vector each: 24 MiB, past the
// store's 16 MiB cache.
constexpr std::size_t kDocuments = 384;
constexpr std::size_t kDims = 16384;
constexpr std::uint64_t kRoomy = std::uint64_t{96} << 20;
constexpr std::uint64_t kRoomLeft = std::uint64_t{2} << 20;

// Queues one document's row and its chunk in `batch`; `outcome` hears how its writes ended.
void queue_document(DocumentBatch& batch, const std::string& kb, const std::string& id,
                    const std::vector<store::ChunkWrite>& chunks, std::optional<Status>& outcome) {
    batch.add_content(
        [&batch, kb, id, &chunks](store::Db& db, std::vector<store::AuditEntryWrite>&) -> Status {
            if (auto s = store::detail::exec_bound(db,
                                                   "INSERT INTO documents (id, knowledge_base_id, filename, "
                                                   "filepath, status) VALUES (?1, ?2, ?1, ?1, 'ready')",
                                                   id, kb);
                !s)
                return s;
            batch.defer_content(id, chunks);
            return {};
        },
        [&outcome](const Status& s) { outcome = s; });
}

TEST(BatchOnAFullDisk, AWriteToldLandedIsStoredAndOneToldFailedLeftNothing) {
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    tolvaranix::testing::TempDir tmp;
    PrivateTmpfs disk(tmp / "data", kRoomy);
    ASSERT_TRUE(disk.mounted());
    store::ContextStore store(disk.path(), std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{7}));
    lib::ContextLimitsSettings limits;
    const std::string kb = store::insert_knowledge_base(store, "Base", "", limits).value().id;
    ASSERT_TRUE(disk.resize(disk.used() + kRoomLeft));

    std::deque<std::vector<store::ChunkWrite>> chunks;
    std::vector<std::string> ids;
    std::vector<std::optional<Status>> outcomes(kDocuments);
    DocumentBatch batch(store, BatchLimits{kDocuments, std::chrono::hours(1)});
    for (std::size_t i = 0; i < kDocuments; ++i) {
        ids.push_back(fmt::format("doc-{:03}", i));
        chunks.push_back({store::ChunkWrite{0, fmt::format("morceau {}", i),
                                            std::vector<float>(kDims, static_cast<float>(i + 1))}});
        queue_document(batch, kb, ids.back(), chunks.back(), outcomes[i]);
    }
    const Status flushed = batch.flush();
    if (!flushed) {
        EXPECT_TRUE(flushed.error().is(ErrorKind::disk_full)) << flushed.error();
    }

    auto stored = [&](const std::string& id) {
        auto n = store.with_context_db_read([&](store::Db& db) {
            return db.query_row(
                "SELECT COUNT(*) FROM documents d JOIN chunks c ON c.document_id = d.id JOIN embeddings e ON "
                "e.chunk_id = c.id WHERE d.id = ?1",
                [](const store::Statement& r) { return r.get_int64(0); }, id);
        });
        EXPECT_TRUE(n) << n.error();
        return n.value_or(-1);
    };
    std::size_t landed = 0;
    std::size_t full = 0;
    for (std::size_t i = 0; i < kDocuments; ++i) {
        ASSERT_TRUE(outcomes[i]) << ids[i] << " : aucune issue";
        const Status& told = *outcomes[i];
        if (told) {
            ++landed;
            EXPECT_EQ(stored(ids[i]), 1) << ids[i] << " dite écrite, absente";
            continue;
        }
        EXPECT_EQ(stored(ids[i]), 0) << ids[i] << " dite refusée, présente";
        if (told.error().is(ErrorKind::disk_full)) ++full;
        else ADD_FAILURE() << ids[i] << " : " << told.error();
    }
    EXPECT_GT(full, 0u);
    EXPECT_EQ(store.with_context_db_read([&](store::Db& db) {
                  return db.query_row("SELECT COUNT(*) FROM documents",
                                      [](const store::Statement& r) { return r.get_int64(0); });
              }).value_or(-1),
              static_cast<std::int64_t>(landed));

    // With room again, the documents refused go in.
    ASSERT_TRUE(disk.resize(kRoomy));
    std::vector<std::optional<Status>> again(kDocuments);
    for (std::size_t i = 0; i < kDocuments; ++i)
        if (!*outcomes[i]) queue_document(batch, kb, ids[i], chunks[i], again[i]);
    ASSERT_TRUE(batch.flush());
    for (std::size_t i = 0; i < kDocuments; ++i) {
        if (*outcomes[i]) continue;
        ASSERT_TRUE(again[i] && *again[i]) << ids[i];
        EXPECT_EQ(stored(ids[i]), 1) << ids[i];
    }
}

}  // namespace batch_full_disk_test
}  // namespace tolvaranix::indexing
