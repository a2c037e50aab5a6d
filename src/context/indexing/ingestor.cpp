#include "context/indexing/ingestor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include "base/errno_text.hpp"
#include "base/nlohmann_json.hpp"

#include "base/unicode.hpp"
#include "lib/data_dir.hpp"
#include "base/uuid.hpp"
#include "context/codebase_index/code_symbols.hpp"
#include "context/ingest/chunking.hpp"
#include "context/ingest/file_kinds.hpp"
#include "context/store/chunks.hpp"
#include "context/store/dedup.hpp"
#include "context/store/documents.hpp"
#include "context/store/linked_documents.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::indexing {
namespace fs = std::filesystem;

using store::AuditAction;
using store::AuditEntryWrite;
using store::Db;
using store::detail::exec_bound;

// The document row as indexing names it in the audit log: null when unread.
struct Ingestor::RowFacts {
    std::optional<std::string> knowledge_base_id;
    std::optional<std::string> source_type;
};

// Indexing's outcome before anything is stored: the chunks with their
// vectors and the "index" entry, or the failure (its kind kept) and its entry
// (none for an image whose description could not be embedded).
struct Ingestor::Built {
    std::vector<store::ChunkWrite> chunks;
    nlohmann::json audit;
    bool failed = false;
    Error error;
    std::optional<nlohmann::json> error_audit;
};

// The base's documents inside the flush running now: counted once per base
// and flush, then each admitted new row added.
struct Ingestor::RowCounter {
    explicit RowCounter(DocumentBatch& b) : batch(b) {}

    Status admit(Db& db, const std::string& kb, const lib::ContextLimitsSettings& limits) {
        if (pass != batch.passes()) {
            pass = batch.passes();
            per_base.clear();
        }
        auto it = per_base.find(kb);
        if (it == per_base.end()) {
            auto n = store::count_base_documents(db, kb);
            if (!n) return fail(n.error());
            it = per_base.emplace(kb, *n).first;
        }
        if (it->second >= limits.max_docs_per_base)
            return fail(store::document_limit_reached(limits));
        ++it->second;
        return {};
    }

    // Upserts the linked row, counting it against the limit when it is new.
    Result<std::string> upsert(Db& db, const store::LinkedFile& file, const lib::ContextLimitsSettings& limits,
                               const std::string& id) {
        if (!store::find_link_document(db, file.link_id, file.relative_path)) {
            if (auto s = admit(db, file.knowledge_base_id, limits); !s) return fail(s.error());
        }
        return store::upsert_linked_document(db, file, limits, id, store::LimitCheck::done_by_caller);
    }

    DocumentBatch& batch;
    std::size_t pass = static_cast<std::size_t>(-1);
    std::map<std::string, std::uint32_t> per_base;
};

