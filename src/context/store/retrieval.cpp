#include "context/store/retrieval.hpp"

#include <algorithm>
#include <utility>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "records/ordering.hpp"
#include "records/queries.hpp"

namespace tolvaranix::store {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string in_list(std::span<const std::string> ids) {
    std::string out;
    for (const auto& p : records::make_sql_placeholders(ids)) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

Status bind_params(Statement& stmt, std::span<const std::string> ids, int& index) {
    for (const auto& p : records::collect_sql_params(ids)) {
        Status s = std::visit([&](const auto& v) { return stmt.bind(++index, v); }, p);
        if (!s) return s;
    }
    return {};
}

// The MATCH text, or none when nothing is to be searched.
std::optional<std::string> fts_input(std::span<const std::string> base_ids, std::string_view query,
                                     std::uint32_t limit) {
    if (base_ids.empty() || limit == 0 || base::trim_ws(query).empty()) return std::nullopt;
    return records::build_fts_match_query(query);
}

std::string lower_pattern(std::string_view text) {
    return "%" + base::to_lower_full(base::trim_ws(text)) + "%";
}

constexpr std::string_view image_sql =
    "SELECT e.vector, d.filepath, d.filename FROM chunks c\n"
    "                     JOIN embeddings e ON e.chunk_id = c.id\n"
    "                     JOIN documents d ON d.id = c.document_id\n"
    "                     WHERE d.knowledge_base_id = ?1 AND d.status = 'ready'\n"
    "                       AND d.canonical_document_id IS NULL";

// The generation, the matrix rows and the content of the hits must all come
// from one state of the database, whatever the store does between statements.
template <class T, class F>
Result<T> in_read_transaction(Db& db, F&& work) {
    if (auto s = db.exec("BEGIN"); !s) return fail(s.error());
    Result<T> out = work();
    if (!out) {
        (void)db.exec("ROLLBACK");
        return out;
    }
    if (auto s = db.exec("COMMIT"); !s) return fail(s.error());
    return out;
}

// Runs `attempt` (giving none when the matrix it used turned out stale, after
// making the cache forget it) again once on a matrix built afresh.
template <class T, class F>
Result<T> on_current_matrix(const std::string& base_id, F&& attempt) {
    for (int tries = 0; tries < 2; ++tries) {
        Result<std::optional<T>> out = attempt();
        if (!out) return fail(out.error());
        if (*out) return std::move(**out);
    }
    return fail(fmt::format("Les vecteurs de la base {} ne correspondent pas à context.db", base_id));
}

// The content and source of one matrix row, read by the chunk's key.
class HitReader {
public:
    static Result<HitReader> prepare(Db& db) {
        auto stmt = db.prepare(
            "SELECT c.content, d.filename, d.relative_path FROM chunks c\n"
            " JOIN documents d ON d.id = c.document_id WHERE c.id = ?1");
        if (!stmt) return fail(stmt.error());
        return HitReader(std::move(*stmt));
    }

    Result<records::SearchHit> read(const KbMatrix& m, std::size_t row) {
        auto hit = read_if_present(m, row);
        if (!hit) return fail(hit.error());
        if (!*hit) return fail(fmt::format("Morceau introuvable dans context.db : {}", m.chunk_id(row)));
        return std::move(**hit);
    }

