// The vectors of a knowledge base held in memory for retrieval.
//
// KbMatrix holds what scoring needs of the ready, non-duplicate embedded
// chunks of one base, and nothing else: chunk ids, document ids, the
// embedding's rowid and the byte copies of the vectors with their scales and
// error bounds (CosineBlocks, one per vector length); not the floats. A
// query scans the bytes for the rows that can make the cut and scores those
// exactly on their float vectors, read from the embeddings table by rowid in
// the caller's read transaction (VectorReader), each checked to still hold
// the chunk the matrix names. A base's rows are read in one pass: the chunk
// ids of its documents from an index alone, then the embeddings table in its
// own order (its rowid), each vector quantised as it is read; those of a
// base spread thinly among others' are looked up by chunk id instead. Equal
// scores go by embedding rowid, whatever the order rows were added to the
// matrix in, so a matrix brought up to date and one built afresh rank alike.
//
// VectorMatrixCache keeps one matrix per base across queries. Each lookup
// runs inside a store cycle and compares the base's generation (table
// kb_generations, replaced by triggers in the transaction of any change to
// the base's documents, chunks or embeddings) with the one the matrix was
// built under. On a different generation, the documents stamped since in
// kb_vector_changes are read again into the matrix: their old rows are
// removed (kept as dead slots) and their current ones appended. A full
// build happens for a new matrix, for one read through another connection
// (change numbers are only trusted within one file), when many documents
// changed, once dead rows pass a quarter of the matrix, or when a row no
// longer holds what the matrix says (forget). Changes made by another store
// object or another process are seen too. A matrix no query used for
// `idle_release` is dropped by a janitor thread (started with the first
// matrix, stopped and joined by the destructor), so an idle host gives the
// memory back.
//
// A matrix a lookup built or brought up to date is also kept beside
// context.db (MatrixImage: a sealed side file and its header in the
// database), by a write posted to the store to run once its cycles
// pause (save_images): a later process's first lookup reads that image
// instead of every vector, and brings it up to date from kb_vector_changes
// like a held matrix. A matrix found stale (forget) is never read from its
// image again: it is built from the tables and its image written afresh.
//
// Thread-safety: a KbMatrix handed out is never changed while anyone else
// holds it (one in use elsewhere is rebuilt instead of updated).
// VectorMatrixCache may be used from any thread; builds and updates run
// outside its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "context/store/cosine_blocks.hpp"
#include "context/store/matrix_image.hpp"
#include "context/store/scan_pool.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::store {

class ContextStore;
class KbMatrix;

// Reads the float values of matrix rows from the embeddings table, on the
// connection and in the transaction it was prepared in.
class VectorReader {
public:
    static Result<VectorReader> prepare(Db& db);
    // The row's values, valid until the next read; none when its rowid no
    // longer holds the matrix's chunk with a vector of the row's length.
    Result<std::optional<std::span<const float>>> read(const KbMatrix& m, std::size_t row);

private:
    explicit VectorReader(Statement stmt) : stmt_(std::move(stmt)) {}
    Statement stmt_;
    std::vector<float> values_;
};

class KbMatrix {
public:
    struct Ranked {
        std::uint32_t row = 0;
        float score = 0.0f;
    };

    // What the scan of one query leaves to be scored exactly.
    struct Scan {
        std::vector<CosineBlocks::Shortlist> groups;  // one per group; empty: of another length
    };

    // Reads the base's rows on `db`; a value that is not a BLOB in the
    // vector column fails the build with the column reader's text. Byte
    // copies go into the `spare` mappings first, when given.
    static Result<std::shared_ptr<KbMatrix>> build(Db& db, const std::string& base_id,
                                                   SparePages* spare = nullptr);

    // Reads the given documents of the base again: their rows are removed,
    // and those of the ones still ready and not duplicates appended. On
    // failure the matrix is unusable and must be dropped.
    Status update(Db& db, const std::string& base_id, std::span<const std::string> documents);

    // Hands the vector mappings over to `into`; the matrix is empty after.
    void give_pages(SparePages& into);

    // Rows, removed ones included (they never rank and hold no document).
    std::size_t size() const { return row_document_.size(); }
    std::size_t removed() const { return removed_; }
    bool live(std::size_t row) const { return row_live_[row] != 0; }
    // The live rows in the order of their embedding rowid.
    std::vector<std::uint32_t> rows_in_order() const;
    // Live rows of document d (an index into documents()).
    std::uint32_t document_rows(std::uint32_t d) const { return document_rows_[d]; }
    std::string_view chunk_id(std::size_t row) const;
    std::uint32_t document_of(std::size_t row) const { return row_document_[row]; }
    const std::string& document_id(std::size_t row) const { return documents_[row_document_[row]]; }
    // The distinct documents of the rows, indexed by document_of.
    std::span<const std::string> documents() const { return documents_; }
    // The embedding's rowid, and the length of the row's vector.
    std::int64_t key(std::size_t row) const { return row_key_[row]; }
    std::size_t dims(std::size_t row) const;