namespace {

constexpr std::size_t kDefaultChunkTokens = 400;
constexpr std::size_t kMinChunkTokens = 50;
constexpr std::uint64_t kMiB = 1024 * 1024;

nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

Error too_large_text(std::uint32_t max_file_mb, const fs::path& path) {
    return {ErrorKind::too_large, fmt::format("Fichier trop volumineux (max {} Mo) : {}", max_file_mb, path.string())};
}

// The file's bytes, refused once they pass the size limit: a file that grew
// after its size was read is never read whole.
Result<std::string> read_file_capped(const fs::path& path, std::uint32_t max_file_mb) {
    const std::uint64_t cap = std::uint64_t{max_file_mb} * kMiB;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(base::errno_text());
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(base::errno_text(e));
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > cap - out.size()) {
            ::close(fd);
            return fail(too_large_text(max_file_mb, path));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool is_regular_file(const fs::path& path, struct stat* st) {
    return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// The name indexing judges the file by: its last component (U+FFFD where it
// is not UTF-8, so its extension still counts), or "document".
std::string indexing_file_name(const fs::path& path) {
    const std::string last = path.filename().native();
    if (last.empty()) return "document";
    return lib::path_text(fs::path(last));
}

AuditEntryWrite document_entry(AuditAction action, std::string_view id, nlohmann::json details) {
    return AuditEntryWrite{action, "document", std::string(id), std::move(details)};
}

// The document's symbols when it is source code in UTF-8; none otherwise.
std::optional<std::vector<store::CodeSymbolWrite>> symbols_of(const fs::path& path, std::string_view link_id,
                                                              std::string_view relative_path, std::string_view bytes) {
    if (!ingest::is_code_file(path.native()) || !base::is_valid_utf8(bytes)) return std::nullopt;
    std::vector<store::CodeSymbolWrite> rows;
    for (codebase_index::CodeSymbol& s : codebase_index::find_code_symbols(bytes)) {
        rows.push_back({std::string(link_id), std::string(relative_path), std::move(s.name), std::move(s.kind),
                        s.line_number, std::move(s.signature)});
    }
    return rows;
}

// A stamp is whole seconds: a same-size edit made later in the second the
// file was read in would look unchanged for good. Such a stamp (a second of
// margin: file times come from a coarser clock) is stored without its time,
// so the next sync reads the file again and compares its bytes' hash.
bool stamp_may_still_change(std::int64_t mtime) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return mtime + 1 >= now;
}

Status forget_stamp_time(Db& db, const std::string& id) {
    return exec_bound(db, "UPDATE documents SET source_mtime = NULL WHERE id = ?1", id);
}

// A document whose file changed and could not be indexed keeps what it held,
// but its duplicates hold the old bytes in files of their own: they take
// their own copy of that content, and no longer answer it under its name.
Status release_if_changed(Db& db, const std::string& id, const std::string& hash) {
    auto stored = db.query_row(
        "SELECT content_hash FROM documents WHERE id = ?1",
        [](const store::Statement& r) { return r.get_optional_text(0); }, id);
    if (!stored) return fail(stored.error());
    if (*stored == hash) return {};
    return store::release_duplicates(db, id);
}

Status set_status(Db& db, std::string_view id, std::string_view status, const std::optional<std::string>& message) {
    return store::detail::exec_bound(db, "UPDATE documents SET status = ?1, error_message = ?2 WHERE id = ?3", status,
                                     message, id);
}

// The document's chunks and vectors (deferred to the batch, which inserts
// many documents' rows per statement) and its symbols, on the flush's statements.
Status insert_content(DocumentBatch& batch, const std::string& id, const std::vector<store::ChunkWrite>& chunks,
                      const std::optional<std::vector<store::CodeSymbolWrite>>& symbols) {
    batch.defer_content(id, chunks);
    return symbols ? batch.insert_symbols(id, *symbols) : Status{};
}

// A file the link has no row for: its ready row and content straight in.
// There is nothing of an earlier content to clear.
Status insert_new_linked(DocumentBatch& batch, Db& db, const store::LinkedFile& file, const std::string& id,
                         const std::string& hash, const std::vector<store::ChunkWrite>& chunks,
                         const std::optional<std::vector<store::CodeSymbolWrite>>& symbols) {
    if (auto s = exec_bound(db,
                            "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, "
                            "link_id, relative_path, source_mtime, source_size, content_hash) "
                            "VALUES (?1, ?2, ?3, ?4, 'ready', 'linked', ?5, ?6, ?7, ?8, ?9)",
                            id, file.knowledge_base_id, store::linked_file_name(file.file_path, file.relative_path),
                            store::detail::path_to_text(file.file_path), file.link_id, file.relative_path,
                            file.mtime, file.size, hash);
        !s)
        return s;
    return insert_content(batch, id, chunks, symbols);
}

// The integer of a one-row query on the flush's statement.
template <class... A>
Result<std::int64_t> query_prepared(DocumentBatch& batch, std::string_view sql, const A&... args) {
    auto stmt = batch.statement(sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = (*stmt)->bind_all(args...); !s) return fail(s.error());
    auto row = (*stmt)->step();
    if (!row) {
        (*stmt)->reset();
        return fail(row.error());
    }
    Result<std::int64_t> v = *row ? (*stmt)->get_int64(0) : Result<std::int64_t>(0);
    (*stmt)->reset();
    return v;
}

// Replaces the document's content with `chunks` and makes it ready (with
// `hash` when given), on the flush's statements. Its duplicates are released:
// they named the content that goes. A duplicate has no content of its own to
// replace.
Status replace_content(DocumentBatch& batch, Db& db, const std::string& id,
                       const std::vector<store::ChunkWrite>& chunks,
                       const std::optional<std::vector<store::CodeSymbolWrite>>& symbols,
                       const std::optional<std::string>& hash) {
    auto duplicate = query_prepared(batch, "SELECT canonical_document_id IS NOT NULL FROM documents WHERE id = ?1", id);
    if (!duplicate) return fail(duplicate.error());
    if (*duplicate != 0) return fail("Document en double : son contenu est celui de l'original");
    auto carries = query_prepared(batch, "SELECT EXISTS (SELECT 1 FROM documents WHERE canonical_document_id = ?1)", id);
    if (!carries) return fail(carries.error());
    if (*carries != 0) {
        if (auto s = store::release_duplicates(db, id); !s) return s;
    }
    batch.drop_deferred(id);
    for (std::string_view sql : {
             "DELETE FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = ?1)",
             "DELETE FROM code_symbols WHERE document_id = ?1",
             "DELETE FROM chunks WHERE document_id = ?1",
         }) {
        if (auto s = exec_bound(db, sql, id); !s) return s;
    }
    if (auto s = insert_content(batch, id, chunks, symbols); !s) return s;
    if (hash) {
        if (auto s = store::set_document_content_hash(db, id, *hash); !s) return s;
    }
    return exec_bound(db, "UPDATE documents SET status = 'ready', error_message = NULL WHERE id = ?1", id);
}

// The row the link holds at this path, on the flush's statement.
Result<std::optional<std::string>> link_row(DocumentBatch& batch, const store::LinkedFile& file) {
    auto stmt = batch.statement("SELECT id FROM documents WHERE link_id = ?1 AND relative_path = ?2");
    if (!stmt) return fail(stmt.error());
    if (auto s = (*stmt)->bind_all(file.link_id, file.relative_path); !s) return fail(s.error());
    auto row = (*stmt)->step();
    std::optional<std::string> id;
    if (row && *row) {
        auto text = (*stmt)->get_text(0);
        if (!text) row = fail(text.error());
        else id = std::move(*text);
    }
    (*stmt)->reset();
    if (!row) return fail(row.error());
    return id;
}

// The link's existing row at this path takes the file's new place and stamp
// and no longer names a canonical; its content is then replaced, which sets
// its status, error and hash.
Status refresh_linked(DocumentBatch& batch, Db& db, const store::LinkedFile& file, const std::string& id,
                      const std::string& hash, const std::vector<store::ChunkWrite>& chunks,
                      const std::optional<std::vector<store::CodeSymbolWrite>>& symbols) {
    if (auto s = exec_bound(db,
                            "UPDATE documents SET filepath = ?1, filename = ?2, source_mtime = ?3, source_size = ?4, "
                            "canonical_document_id = NULL WHERE id = ?5",
                            store::detail::path_to_text(file.file_path),
                            store::linked_file_name(file.file_path, file.relative_path), file.mtime, file.size, id);
        !s)
        return s;
    return replace_content(batch, db, id, chunks, symbols, hash);
}

// An existing row records why its indexing failed (and its entry, if any).
DocumentBatch::Write failed_on_row(const std::string& id, std::string message, std::optional<nlohmann::json> audit) {
    return [id, message = std::move(message), audit = std::move(audit)](Db& db,
                                                                         std::vector<AuditEntryWrite>& entries) -> Status {
        if (auto s = set_status(db, id, "error", message); !s) return s;
        if (audit) entries.push_back(document_entry(AuditAction::IndexError, id, *audit));
        return {};
    };
}

// Hears how a content write ended: one the store refused (a duplicate, a
// write error) leaves the row "error" with the refusal's text, as a failed
// indexing does, instead of the "indexing" it may show. Its rows went with
// its savepoint; what the row held before stays.
DocumentBatch::Done record_failed_write(DocumentBatch& batch, std::string id, DocumentBatch::Done done) {
    return [&batch, id = std::move(id), done = std::move(done)](const Status& s) {
        if (done) done(s);
        if (!s) batch.add(failed_on_row(id, s.error(), std::nullopt));
    };
}

// A row shown "indexing" while its document is worked out (`mark`), and set
// back as it was when the work stops before its end (`unmark`).
struct IndexingMark {
    DocumentBatch::Write mark;
    DocumentBatch::Write unmark;
};

// An existing row: its content stays until the new one replaces it, so a
// stop only puts back the status and error it showed.
IndexingMark mark_existing_row(const std::string& id) {
    using Shown = std::pair<std::string, std::optional<std::string>>;
    auto shown = std::make_shared<std::optional<Shown>>();
    DocumentBatch::Write mark = [id, shown](Db& db, std::vector<AuditEntryWrite>&) -> Status {
        auto was = db.query_row(
            "SELECT status, error_message FROM documents WHERE id = ?1",
            [](const store::Statement& r) -> Result<Shown> {
                auto status = r.get_text(0);
                if (!status) return fail(status.error());
                auto message = r.get_optional_text(1);
                if (!message) return fail(message.error());
                return Shown{std::move(*status), std::move(*message)};
            },
            id);
        if (!was) return fail(was.error());
        *shown = std::move(*was);
        return set_status(db, id, "indexing", std::nullopt);
    };
    DocumentBatch::Write unmark = [id, shown](Db& db, std::vector<AuditEntryWrite>&) -> Status {
        if (!*shown) return {};
        return exec_bound(db,
                          "UPDATE documents SET status = ?1, error_message = ?2 WHERE id = ?3 AND status = 'indexing'",
                          (*shown)->first, (*shown)->second, id);
    };
    return {std::move(mark), std::move(unmark)};
}

}  // namespace

Ingestor::Ingestor(store::ContextStore& store, const IndexServices& services, DocumentBatch& batch)
    : store_(store),
      services_(services),
      batch_(batch),
      extract_(services.reading),
      seen_flushes_(batch.flushes()),
      rows_(std::make_shared<RowCounter>(batch)) {}

void Ingestor::forget_flushed() {
    if (batch_.flushes() == seen_flushes_) return;
    // Committed (or refused): the store itself answers from now on.
    seen_flushes_ = batch_.flushes();
    pending_canonicals_.clear();
}

std::optional<std::string> Ingestor::pending_canonical(const std::string& kb, const std::string& hash,
                                                       const std::optional<std::string>& exclude) {
    forget_flushed();
    auto it = pending_canonicals_.find({kb, hash});
    if (it == pending_canonicals_.end() || (exclude && it->second == *exclude)) return std::nullopt;
    return it->second;
}

void Ingestor::note_pending(const std::string& kb, const std::string& hash, const std::string& id) {
    forget_flushed();
    pending_canonicals_.emplace(std::pair{kb, hash}, id);
    if (link_files_ && link_files_->knowledge_base_id == kb) link_files_->hashes.insert(hash);
}

Status Ingestor::expect_link_files(std::string_view knowledge_base_id, std::string_view link_id,
                                   std::unordered_set<std::string> paths_with_rows) {
    link_files_.reset();
    LinkFiles known{std::string(knowledge_base_id), std::string(link_id), std::move(paths_with_rows), {}};
    auto count = store_.with_context_db_read([&](Db& db) -> Result<std::uint32_t> {
        // Every hash that can name a canonical, whatever the row's status: one
        // more only costs a look-up.
        auto stmt = db.prepare(
            "SELECT content_hash FROM documents WHERE knowledge_base_id = ?1 AND content_hash IS NOT NULL AND "
            "canonical_document_id IS NULL");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(knowledge_base_id); !s) return fail(s.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto text = stmt->get_text_view(0);
            if (!text) return fail(text.error());
            known.hashes.emplace(*text);
        }
        return store::count_base_documents(db, known.knowledge_base_id);
    });
    if (!count) return fail(count.error());
    expected_rows_[known.knowledge_base_id] = *count;
    link_files_ = std::move(known);
    return {};
}