    // None when the chunk is no longer stored.
    Result<std::optional<records::SearchHit>> read_if_present(const KbMatrix& m, std::size_t row) {
        const std::string_view chunk_id = m.chunk_id(row);
        stmt_.reset();
        if (auto s = stmt_.bind(1, chunk_id); !s) return fail(s.error());
        auto found = stmt_.step();
        if (!found) return fail(found.error());
        if (!*found) return std::optional<records::SearchHit>{};
        auto content = stmt_.get_text(0);
        if (!content) return fail(content.error());
        auto filename = stmt_.get_text(1);
        if (!filename) return fail(filename.error());
        auto rel = stmt_.get_optional_text(2);
        if (!rel) return fail(rel.error());
        auto label = source_label(*filename, *rel);
        return std::optional<records::SearchHit>(records::SearchHit{std::string(chunk_id), m.document_id(row),
                                                                    std::move(*content), std::move(label.label),
                                                                    std::move(label.source_path), 0.0f});
    }

private:
    explicit HitReader(Statement stmt) : stmt_(std::move(stmt)) {}
    Statement stmt_;
};

// One flag per document of the matrix: whether its source passes the hints,
// the uncut path in the file-path place and the label in the source place.
Result<std::vector<char>> documents_passing(Db& db, const KbMatrix& m, std::span<const std::string> file_hints,
                                            std::span<const std::string> folder_hints) {
    auto stmt = db.prepare("SELECT filename, relative_path FROM documents WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    std::vector<char> keep;
    keep.reserve(m.documents().size());
    for (std::uint32_t d = 0; d < m.documents().size(); ++d) {
        const std::string& id = m.documents()[d];
        // A document whose rows were all removed may be gone from the table.
        if (m.document_rows(d) == 0) {
            keep.push_back(0);
            continue;
        }
        stmt->reset();
        if (auto s = stmt->bind(1, id); !s) return fail(s.error());
        auto found = stmt->step();
        if (!found) return fail(found.error());
        if (!*found) return fail(fmt::format("Document introuvable dans context.db : {}", id));
        auto filename = stmt->get_text(0);
        if (!filename) return fail(filename.error());
        auto rel = stmt->get_optional_text(1);
        if (!rel) return fail(rel.error());
        const auto label = source_label(*filename, *rel);
        keep.push_back(matches_path_filters(label.source_path, label.label, file_hints, folder_hints) ? 1 : 0);
    }
    return keep;
}

// A base's matrix, the documents the hints let through, and the reader of
// the hits' content, all on one read transaction.
struct BaseView {
    std::shared_ptr<const KbMatrix> matrix;
    std::vector<char> keep;  // empty: every document
    HitReader reader;
};

Result<BaseView> open_base(Db& db, VectorMatrixCache& cache, const std::string& base_id,
                           std::span<const std::string> file_hints, std::span<const std::string> folder_hints) {
    auto m = cache.matrix(db, base_id);
    if (!m) return fail(m.error());
    auto reader = HitReader::prepare(db);
    if (!reader) return fail(reader.error());
    BaseView view{std::move(*m), {}, std::move(*reader)};
    if (!file_hints.empty() || !folder_hints.empty()) {
        auto keep = documents_passing(db, *view.matrix, file_hints, folder_hints);
        if (!keep) return fail(keep.error());
        view.keep = std::move(*keep);
    }
    return view;
}

Result<std::vector<records::VectorCandidate>> read_base_vectors(Db& db, VectorMatrixCache& cache,
                                                                const std::string& base_id,
                                                                std::span<const std::string> file_hints,
                                                                std::span<const std::string> folder_hints) {
    using Out = std::vector<records::VectorCandidate>;
    return on_current_matrix<Out>(base_id, [&]() -> Result<std::optional<Out>> {
        auto view = open_base(db, cache, base_id, file_hints, folder_hints);
        if (!view) return fail(view.error());
        auto vectors = VectorReader::prepare(db);
        if (!vectors) return fail(vectors.error());
        const KbMatrix& m = *view->matrix;
        Out out;
        for (const std::uint32_t row : m.rows_in_order()) {
            if (!view->keep.empty() && !view->keep[m.document_of(row)]) continue;
            std::vector<float> vector;
            if (m.dims(row) > 0) {
                auto values = vectors->read(m, row);
                if (!values) return fail(values.error());
                if (!*values) {
                    cache.forget(db, base_id, &m);
                    return std::optional<Out>{};
                }
                vector.assign((*values)->begin(), (*values)->end());
            }
            auto hit = view->reader.read(m, row);
            if (!hit) return fail(hit.error());
            out.push_back({std::move(*hit), std::move(vector)});
        }
        return std::optional<Out>(std::move(out));
    });
}

Result<std::vector<ImageVector>> read_base_images(Db& db, const std::string& base_id) {
    auto stmt = db.prepare(image_sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, base_id); !s) return fail(s.error());
    std::vector<ImageVector> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto blob = stmt->get_blob_view(0);
        if (!blob) return fail(blob.error());
        auto filepath = stmt->get_text(1);
        if (!filepath) return fail(filepath.error());
        auto filename = stmt->get_text_view(2);
        if (!filename) return fail(filename.error());
        const std::string lower = base::to_lower_full(*filename);
        if (!ends_with(lower, ".png") && !ends_with(lower, ".jpg") && !ends_with(lower, ".jpeg")) continue;
        out.push_back({decode_embedding_blob(*blob), std::move(*filepath)});
    }
    return out;
}

}  // namespace

