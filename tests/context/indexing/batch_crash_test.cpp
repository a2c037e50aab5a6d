// Document batches written by a child process killed at random moments, its
// log checkpointed every few batches: the store reopens with every batch the
// child saw committed, each whole (documents, chunks, vectors, full-text
// rows), and nothing of a batch cut short.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../store/killed_child.hpp"
#include "context/indexing/document_batch.hpp"
#include "context/store/context_store.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::indexing {
namespace {

// Also the divisor that turns a count of documents back into a count of batches.
constexpr int documents_per_batch = 64;
constexpr int dims = 768;  // a vector fills most of a page
// About two batches' worth of pages: a kill lands before, during or after a checkpoint.
constexpr int checkpoint_pages = 150;

// Batch 2, document 63 gives "b2-63": unique across batches, so a batch written twice would
// collide with itself on the id.
std::string document_id(std::int64_t batch, int d) { return "b" + std::to_string(batch) + "-" + std::to_string(d); }

// Batch i: documents_per_batch documents of one chunk each, in one flush.
Status write_batch(store::ContextStore& store, std::int64_t i) {
    // The count limit is exactly what the loop queues and the time limit is an hour, so elapsed
    // time does not make the batch due halfway.
    DocumentBatch batch(store, {documents_per_batch, std::chrono::hours(1)});
    // Sized before the loop because the queued writes keep references to its elements: growing it
    // later could move them, and it has to live until the flush below has run.
    std::vector<std::vector<store::ChunkWrite>> contents(documents_per_batch);
    for (int d = 0; d < documents_per_batch; ++d) {
        const std::string id = document_id(i, d);
        // "commun" is in every document and "lot" plus the batch number in those of one batch, so
        // the full-text index can be counted both as a whole and per batch.
        std::string text = "lot" + std::to_string(i) + " commun";
        // Varies the words between documents: batch 1, document 2, k = 3 gives 131 + 34 + 3 = 168,
        // so "mot168".
        for (int k = 0; k < 40; ++k) text += " mot" + std::to_string((i * 131 + d * 17 + k) % 997);
        contents[d].push_back({0, text, std::vector<float>(dims, static_cast<float>(i))});
        // The id is captured by value since it dies with the loop pass; `content` is bound to the
        // element itself, as `d` will have changed when the write runs.
        batch.add_content([&batch, &content = contents[d], id](store::Db& db, std::vector<store::AuditEntryWrite>& audit) -> Status {
            auto n = db.execute(
                "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                "VALUES (?1, 'base', ?1, ?1, 'ready')",
                id);
            if (!n) return fail(n.error());
            batch.defer_content(id, content);
            audit.push_back({store::AuditAction::Index, "document", id, std::nullopt});
            return {};
        });
    }
    return batch.flush();
}

std::int64_t count(store::ContextStore& store, const std::string& sql) {
    auto n = store.with_context_db_read(
        [&](store::Db& db) { return db.query_row(sql, [](const store::Statement& r) { return r.get_int64(0); }); });
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error());
    // A failed query gives -1, which equals no real count, so the caller's comparison fails as
    // well.
    return n.value_or(-1);
}

// Each round lets a child write on from batch `committed`, kills it, reopens the folder here and
// compares the rows with what the child reported. The last batch found becomes the next round's
// start, so the rounds pile up on one store.
TEST(BatchCrash, AChildKilledMidBatchOrMidCheckpointLeavesEveryCommittedBatchWhole) {
    testing::TempDir tmp;
    // The child and each reopening share this provider: a sealed store has to be opened with the
    // key it was written with.
    auto keys = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x3c});
    {
        // Lives in its own block so that it is closed before the first child opens the same
        // folder.
        store::ContextStore first(tmp.path(), keys);
        ASSERT_TRUE(first.with_context_db([](store::Db& db) {
            return db.exec("INSERT INTO knowledge_bases (id, name, created_at) VALUES ('base', 'Base', 'x')");
        }));
    }
    // A fixed seed repeats the drawn values from run to run, though where a kill lands still
    // depends on the machine's timing.
    std::mt19937 rng(77);
    std::int64_t committed = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto child = store::testing::run_killed_child(
            tmp.path(), keys, committed, 3, std::chrono::microseconds(80000), rng,
            [](store::ContextStore& store, std::int64_t i) { return write_batch(store, i); }, checkpoint_pages);
        ASSERT_TRUE(child);
        const std::int64_t reported = *child;

        store::ContextStore store(tmp.path(), keys);
        auto integrity = store.with_context_db_read([](store::Db& db) {
            return db.query_row("PRAGMA integrity_check", [](const store::Statement& r) { return r.get_text(0); });
        });
        EXPECT_EQ(integrity.value_or("?"), "ok");
        const std::int64_t documents = count(store, "SELECT count(*) FROM documents");
        // Batches count from 1: 192 documents give 3, and "b3-63" must then be the last document
        // of the last batch. An empty store gives 0 and no such document.
        const std::int64_t last = documents / documents_per_batch;
        EXPECT_EQ(documents % documents_per_batch, 0) << "a batch is all there or not at all";
        // At least, not equal: a child can be killed after a batch is committed and before it has
        // reported it.
        EXPECT_GE(last, reported) << "a reported batch is durable";
        EXPECT_EQ(count(store, "SELECT count(*) FROM documents WHERE id = '" + document_id(last, documents_per_batch - 1) +
                                   "'"),
                  last > 0 ? 1 : 0)
            << "the batches present are the first ones";
        EXPECT_EQ(count(store, "SELECT count(*) FROM chunks"), documents);
        // A blob's length is in bytes: 768 floats of 4 bytes make 3 072, so a shortened vector
        // would not be counted.
        EXPECT_EQ(count(store, "SELECT count(*) FROM embeddings WHERE length(vector) = " + std::to_string(dims * 4)),
                  documents);
        EXPECT_EQ(count(store, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'commun'"), documents);
        EXPECT_EQ(count(store, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'lot" + std::to_string(last) + "'"),
                  last > 0 ? documents_per_batch : 0);
        committed = last;
        // The next round builds on this store, so going on would only repeat the same failure.
        if (::testing::Test::HasFailure()) break;
    }
    // Without this the test could pass on eight children killed before they wrote anything.
    EXPECT_GT(committed, 8) << "the children got some batches done";
}

}  // namespace
}  // namespace tolvaranix::indexing