void Ingestor::load_settings_once() {
    if (chunk_tokens_) return;
    // Read once per Ingestor: a sync does not parse settings.json per file.
    auto settings = services_.load_settings ? services_.load_settings() : Result<lib::HostSettings>(fail(""));
    chunk_tokens_ =
        settings ? std::max<std::size_t>(settings->rag_chunk_tokens, kMinChunkTokens) : kDefaultChunkTokens;
    if (settings) {
        max_file_mb_ = settings->context_limits.max_file_mb;
        extract_.max_unpacked_bytes = std::uint64_t{max_file_mb_} * kMiB;
        // A document's text, from the document reader too, has the same bound.
        extract_.text_layer.max_text = static_cast<std::size_t>(extract_.max_unpacked_bytes);
    }
}

Status Ingestor::accept_vector(const RowFacts& facts, const std::vector<float>& vector) {
    if (vector.empty()) return fail("Échec embedding : le serveur de modèles a répondu un vecteur vide.");
    const std::string kb = facts.knowledge_base_id.value_or("");
    auto known = vector_lengths_.find(kb);
    if (known == vector_lengths_.end()) {
        // 0 for a base that holds no vector yet.
        auto stored = store_.with_context_db_read([&](Db& db) -> Result<std::int64_t> {
            return db.query_row(
                "SELECT COALESCE((SELECT length(e.vector) FROM embeddings e JOIN chunks c ON c.id = e.chunk_id "
                "JOIN documents d ON d.id = c.document_id "
                "WHERE d.knowledge_base_id = ?1 AND d.status = 'ready' AND length(e.vector) > 0 LIMIT 1), 0)",
                [](const store::Statement& r) { return r.get_int64(0); }, kb);
        });
        if (!stored) return fail(stored.error());
        const std::size_t length = *stored > 0 ? static_cast<std::size_t>(*stored) / sizeof(float) : vector.size();
        known = vector_lengths_.emplace(kb, length).first;
    }
    if (vector.size() != known->second)
        return fail(fmt::format("Échec embedding : vecteur de {} valeurs, la base en attend {} (modèle {}).",
                                vector.size(), known->second, kEmbeddingModel));
    return {};
}