SourceLabel source_label(std::string_view filename, const std::optional<std::string>& relative_path) {
    std::string path = relative_path && !relative_path->empty() ? *relative_path : std::string(filename);
    const std::u32string scalars = base::decode_utf8(path);
    if (scalars.size() <= source_label_max_chars) return {path, path};
    std::string label = "…";
    for (std::size_t i = scalars.size() - (source_label_max_chars - 1); i < scalars.size(); ++i) {
        base::append_utf8(label, scalars[i]);
    }
    return {std::move(label), std::move(path)};
}

bool matches_path_filters(std::string_view file_path, std::string_view source_path,
                          std::span<const std::string> file_hints, std::span<const std::string> folder_hints) {
    if (file_hints.empty() && folder_hints.empty()) return true;
    const std::string file = base::to_lower_full(file_path);
    const std::string source = base::to_lower_full(source_path);
    if (!file_hints.empty()) {
        const bool any = std::ranges::any_of(file_hints, [&](const std::string& h) {
            const std::string hint = base::to_lower_full(h);
            return source == hint || ends_with(source, hint) || contains(file, hint) || ends_with(file, hint);
        });
        if (!any) return false;
    }
    if (!folder_hints.empty()) {
        const bool any = std::ranges::any_of(folder_hints, [&](const std::string& h) {
            std::string hint = base::to_lower_full(h);
            std::ranges::replace(hint, '/', '\\');
            return contains(file, hint) || source.starts_with(hint) || contains(source, hint);
        });
        if (!any) return false;
    }
    return true;
}

namespace {

// The full-text matches of a MATCH text in the order of the whole-table
// ranking (bm25, then rowid), read one at a time.
//
// Ranking every match of a common word costs little as long as no row is
// read: bm25 needs only the index and the row sizes. What made such a query
// slow was the base filter and the join, which read each matching row (a
// common word matches most of the table) before the sort. So the best
// `window` rowids are ranked first, alone, and rows are read by rowid only as
// the caller takes them. Rows that pass the caller's filter keep their
// relative order, so as long as the window holds enough of them, they are
// exactly the first rows the filtered ranking would give; once a full window
// runs out, the caller asks for the whole filtered statement instead.
class RankedMatches {
public:
    // Both statements are the connection's own, prepared at their first use:
    // a cheap query costs its steps, not the parsing of two statements. The
    // row statement reads the full-text table's own content rows
    // (chunks_fts_content: id, then c0.. in the columns' order), the values
    // the table gives, without opening a full-text cursor for each row.
    static Result<RankedMatches> open(Db& db, const std::string& match, std::uint64_t window,
                                      std::string_view row_sql) {
        auto ranked =
            db.cached("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY bm25(chunks_fts) LIMIT ?");
        if (!ranked) return fail(ranked.error());
        if (auto s = (*ranked)->bind(1, match); !s) return fail(s.error());
        if (auto s = (*ranked)->bind(2, static_cast<std::int64_t>(window)); !s) return fail(s.error());
        auto rows = db.cached(row_sql);
        if (!rows) return fail(rows.error());
        return RankedMatches(*ranked, *rows, window);
    }
    RankedMatches(RankedMatches&& o) noexcept
        : ranked_(std::exchange(o.ranked_, nullptr)),
          rows_(std::exchange(o.rows_, nullptr)),
          window_(o.window_),
          seen_(o.seen_) {}
    RankedMatches& operator=(RankedMatches&&) = delete;
    ~RankedMatches() {
        // Left part-way, they would keep the read open.
        if (ranked_) ranked_->reset();
        if (rows_) rows_->reset();
    }