    // The ranking of one query in two steps: the scan, which reads memory
    // only and may run on any thread, and the exact scores. The rows come
    // scored by records::cosine_similarity against `query`, bit for bit, best
    // first (records::score_comes_before), equal scores in embedding rowid
    // order; at most `limit`, and only those scoring above `min_score`. With a
    // non-empty `keep_document` (one flag per document), only the rows of
    // flagged documents take part. Scans of `threads` shares run on `pool`
    // when given; the float vectors of the rows that can make the cut are
    // read through `reader`. Rows that no longer hold what the matrix says
    // are left out, the next best taking their place, and `stale`, when
    // given, is set once one is met.
    Scan scan(std::span<const float> query, std::size_t limit, std::span<const char> keep_document = {},
              unsigned threads = 1, float min_score = -std::numeric_limits<float>::infinity(),
              ScanPool* pool = nullptr) const;
    Result<std::vector<Ranked>> settle(const Scan& scan, VectorReader& reader, std::span<const float> query,
                                       std::size_t limit, std::span<const char> keep_document = {},
                                       float min_score = -std::numeric_limits<float>::infinity(),
                                       bool* stale = nullptr) const;

private:
    friend class MatrixImage;
    struct Group {
        CosineBlocks blocks;
        std::vector<std::uint32_t> rows;  // the matrix row of each candidate
        std::vector<std::int64_t> keys;   // the embedding rowid of each candidate
    };

    Status add_row(std::int64_t key, std::string_view chunk_id, std::uint32_t document,
                   std::span<const float> values, const std::string& base_id);
    std::uint32_t document_number(std::string_view id);
    void reserve_rows(std::size_t n);

    std::string ids_;                        // the chunk ids, end to end
    std::vector<std::uint32_t> id_ends_;     // where each row's id ends in ids_
    std::vector<std::uint32_t> row_document_;
    std::vector<std::string> documents_;
    std::vector<Group> groups_;              // one per vector length
    std::vector<std::uint32_t> row_group_;   // no_group for an empty vector
    std::vector<std::uint32_t> row_slot_;    // the row's place inside its group
    std::vector<std::int64_t> row_key_;      // the embedding's rowid
    std::vector<char> row_live_;
    std::vector<std::uint32_t> document_rows_;  // live rows of each document
    std::unordered_map<std::string, std::uint32_t> document_index_;
    std::vector<float> scratch_;
    std::size_t ungrouped_ = 0;              // live rows of no group
    std::size_t removed_ = 0;
};

struct VectorCacheTimings {
    // A base's matrix is dropped once no query has used it for this long.
    std::chrono::milliseconds idle_release{std::chrono::minutes(5)};
    // Whether matrices are read from and kept in context.db for later lookups.
    bool keep_images = true;
    // About how many bytes of an image one write cycle stores: a large one
    // is written over several cycles, so that none holds the others back long.
    std::size_t image_cycle_bytes = std::size_t{32} << 20;
};

class VectorMatrixCache {
public:
    // `threads` share the scoring of one query (0: up to 4, fewer on a small machine).
    explicit VectorMatrixCache(VectorCacheTimings timings = {}, unsigned threads = 0);
    ~VectorMatrixCache();
    VectorMatrixCache(const VectorMatrixCache&) = delete;
    VectorMatrixCache& operator=(const VectorMatrixCache&) = delete;

    // The one the retrieval functions use unless given another.
    static VectorMatrixCache& shared();

    // The base's matrix for what `db` holds now, built when missing or stale.
    // Call it inside a store cycle, within one read transaction together
    // with whatever reads the rows it names.
    Result<std::shared_ptr<const KbMatrix>> matrix(Db& db, const std::string& base_id);

    unsigned scoring_threads() const { return threads_; }
    // The threads, scoring_threads() less the caller's, that share a query's scans.
    ScanPool& scan_pool() const { return *pool_; }
    // Posts to `store`, for when its cycles pause, the saving of every
    // matrix a lookup through it left newer than its image.
    void save_images(ContextStore& store);
    // Saves the base's matrix as its image, when it was read on `db` and
    // is newer than the image; run inside a write cycle. False when the
    // image needs another cycle (the same call again) to be whole.
    Result<bool> save_image(Db& db, const std::string& base_id);

    // Drops the base's matrix if it is still `stale` and the base, as `db`
    // reads it, has not changed since the matrix was made current, so the
    // next lookup builds it afresh rather than trusting it or its image. A
    // matrix the base moved on from is left to the next lookup, which brings
    // it up to date.
    void forget(Db& db, const std::string& base_id, const KbMatrix* stale);

private:
    struct Entry {
        std::optional<std::int64_t> generation;
        std::int64_t changes = 0;     // the base's change number it is current with
        std::uint64_t connection = 0;  // Db::serial of the connection it was read on
        std::shared_ptr<KbMatrix> matrix;  // handed out as const only
        std::chrono::steady_clock::time_point last_used;
        std::optional<MatrixStamp> image;  // what the base's kept image is current with
        bool fresh = true;                 // built in full: its image is written whole
    };
    // Lets a posted save find the cache, or know it is gone.
    struct Life {
        std::mutex mutex;  // guards: cache
        VectorMatrixCache* cache = nullptr;
    };

    void janitor_loop();
    static void post_save(ContextStore& store, std::shared_ptr<Life> life, std::string base_id);

    const VectorCacheTimings timings_;
    const unsigned threads_;
    mutable std::mutex mutex_;  // guards: entries_, the sets of bases, stop_, janitor_ (its start)
    std::condition_variable wake_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::set<std::string, std::less<>> unsaved_;     // bases whose image is behind their matrix
    std::set<std::string, std::less<>> posted_;      // of those, saves posted and not yet run
    std::set<std::string, std::less<>> distrusted_;  // bases whose image must not be read
    std::map<std::string, MatrixImageSave, std::less<>> saving_;  // images part-way written
    std::shared_ptr<Life> life_;
    bool stop_ = false;
    std::thread janitor_;
    // Declared last: its threads end before the matrices are let go, so
    // that unmapping them interrupts no other core of this process.
    const std::unique_ptr<ScanPool> pool_;
};

}  // namespace tolvaranix::store