Result<Ingestor::Built> Ingestor::build(const std::string& file_name, std::string_view bytes, const RowFacts& facts,
                                        const DocumentBatch::Write& mark, const DocumentBatch::Write& unmark) {
    load_settings_once();
    const auto started = batch_.now();
    bool marked = !mark;
    bool mark_queued = false;
    // Before each call to the model server: a stop leaves the document as it
    // was, none of its new content queued, its mark (if any) taken back.
    auto stop_here = [&]() -> std::optional<Error> {
        if (!services_.stopped || !services_.stopped()) return std::nullopt;
        if (mark_queued && unmark) batch_.add(unmark);
        return Error(ErrorKind::cancelled, kIndexingStopped);
    };
    // Between embeddings: a long document shows "indexing" without waiting
    // for its end, and documents finished before it are not held back.
    auto tick = [&] {
        if (!marked && batch_.now() - started >= batch_.limits().max_delay) {
            marked = true;
            mark_queued = true;
            batch_.add(mark);
            (void)batch_.flush();
        } else {
            (void)batch_.flush_if_due();
        }
    };
    Built out;
    auto failed = [&](Error message, std::optional<nlohmann::json> details) {
        // A model server that stopped answering: no later file of a sync would escape it.
        if (message.is(ErrorKind::timed_out) && !server_timeout_) server_timeout_ = message.text();
        out.failed = true;
        if (details) (*details)["error"] = message.text();
        out.error = std::move(message);
        out.error_audit = std::move(details);
        return out;
    };
    const nlohmann::json base_details = {{"filename", file_name},
                                         {"knowledgeBaseId", optional_text(facts.knowledge_base_id)}};

    if (ingest::is_image_file(file_name)) {
        if (auto stop = stop_here()) return fail(std::move(*stop));
        tick();
        nlohmann::json image_details = base_details;
        image_details["mediaType"] = "image";
        auto described = services_.describe_image(bytes);
        if (!described) return failed(described.error(), image_details);
        std::string text = fmt::format("[Image: {}]\n{}", file_name, described->text);
        if (auto stop = stop_here()) return fail(std::move(*stop));
        tick();
        auto vector = services_.embed(text);
        // No entry for this one: the description worked, the server refused its vector.
        if (!vector) return failed(vector.error(), std::nullopt);
        if (auto accepted = accept_vector(facts, *vector); !accepted) return failed(accepted.error(), std::nullopt);
        out.chunks.push_back({0, std::move(text), std::move(*vector)});
        out.audit = image_details;
        out.audit["chunkCount"] = 1;
        out.audit["visionModel"] = described->model;
        return out;
    }

    auto text = ingest::extract_text(file_name, bytes, extract_);
    if (!text) return failed(text.error(), base_details);
    std::vector<std::string> pieces = ingest::chunk_text(*text, *chunk_tokens_);
    if (pieces.empty()) return failed(Error(ErrorKind::cannot_index, kNoText), base_details);
    out.chunks.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (auto stop = stop_here()) return fail(std::move(*stop));
        tick();
        auto vector = services_.embed(pieces[i]);
        if (!vector) return failed(vector.error(), base_details);
        if (auto accepted = accept_vector(facts, *vector); !accepted) return failed(accepted.error(), base_details);
        out.chunks.push_back({static_cast<std::uint32_t>(i), std::move(pieces[i]), std::move(*vector)});
    }
    out.audit = base_details;
    out.audit["chunkCount"] = out.chunks.size();
    out.audit["sourceType"] = optional_text(facts.source_type);
    return out;
}