    // The next ranked row, read through the row statement (rowid bound to
    // ?1): false once the window is spent or no row is left.
    Result<bool> next() {
        for (;;) {
            auto more = ranked_->step();
            if (!more) return fail(more.error());
            if (!*more) return false;
            ++seen_;
            auto rowid = ranked_->get_int64(0);
            if (!rowid) return fail(rowid.error());
            rows_->reset();
            if (auto s = rows_->bind(1, *rowid); !s) return fail(s.error());
            auto found = rows_->step();
            if (!found) return fail(found.error());
            // A row the join leaves out is passed over, as the filtered statement would.
            if (*found) return true;
        }
    }
    const Statement& row() const { return *rows_; }
    // True when the window was full: rows past it may be left.
    bool window_spent() const { return seen_ >= window_; }

private:
    RankedMatches(Statement* ranked, Statement* rows, std::uint64_t window)
        : ranked_(ranked), rows_(rows), window_(window) {}
    Statement* ranked_;
    Statement* rows_;
    std::uint64_t window_;
    std::uint64_t seen_ = 0;
};

// Enough ranked rows that the bases asked for usually fill the answer from
// the window even when other bases share the table.
std::uint64_t ranking_window(std::uint64_t wanted) { return std::max<std::uint64_t>(8 * wanted, 64); }

bool in_bases(std::span<const std::string> base_ids, const std::optional<std::string>& base) {
    return base && std::ranges::find(base_ids, *base) != base_ids.end();
}

}  // namespace

Result<std::vector<std::string>> search_chunks_fts(ContextStore& store, std::span<const std::string> base_ids,
                                                   std::string_view query, std::uint32_t limit) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<std::string>> {
        const auto match = fts_input(base_ids, query, limit);
        if (!match) return std::vector<std::string>{};
        auto ranked = RankedMatches::open(db, *match, ranking_window(limit),
                                          "SELECT c0, c4 FROM chunks_fts_content WHERE id = ?1");
        if (!ranked) return fail(ranked.error());
        std::vector<std::string> out;
        for (;;) {
            auto more = ranked->next();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto base = ranked->row().get_optional_text(1);
            if (!base) return fail(base.error());
            if (!in_bases(base_ids, *base)) continue;
            auto content = ranked->row().get_text(0);
            if (!content) return fail(content.error());
            out.push_back(std::move(*content));
            if (out.size() == limit) return out;
        }
        if (!ranked->window_spent()) return out;
        const std::string sql = "SELECT content FROM chunks_fts\n         WHERE knowledge_base_id IN (" +
                                in_list(base_ids) +
                                ")\n         AND chunks_fts MATCH ?\n         ORDER BY bm25(chunks_fts)\n"
                                "         LIMIT ?";
        auto stmt = db.prepare(sql);
        if (!stmt) return fail(stmt.error());
        int index = 0;
        if (auto s = bind_params(*stmt, base_ids, index); !s) return fail(s.error());
        if (auto s = stmt->bind(++index, *match); !s) return fail(s.error());
        if (auto s = stmt->bind(++index, static_cast<std::int64_t>(limit)); !s) return fail(s.error());
        return collect_rows<std::string>(*stmt, [](const Statement& row) { return row.get_text(0); });
    });
}

namespace {

// Takes the filtered ranked rows in order (content, chunk_id, document_id,
// filepath, filename, relative_path in columns 0–5) into `out` until it holds
// `limit` hits or `n` rows were taken; false when the rows ran out first.
template <class Next>
Result<bool> take_candidates(Next&& next, std::uint32_t limit, std::uint64_t n,
                             std::span<const std::string> file_hints, std::span<const std::string> folder_hints,
                             std::vector<records::SearchHit>& out) {
    const float nf = static_cast<float>(n);
    for (std::uint64_t i = 0; out.size() < limit && i < n; ++i) {
        auto row = next();
        if (!row) return fail(row.error());
        if (!*row) return false;
        const Statement& stmt = **row;
        auto content = stmt.get_text(0);
        if (!content) return fail(content.error());
        auto chunk_id = stmt.get_text(1);
        if (!chunk_id) return fail(chunk_id.error());
        auto doc_id = stmt.get_text(2);
        if (!doc_id) return fail(doc_id.error());
        auto filepath = stmt.get_text(3);
        if (!filepath) return fail(filepath.error());
        auto filename = stmt.get_text(4);
        if (!filename) return fail(filename.error());
        auto rel = stmt.get_optional_text(5);
        if (!rel) return fail(rel.error());
        auto label = source_label(*filename, *rel);
        if (!matches_path_filters(*filepath, label.source_path, file_hints, folder_hints)) continue;
        const float score = 1.0f - std::min(static_cast<float>(i) / nf, 0.95f);
        out.push_back({std::move(*chunk_id), std::move(*doc_id), std::move(*content), std::move(label.label),
                       std::move(label.source_path), score});
    }
    return true;
}

}  // namespace

