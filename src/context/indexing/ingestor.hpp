// Ingestion and indexing of documents: a file of a linked source becomes a
// document of its base (or a duplicate of one that holds the same bytes), a
// stored document is read again after its file changed, and any document's
// bytes become chunks with one embedding vector each.
//
// An Ingestor works out everything first (file checks, hash, duplicate
// lookup, text or image description, chunks, every vector) and only then
// queues the document's writes on its DocumentBatch, which commits them
// later, all together, in one cycle with other documents. What a document
// had indexed before is replaced in the same savepoint that writes its new
// content, so a failure part-way (an embedding refused at the fourth chunk)
// leaves the document "error" with its earlier content, never half of the
// new one, and a document never ends with two sets of chunks. A document
// whose work runs past the batch's max_delay is marked "indexing" at once.
//
// When the services' `stopped` answers true before a call to the model
// server, the document's indexing ends there with kIndexingStopped (of kind
// cancelled): nothing of its new content is queued, a row it had marked
// "indexing" is set back (a new one removed), and what it indexed before
// stays whole with its earlier stamp, so the next sync takes it up again.
//
// Each call answers the outcome it reached; `done` then hears whether its
// writes landed (a store failure there is the call's real outcome). The
// free functions are the one-document forms: they write before returning.
//
// Not thread-safe: an Ingestor belongs to one sync or one call. Several
// Ingestors may run at once; they meet only in the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/result.hpp"
#include "context/indexing/document_batch.hpp"
#include "context/indexing/index_services.hpp"
#include "context/ingest/text_extraction.hpp"
#include "context/store/context_store.hpp"
#include "lib/settings_parts.hpp"

namespace tolvaranix::indexing {

inline constexpr const char* kSourceMissing = "Fichier source introuvable";
inline constexpr const char* kNoText = "Aucun texte extractible dans ce fichier";
inline constexpr const char* kIndexingStopped = "Indexation arrêtée";

// A file's modification time (whole seconds) and size, as a sync saw them.
struct FileStamp {
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
};

class Ingestor {
public:
    Ingestor(store::ContextStore& store, const IndexServices& services, DocumentBatch& batch);

    // A file found under a link: the document id, or why it was not taken.
    // A failure of the file itself (fails_for_the_input) records the file's
    // stamp on its row; any other failure records none, so the next sync
    // takes the file up again, and what the row indexed before stays. A
    // content write the store refuses leaves its row "error" with its text.
    // A stamp within a second of the read is stored without its time (the
    // next sync compares the file's hash).
    Result<std::string> ingest_file(std::string_view knowledge_base_id, const std::filesystem::path& path,
                                    std::string_view link_id, std::string_view relative_path,
                                    const lib::ContextLimitsSettings& limits, DocumentBatch::Done done = {});

    // The stored document's file, read again. `stamp`, when given, is stored
    // with the new content; a duplicate is read again only then (its own file
    // changed), and becomes a document of its own or a duplicate of whichever
    // document holds its new bytes. With a stamp, a ready row whose bytes are
    // those it indexed gets only the stamp, and the answer is false (nothing
    // indexed anew); true otherwise. A failed indexing stores no stamp: the
    // row keeps what it held, with the stamp of that. A file past the
    // settings' size limit is refused with the ingestion's "Fichier trop
    // volumineux …" text, unread. A content write the store refuses leaves
    // the row "error" with its text.
    Result<bool> reingest_document(std::string_view document_id, std::optional<FileStamp> stamp = {},
                             DocumentBatch::Done done = {});

    // The bytes of an existing document row (an upload), indexed anew. A
    // content write the store refuses leaves the row "error" with its text.
    Result<std::string> index_document(std::string_view document_id, std::string_view file_name,
                                       std::string_view content, DocumentBatch::Done done = {});

    // For a sync of one link's files: the paths the link held rows for when
    // the sync began. With the content hashes of the base's documents, read
    // here in one cycle, they spare ingest_file its read cycle for a file
    // that is new to the link and whose bytes no document of the base holds;
    // any other file is looked up as before. Fails only when the store does,
    // and then every file is looked up.
    Status expect_link_files(std::string_view knowledge_base_id, std::string_view link_id,
                             std::unordered_set<std::string> paths_with_rows);

    // Set once a call to the model server failed with an error of kind
    // timed_out: the server stopped answering. The text is the time-out's.
    const std::optional<std::string>& server_timeout() const { return server_timeout_; }

    struct Built;
    struct RowFacts;

private:
    Result<Built> build(const std::string& file_name, std::string_view bytes, const RowFacts& facts,
                        const DocumentBatch::Write& mark, const DocumentBatch::Write& unmark);
    std::optional<std::string> pending_canonical(const std::string& kb, const std::string& hash,
                                                 const std::optional<std::string>& exclude);
    void note_pending(const std::string& kb, const std::string& hash, const std::string& id);
    void forget_flushed();
    void load_settings_once();
    Status accept_vector(const RowFacts& facts, const std::vector<float>& vector);

    store::ContextStore& store_;
    const IndexServices& services_;
    DocumentBatch& batch_;
    std::optional<std::size_t> chunk_tokens_;
    std::uint32_t max_file_mb_ = 10;
    ingest::ExtractOptions extract_;
    std::optional<std::string> server_timeout_;
    // The length of each base's vectors, read once (or set by the first
    // vector of a base that holds none): a vector of another length is the
    // answer of another model, which no search of the base would find.
    std::map<std::string, std::size_t> vector_lengths_;
    // Canonical documents queued since the last flush, so that duplicates
    // see them before the store does.
    std::size_t seen_flushes_ = 0;
    std::map<std::pair<std::string, std::string>, std::string> pending_canonicals_;
    // Documents per base as this Ingestor expects them: counted once, then
    // its own new rows added. Spares the model server work past the limit.
    std::map<std::string, std::uint32_t> expected_rows_;
    // What expect_link_files read: a hash here (or a path) only means a look-up
    // is needed, so the sets may hold more than the store, never less of what
    // this sync must see: the hashes of the documents it queues are added.
    struct LinkFiles {
        std::string knowledge_base_id;
        std::string link_id;
        std::unordered_set<std::string> paths_with_rows;
        std::unordered_set<std::string> hashes;
    };
    std::optional<LinkFiles> link_files_;

public:
    // The exact count behind the limit at commit: once per base and flush.
    struct RowCounter;

private:
    std::shared_ptr<RowCounter> rows_;
};

Status reingest_document(store::ContextStore& store, const IndexServices& services, std::string_view document_id);
Result<std::string> index_document(store::ContextStore& store, const IndexServices& services,
                                   std::string_view document_id, std::string_view file_name,
                                   std::string_view content);

}  // namespace tolvaranix::indexing