Result<std::string> Ingestor::ingest_file(std::string_view knowledge_base_id, const fs::path& path,
                                          std::string_view link_id, std::string_view relative_path,
                                          const lib::ContextLimitsSettings& limits, DocumentBatch::Done done) {
    struct stat st {};
    if (!is_regular_file(path, &st)) return fail(fmt::format("Fichier introuvable : {}", path.string()));
    if (static_cast<std::uint64_t>(st.st_size) > std::uint64_t{limits.max_file_mb} * kMiB)
        return fail(too_large_text(limits.max_file_mb, path));
    auto bytes = read_file_capped(path, limits.max_file_mb);
    if (!bytes) return fail(bytes.error());
    std::string hash = store::compute_content_hash(*bytes);
    const std::string file_name = indexing_file_name(path);
    // The stamp of before the read, with the size: a change made while the
    // file was read shows at the next sync.
    if (st.st_mtim.tv_sec < 0) return fail("Date de modification antérieure à 1970");
    const bool unsettled = stamp_may_still_change(st.st_mtim.tv_sec);

    const std::string kb(knowledge_base_id);
    store::LinkedFile file{kb, std::string(link_id), path, std::string(relative_path),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_size)};
    struct Lookup {
        std::optional<std::string> canonical;
        std::optional<std::string> existing;
        std::optional<std::uint32_t> documents;
    };
    const bool counted = expected_rows_.contains(kb);
    const bool known_new = counted && link_files_ && link_files_->knowledge_base_id == kb &&
                           link_files_->link_id == link_id && !link_files_->paths_with_rows.contains(file.relative_path) &&
                           !link_files_->hashes.contains(hash);
    auto lookup = known_new ? Result<Lookup>(Lookup{}) : store_.with_context_db_read([&](Db& db) -> Result<Lookup> {
        Lookup l;
        l.canonical = store::find_canonical_document(db, kb, hash, std::nullopt);
        l.existing = store::find_link_document(db, file.link_id, file.relative_path);
        if (!counted) {
            auto n = store::count_base_documents(db, kb);
            if (!n) return fail(n.error());
            l.documents = *n;
        }
        return l;
    });
    if (!lookup) return fail(lookup.error());
    if (lookup->documents) expected_rows_[kb] = *lookup->documents;
    if (auto pending = pending_canonical(kb, hash, std::nullopt)) lookup->canonical = pending;

    // The store refuses a new row at the limit (at commit, exactly); refusing
    // it here already spares the model server the work.
    const bool is_new = !lookup->existing;
    if (is_new && expected_rows_[kb] >= limits.max_docs_per_base)
        return fail(store::document_limit_reached(limits));
    const std::string id = lookup->existing.value_or(base::new_uuid_v4());
    if (is_new) ++expected_rows_[kb];

    if (lookup->canonical) {
        batch_.add(
            [rows = rows_, file, hash, canonical = *lookup->canonical, limits, id, unsettled](
                Db& db, std::vector<AuditEntryWrite>&) -> Status {
                // The canonical may have been queued in this very batch; it must have landed.
                auto ready = db.query_row(
                    "SELECT COUNT(*) FROM documents WHERE id = ?1 AND status = 'ready' AND canonical_document_id "
                    "IS NULL",
                    [](const store::Statement& r) { return r.get_int64(0); }, canonical);
                if (!ready) return fail(ready.error());
                if (*ready == 0) return fail("Document original introuvable");
                if (!store::find_link_document(db, file.link_id, file.relative_path)) {
                    if (auto s = rows->admit(db, file.knowledge_base_id, limits); !s) return s;
                }
                auto stored = store::upsert_linked_duplicate_document(db, file, hash, canonical, limits, id);
                if (!stored) return fail(stored.error());
                return unsettled ? forget_stamp_time(db, *stored) : Status{};
            },
            std::move(done));
        return id;
    }

    // Marks a long document "indexing": a new row gets no stamp yet, so a
    // sync cut short indexes it again. A stop removes the new row, which
    // holds nothing yet.
    IndexingMark marks = is_new ? IndexingMark{} : mark_existing_row(id);
    if (is_new) {
        marks.mark = [rows = rows_, file, limits, id](Db& db, std::vector<AuditEntryWrite>&) -> Status {
            auto stored = rows->upsert(db, file, limits, id);
            if (!stored) return fail(stored.error());
            return store::detail::exec_bound(
                db, "UPDATE documents SET source_mtime = NULL, source_size = NULL WHERE id = ?1", id);
        };
        marks.unmark = [id](Db& db, std::vector<AuditEntryWrite>&) -> Status {
            return exec_bound(db,
                              "DELETE FROM documents WHERE id = ?1 AND status = 'indexing' AND NOT EXISTS "
                              "(SELECT 1 FROM chunks WHERE document_id = ?1)",
                              id);
        };
    }
    auto built = build(file_name, *bytes, RowFacts{kb, "linked"}, marks.mark, marks.unmark);
    if (!built) return fail(built.error());
    if (built->failed) {
        // The row records the failure. Only a failure of the file itself
        // records its stamp (it is tried again once the file changes); any
        // other keeps none, so the next sync tries it again. What the row
        // indexed before stays until its new text is indexed.
        Error message = built->error;
        const bool for_the_file = fails_for_the_input(message.kind());
        batch_.add(
            [rows = rows_, file, limits, id, hash, for_the_file, unsettled,
             record = failed_on_row(id, message, std::move(built->error_audit))](
                Db& db, std::vector<AuditEntryWrite>& entries) -> Status {
                Status s;
                if (!store::find_link_document(db, file.link_id, file.relative_path)) {
                    auto stored = rows->upsert(db, file, limits, id);
                    if (!stored) return fail(stored.error());
                    if (!for_the_file)
                        s = exec_bound(db,
                                       "UPDATE documents SET source_mtime = NULL, source_size = NULL WHERE id = ?1",
                                       id);
                    else if (unsettled)
                        s = forget_stamp_time(db, id);
                } else if (for_the_file) {
                    s = exec_bound(db,
                                   "UPDATE documents SET filepath = ?1, source_mtime = ?2, source_size = ?3, "
                                   "canonical_document_id = NULL WHERE id = ?4",
                                   store::detail::path_to_text(file.file_path), file.mtime, file.size, id);
                    if (s && unsettled) s = forget_stamp_time(db, id);
                } else {
                    s = exec_bound(db, "UPDATE documents SET filepath = ?1 WHERE id = ?2",
                                   store::detail::path_to_text(file.file_path), id);
                    if (s) s = release_if_changed(db, id, hash);
                }
                if (!s) return s;
                return record(db, entries);
            },
            std::move(done));
        return fail(std::move(message));
    }
    note_pending(kb, hash, id);
    batch_.add_content(
        [rows = rows_, file, limits, id, hash, unsettled, chunks = std::move(built->chunks),
         audit = std::move(built->audit), symbols = symbols_of(path, link_id, relative_path, *bytes)](
            Db& db, std::vector<AuditEntryWrite>& entries) -> Status {
            auto existing = link_row(rows->batch, file);
            if (!existing) return fail(existing.error());
            if (!*existing) {
                if (auto s = rows->admit(db, file.knowledge_base_id, limits); !s) return s;
                if (auto s = insert_new_linked(rows->batch, db, file, id, hash, chunks, symbols); !s) return s;
            } else {
                if (**existing != id) return fail("Document déplacé pendant l'indexation");
                if (auto s = refresh_linked(rows->batch, db, file, id, hash, chunks, symbols); !s) return s;
            }
            if (unsettled) {
                if (auto s = forget_stamp_time(db, id); !s) return s;
            }
            entries.push_back(document_entry(AuditAction::Index, id, audit));
            return {};
        },
        record_failed_write(batch_, id, std::move(done)));
    return id;
}