Result<std::vector<records::SearchHit>> rag_fts_candidates(ContextStore& store, std::span<const std::string> base_ids,
                                                           std::string_view query, std::uint32_t limit,
                                                           std::span<const std::string> file_hints,
                                                           std::span<const std::string> folder_hints) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<records::SearchHit>> {
        const auto match = fts_input(base_ids, query, limit);
        if (!match) return std::vector<records::SearchHit>{};
        const std::uint64_t n = 4ull * limit;
        std::vector<records::SearchHit> out;
        {
            auto ranked = RankedMatches::open(
                db, *match, ranking_window(n),
                "SELECT f.c0, f.c2, f.c3, d.filepath, d.filename, d.relative_path, f.c4 FROM chunks_fts_content f\n"
                " JOIN documents d ON d.id = f.c3 WHERE f.id = ?1");
            if (!ranked) return fail(ranked.error());
            auto next = [&]() -> Result<const Statement*> {
                for (;;) {
                    auto more = ranked->next();
                    if (!more) return fail(more.error());
                    if (!*more) return static_cast<const Statement*>(nullptr);
                    auto base = ranked->row().get_optional_text(6);
                    if (!base) return fail(base.error());
                    if (in_bases(base_ids, *base)) return &ranked->row();
                }
            };
            auto done = take_candidates(next, limit, n, file_hints, folder_hints, out);
            if (!done) return fail(done.error());
            if (*done || !ranked->window_spent()) return out;
        }
        out.clear();
        const std::string sql =
            "SELECT chunks_fts.content, chunks_fts.chunk_id, chunks_fts.document_id, d.filepath, d.filename, "
            "d.relative_path\n"
            "             FROM chunks_fts\n"
            "             JOIN documents d ON d.id = chunks_fts.document_id\n"
            "             WHERE chunks_fts.knowledge_base_id IN (" +
            in_list(base_ids) +
            ")\n             AND chunks_fts MATCH ?\n             ORDER BY bm25(chunks_fts)\n             LIMIT ?";
        auto stmt = db.prepare(sql);
        if (!stmt) return fail(stmt.error());
        int index = 0;
        if (auto s = bind_params(*stmt, base_ids, index); !s) return fail(s.error());
        if (auto s = stmt->bind(++index, *match); !s) return fail(s.error());
        if (auto s = stmt->bind(++index, static_cast<std::int64_t>(n)); !s) return fail(s.error());
        auto step = [&]() -> Result<const Statement*> {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            return *more ? &*stmt : nullptr;
        };
        auto done = take_candidates(step, limit, n, file_hints, folder_hints, out);
        if (!done) return fail(done.error());
        return out;
    });
}

std::vector<float> decode_embedding_blob(std::span<const std::uint8_t> blob) {
    std::vector<float> out(blob.size() / 4);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::uint32_t bits = static_cast<std::uint32_t>(blob[4 * k]) |
                                   static_cast<std::uint32_t>(blob[4 * k + 1]) << 8 |
                                   static_cast<std::uint32_t>(blob[4 * k + 2]) << 16 |
                                   static_cast<std::uint32_t>(blob[4 * k + 3]) << 24;
        out[k] = std::bit_cast<float>(bits);
    }
    return out;
}

Result<std::vector<records::VectorCandidate>> load_kb_vectors(ContextStore& store,
                                                              std::span<const std::string> base_ids,
                                                              std::span<const std::string> file_hints,
                                                              std::span<const std::string> folder_hints,
                                                              VectorMatrixCache& cache) {
    using Candidates = std::vector<records::VectorCandidate>;
    Candidates out;
    for (const auto& base_id : base_ids) {
        auto rows = store.with_context_db_read([&](Db& db) {
            return in_read_transaction<Candidates>(
                db, [&] { return read_base_vectors(db, cache, base_id, file_hints, folder_hints); });
        });
        if (!rows) return fail(rows.error());
        std::ranges::move(*rows, std::back_inserter(out));
    }
    cache.save_images(store);
    return out;
}

Result<std::vector<ImageVector>> load_kb_image_vectors(ContextStore& store, std::span<const std::string> base_ids) {
    std::vector<ImageVector> out;
    for (const auto& base_id : base_ids) {
        auto rows = store.with_context_db_read([&](Db& db) { return read_base_images(db, base_id); });
        if (!rows) return fail(rows.error());
        std::ranges::move(*rows, std::back_inserter(out));
    }
    return out;
}

Result<std::vector<std::string>> search_document_paths(ContextStore& store, std::span<const std::string> link_ids,
                                                       std::string_view text, std::uint32_t limit) {
    if (link_ids.empty() || base::trim_ws(text).empty()) return std::vector<std::string>{};
    const std::string pattern = lower_pattern(text);
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const auto& link : link_ids) {
            auto stmt = db.prepare(
                "SELECT DISTINCT relative_path FROM documents\n"
                "                     WHERE link_id = ?1 AND status = 'ready' AND LOWER(relative_path) LIKE ?2\n"
                "                     ORDER BY relative_path\n"
                "                     LIMIT ?3");
            if (!stmt) return fail(stmt.error());
            if (auto s = stmt->bind_all(link, pattern, static_cast<std::int64_t>(limit)); !s) return fail(s.error());
            for (;;) {
                auto more = stmt->step();
                if (!more || !*more) break;  // a failing step ends this link's rows
                auto path = stmt->get_text(0);
                if (!path) continue;
                if (std::ranges::find(out, *path) == out.end()) out.push_back(std::move(*path));
            }
        }
        if (out.size() > limit) out.resize(limit);
        return out;
    });
}

Result<std::vector<CodeSymbolMatch>> search_code_symbols(ContextStore& store, std::span<const std::string> link_ids,
                                                         std::string_view text, std::uint32_t limit) {
    if (link_ids.empty() || base::trim_ws(text).empty()) return std::vector<CodeSymbolMatch>{};
    const std::string pattern = lower_pattern(text);
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<CodeSymbolMatch>> {
        std::vector<CodeSymbolMatch> out;
        for (const auto& link : link_ids) {
            auto stmt = db.prepare(
                "SELECT name, kind, relative_path, line_number, signature\n"
                "                     FROM code_symbols\n"
                "                     WHERE link_id = ?1 AND (LOWER(name) LIKE ?2 OR LOWER(relative_path) LIKE ?2)\n"
                "                     ORDER BY line_number\n"
                "                     LIMIT ?3");
            if (!stmt) return fail(stmt.error());
            if (auto s = stmt->bind_all(link, pattern, static_cast<std::int64_t>(limit)); !s) return fail(s.error());
            for (;;) {
                auto more = stmt->step();
                if (!more || !*more) break;
                auto name = stmt->get_text(0);
                auto kind = stmt->get_text(1);
                auto rel = stmt->get_text(2);
                auto line = stmt->get_int64(3);
                auto sig = stmt->get_text(4);
                if (!name || !kind || !rel || !line || !sig) continue;
                if (*line < 0 || *line > std::numeric_limits<std::uint32_t>::max()) continue;
                out.push_back({std::move(*name), std::move(*kind), std::move(*rel), static_cast<std::uint32_t>(*line),
                               std::move(*sig)});
            }
        }
        if (out.size() > limit) out.resize(limit);
        return out;
    });
}

// ---- vector candidates, ranked before any content is read ----