Result<bool> Ingestor::reingest_document(std::string_view document_id, std::optional<FileStamp> stamp,
                                         DocumentBatch::Done done) {
    auto row = store::get_document(store_, document_id);
    if (!row) return fail(row.error());
    // A duplicate holds nothing of its own to refresh, unless a sync found
    // its own file changed: then its bytes are judged again like any file's.
    if (row->canonical_document_id && !stamp) return false;
    const bool was_duplicate = row->canonical_document_id.has_value();
    const std::string id = row->id;
    const fs::path path(row->filepath);
    struct stat st {};
    if (!is_regular_file(path, &st)) {
        batch_.add([id](Db& db, std::vector<AuditEntryWrite>&) { return set_status(db, id, "error", kSourceMissing); },
                   std::move(done));
        return fail(kSourceMissing);
    }
    const bool unsettled = stamp && stamp_may_still_change(stamp->mtime);
    // A file that grew past the limit is refused like any other too-large
    // file (the sync then drops its document), never read whole.
    load_settings_once();
    if (static_cast<std::uint64_t>(st.st_size) > std::uint64_t{max_file_mb_} * kMiB)
        return fail(too_large_text(max_file_mb_, path));
    auto bytes = read_file_capped(path, max_file_mb_);
    if (!bytes) return fail(bytes.error());
    std::string hash = store::compute_content_hash(*bytes);
    auto write_stamp = [stamp, unsettled](Db& db, const std::string& doc) -> Status {
        if (!stamp) return {};
        if (auto s = store::record_document_stamp(db, doc, stamp->mtime, stamp->size); !s) return s;
        return unsettled ? forget_stamp_time(db, doc) : Status{};
    };
    // A sync's file whose bytes are those already indexed: only its stamp is new.
    if (stamp && row->status == "ready" && row->content_hash == hash) {
        batch_.add([id, write_stamp](Db& db, std::vector<AuditEntryWrite>&) { return write_stamp(db, id); },
                   std::move(done));
        return false;
    }
    auto canonical = pending_canonical(row->knowledge_base_id, hash, id);
    if (!canonical) canonical = store::find_canonical_document(store_, row->knowledge_base_id, hash, id);
    if (canonical) {
        batch_.add(
            [id, hash, canonical = *canonical, write_stamp](Db& db, std::vector<AuditEntryWrite>&) -> Status {
                if (auto s = store::mark_document_ready(db, id, hash, canonical); !s) return s;
                return write_stamp(db, id);
            },
            std::move(done));
        return true;
    }
    const IndexingMark marks = mark_existing_row(id);
    auto built =
        build(row->filename, *bytes, RowFacts{row->knowledge_base_id, row->source_type}, marks.mark, marks.unmark);
    if (!built) return fail(built.error());
    if (built->failed) {
        // The stamp stays the one of what the row holds, which stays too.
        batch_.add(
            [id, hash, record = failed_on_row(id, built->error, std::move(built->error_audit))](
                Db& db, std::vector<AuditEntryWrite>& entries) -> Status {
                if (auto s = release_if_changed(db, id, hash); !s) return s;
                return record(db, entries);
            },
            std::move(done));
        return fail(built->error);
    }
    std::optional<std::vector<store::CodeSymbolWrite>> symbols;
    if (row->link_id && row->relative_path) symbols = symbols_of(path, *row->link_id, *row->relative_path, *bytes);
    note_pending(row->knowledge_base_id, hash, id);
    batch_.add_content(
        [batch = &batch_, id, hash, write_stamp, was_duplicate, chunks = std::move(built->chunks),
         audit = std::move(built->audit), symbols = std::move(symbols)](Db& db,
                                                                       std::vector<AuditEntryWrite>& entries) -> Status {
            if (was_duplicate) {
                if (auto s = store::detail::exec_bound(
                        db, "UPDATE documents SET canonical_document_id = NULL WHERE id = ?1", id);
                    !s)
                    return s;
            }
            if (auto s = replace_content(*batch, db, id, chunks, symbols, hash); !s) return s;
            if (auto s = write_stamp(db, id); !s) return s;
            entries.push_back(document_entry(AuditAction::Index, id, audit));
            return {};
        },
        record_failed_write(batch_, id, std::move(done)));
    return true;
}