Result<VectorCandidateSet> VectorCandidateSet::open(ContextStore& store, std::span<const std::string> base_ids,
                                                    std::span<const std::string> file_hints,
                                                    std::span<const std::string> folder_hints,
                                                    VectorMatrixCache& cache) {
    VectorCandidateSet set;
    set.threads_ = cache.scoring_threads();
    set.cache_ = &cache;
    if (base_ids.empty()) return set;
    const auto open_base = [&](Db& db, const std::string& base_id) -> Result<Base> {
        auto m = cache.matrix(db, base_id);
        if (!m) return fail(m.error());
        Base b{base_id, std::move(*m), {}, 0};
        if (!file_hints.empty() || !folder_hints.empty()) {
            auto keep = documents_passing(db, *b.matrix, file_hints, folder_hints);
            if (!keep) return fail(keep.error());
            b.keep = std::move(*keep);
            for (std::uint32_t d = 0; d < b.matrix->documents().size(); ++d) {
                if (b.keep[d]) b.count += b.matrix->document_rows(d);
            }
        } else {
            b.count = b.matrix->size() - b.matrix->removed();
        }
        return b;
    };
    // Every base from one state of the database, in one cycle.
    auto bases = store.with_context_db_read([&](Db& db) -> Result<std::vector<Base>> {
        return in_read_transaction<std::vector<Base>>(db, [&]() -> Result<std::vector<Base>> {
            std::vector<Base> out;
            out.reserve(base_ids.size());
            for (const auto& base_id : base_ids) {
                auto base = open_base(db, base_id);
                if (!base) return fail(base.error());
                out.push_back(std::move(*base));
            }
            return out;
        });
    });
    if (!bases) return fail(bases.error());
    cache.save_images(store);
    set.bases_ = std::move(*bases);
    for (const auto& b : set.bases_) set.size_ += b.count;
    return set;
}

Result<std::vector<VectorCandidateSet::Ranked>> VectorCandidateSet::rank(ContextStore& store,
                                                                         std::span<const float> query,
                                                                         std::uint32_t limit, float min_score) const {
    std::vector<Ranked> out;
    if (limit == 0 || size_ == 0) return out;
    // Each base's best `limit` holds every row of it that can make the overall
    // cut. Bases are scanned side by side on the cache's pool, each cut into
    // shares that free threads take up, so the work evens out whatever the
    // number of bases; then scored exactly in one cycle and merged in base order.
    std::vector<KbMatrix::Scan> scans(bases_.size());
    ScanPool& pool = cache_->scan_pool();
    pool.run(bases_.size(), [&](std::size_t b) {
        const Base& base = bases_[b];
        if (base.count > 0) scans[b] = base.matrix->scan(query, limit, base.keep, threads_, min_score, &pool);
    });
    using PerBase = std::vector<std::vector<KbMatrix::Ranked>>;
    auto per_base = store.with_context_db_read([&](Db& db) -> Result<PerBase> {
        return in_read_transaction<PerBase>(db, [&]() -> Result<PerBase> {
            auto vectors = VectorReader::prepare(db);
            if (!vectors) return fail(vectors.error());
            PerBase ranked(bases_.size());
            for (std::size_t b = 0; b < bases_.size(); ++b) {
                const Base& base = bases_[b];
                if (base.count == 0) continue;
                // Rows changed since the set was opened are left out, as read_hits leaves them.
                bool stale = false;
                auto r = base.matrix->settle(scans[b], *vectors, query, limit, base.keep, min_score, &stale);
                if (!r) return fail(r.error());
                ranked[b] = std::move(*r);
                // A stale row the base's changes do not account for: the
                // matrix (or the image it came from) is wrong, and the next
                // question builds it again.
                if (stale) cache_->forget(db, base.id, base.matrix.get());
            }
            return ranked;
        });
    });
    if (!per_base) return fail(per_base.error());
    for (std::uint32_t b = 0; b < per_base->size(); ++b)
        for (const auto& r : (*per_base)[b]) out.push_back({b, r.row, r.score});
    // Stable: equal scores keep base order, then row order.
    records::sort_by_score_desc(out, [](const Ranked& r) { return r.score; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string_view VectorCandidateSet::chunk_id(const Ranked& r) const { return bases_[r.base].matrix->chunk_id(r.row); }

Result<std::vector<records::SearchHit>> VectorCandidateSet::read_hits(ContextStore& store,
                                                                     std::span<const Ranked> rows) const {
    using Hits = std::vector<records::SearchHit>;
    if (rows.empty()) return Hits{};
    return store.with_context_db_read([&](Db& db) -> Result<Hits> {
        auto reader = HitReader::prepare(db);
        if (!reader) return fail(reader.error());
        Hits out;
        for (const auto& r : rows) {
            auto hit = reader->read_if_present(*bases_[r.base].matrix, r.row);
            if (!hit) return fail(hit.error());
            if (!*hit) continue;
            (*hit)->score = r.score;
            out.push_back(std::move(**hit));
        }
        return out;
    });
}

}  // namespace tolvaranix::store