Result<std::string> Ingestor::index_document(std::string_view document_id, std::string_view file_name,
                                             std::string_view content, DocumentBatch::Done done) {
    const std::string id(document_id);
    RowFacts facts;
    if (auto row = store::get_document(store_, document_id)) facts = {row->knowledge_base_id, row->source_type};
    auto built = build(std::string(file_name), content, facts, DocumentBatch::Write{}, DocumentBatch::Write{});
    if (!built) return fail(built.error());
    if (built->failed) {
        batch_.add(failed_on_row(id, built->error, std::move(built->error_audit)), std::move(done));
        return fail(built->error);
    }
    batch_.add_content(
        [batch = &batch_, id, chunks = std::move(built->chunks), audit = std::move(built->audit)](
            Db& db, std::vector<AuditEntryWrite>& entries) -> Status {
            if (auto s = replace_content(*batch, db, id, chunks, std::nullopt, std::nullopt); !s) return s;
            entries.push_back(document_entry(AuditAction::Index, id, audit));
            return {};
        },
        record_failed_write(batch_, id, std::move(done)));
    return id;
}

namespace {

// One document through an Ingestor, written before the answer: a store
// failure of the writes is the outcome.
template <class F>
auto run_alone(store::ContextStore& store, const IndexServices& services, F&& call) {
    DocumentBatch batch(store, BatchLimits{1, std::chrono::milliseconds(0)});
    Ingestor ingestor(store, services, batch);
    std::optional<Error> write_error;
    auto out = call(ingestor, [&](const Status& s) {
        if (!s) write_error = s.error();
    });
    if (auto cycle = batch.flush(); !cycle && !write_error) write_error = cycle.error();
    // A refused write queued the record of its failure.
    (void)batch.flush();
    if (write_error) out = fail(*write_error);
    return out;
}

}  // namespace

Status reingest_document(store::ContextStore& store, const IndexServices& services, std::string_view document_id) {
    auto done = run_alone(store, services, [&](Ingestor& in, DocumentBatch::Done done) {
        return in.reingest_document(document_id, std::nullopt, std::move(done));
    });
    if (!done) return fail(done.error());
    return {};
}

Result<std::string> index_document(store::ContextStore& store, const IndexServices& services,
                                   std::string_view document_id, std::string_view file_name,
                                   std::string_view content) {
    if (auto s = store::set_document_status(store, document_id, "indexing", std::nullopt); !s) return fail(s.error());
    return run_alone(store, services, [&](Ingestor& in, DocumentBatch::Done done) {
        return in.index_document(document_id, file_name, content, std::move(done));
    });
}

}  // namespace tolvaranix::indexing
