#include "context/store/vector_matrix.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "context/store/context_store.hpp"
#include "context/store/retrieval.hpp"
#include "records/ordering.hpp"

namespace tolvaranix::store {
namespace {

constexpr std::uint32_t no_group = std::numeric_limits<std::uint32_t>::max();

// The chunk ids of the base's candidates (the rows of load_kb_vectors, less
// the chunks without an embedding) and their documents, from indexes alone:
// no chunk content, no vector.
constexpr std::string_view member_sql =
    "SELECT c.id, c.document_id FROM documents d\n"
    " JOIN chunks c INDEXED BY idx_chunks_document_id ON c.document_id = d.id\n"
    " WHERE d.knowledge_base_id = ?1 AND d.status = 'ready' AND d.canonical_document_id IS NULL";

// The rows of one document, when it is a candidate of the base.
constexpr std::string_view document_sql =
    "SELECT e.rowid, e.chunk_id, e.vector FROM documents d\n"
    " JOIN chunks c INDEXED BY idx_chunks_document_id ON c.document_id = d.id\n"
    " JOIN embeddings e ON e.chunk_id = c.id\n"
    " WHERE d.id = ?1 AND d.knowledge_base_id = ?2 AND d.status = 'ready' AND d.canonical_document_id IS NULL\n"
    " ORDER BY e.rowid";

// Past this many changed documents, or once dead rows pass a quarter of a
// matrix that is not small, a full build costs less than the update and the
// dead slots' scanning.
constexpr std::int64_t max_update_documents = 4096;
constexpr std::size_t min_removed_rows_to_rebuild = 1024;

bool too_many_removed(const KbMatrix& m) {
    return m.removed() > min_removed_rows_to_rebuild && m.removed() * 4 > m.size();
}

void decode_into(std::span<const std::uint8_t> blob, std::vector<float>& out) {
    if constexpr (std::endian::native == std::endian::little) {
        out.resize(blob.size() / sizeof(float));
        if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
    } else {
        out = decode_embedding_blob(blob);
    }
}

struct BaseState {
    std::optional<std::int64_t> generation;
    std::int64_t changes = 0;
};

Result<BaseState> read_state(Db& db, const std::string& base_id) {
    auto stmt = db.prepare("SELECT generation, changes FROM kb_generations WHERE knowledge_base_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, base_id); !s) return fail(s.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return BaseState{};
    auto g = stmt->get_int64(0);
    if (!g) return fail(g.error());
    auto c = stmt->get_int64(1);
    if (!c) return fail(c.error());
    return BaseState{*g, *c};
}

// The documents of the base stamped after change `since`; none when more
// than max_update_documents.
Result<std::optional<std::vector<std::string>>> changed_documents(Db& db, const std::string& base_id,
                                                                  std::int64_t since) {
    using Out = std::optional<std::vector<std::string>>;
    auto stmt = db.prepare(
        "SELECT document_id FROM kb_vector_changes WHERE knowledge_base_id = ?1 AND change > ?2 LIMIT ?3");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(base_id, since, max_update_documents + 1); !s) return fail(s.error());
    std::vector<std::string> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto id = stmt->get_text(0);
        if (!id) return fail(id.error());
        out.push_back(std::move(*id));
    }
    if (out.size() > static_cast<std::size_t>(max_update_documents)) return Out{};
    return Out(std::move(out));
}

// The base's chunk ids with their documents, looked up by id in the pass
// over the embeddings: one string and two flat arrays, however many chunks.
class ChunkMembers {
public:
    void add(std::string_view id, std::uint32_t document) {
        entries_.push_back({hash(id), static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint32_t>(id.size()),
                            document});
        ids_.append(id);
    }
    std::size_t size() const { return entries_.size(); }
    // Once every id is in.
    void index() {
        std::size_t n = 16;
        while (n < 2 * entries_.size()) n *= 2;
        mask_ = n - 1;
        table_.assign(n, 0);
        for (std::uint32_t e = 0; e < entries_.size(); ++e) {
            std::size_t i = entries_[e].hash & mask_;
            while (table_[i] != 0) i = (i + 1) & mask_;
            table_[i] = e + 1;
        }
    }
    std::optional<std::uint32_t> document_of(std::string_view id) const {
        const std::uint64_t h = hash(id);
        for (std::size_t i = h & mask_; table_[i] != 0; i = (i + 1) & mask_) {
            const Entry& e = entries_[table_[i] - 1];
            if (e.hash == h && std::string_view(ids_).substr(e.begin, e.size) == id) return e.document;
        }
        return std::nullopt;
    }
    template <class F>
    void each(F&& f) const {
        for (const auto& e : entries_) f(std::string_view(ids_).substr(e.begin, e.size));
    }

private:
    struct Entry {
        std::uint64_t hash;
        std::uint32_t begin, size, document;
    };
    static std::uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
    std::string ids_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> table_;  // entry + 1; 0: free
    std::size_t mask_ = 0;
};

// Rows read from the table, waiting for their byte copies.
struct Staged {
    struct Row {
        std::int64_t key;
        std::uint32_t document;
        std::uint32_t id_end;      // in ids
        std::size_t values_end;    // in values
    };
    std::string ids;
    std::vector<float> values;
    std::vector<Row> rows;
    void clear() {
        ids.clear();
        values.clear();
        rows.clear();
    }
};

// Rows handed over at a time, and the smallest base whose rows are
// quantised on a thread of their own while the next ones are read.
constexpr std::size_t staged_rows = 256;
constexpr std::size_t staged_batches = 4;
constexpr std::size_t min_rows_for_worker = 1024;

Result<std::int64_t> rowid_bound(Db& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row || stmt->is_null(0)) return std::int64_t{0};
    return stmt->get_int64(0);
}

void give_memory_back() {
#if defined(__GLIBC__)
    // The ids and tables come from the heap, which keeps freed pages otherwise.
    ::malloc_trim(0);
#endif
}

}  // namespace

std::uint32_t KbMatrix::document_number(std::string_view id) {
    // Rows of one document mostly come together: check the last one first.
    if (!documents_.empty() && documents_.back() == id) return static_cast<std::uint32_t>(documents_.size() - 1);
    auto [it, added] = document_index_.try_emplace(std::string(id), static_cast<std::uint32_t>(documents_.size()));
    if (added) {
        documents_.emplace_back(id);
        document_rows_.push_back(0);
    }
    return it->second;
}

Status KbMatrix::add_row(std::int64_t key, std::string_view chunk_id, std::uint32_t document,
                         std::span<const float> values, const std::string& base_id) {
    if (ids_.size() + chunk_id.size() > std::numeric_limits<std::uint32_t>::max() ||
        size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        return fail("Trop de morceaux dans la base pour la recherche par vecteurs");
    }
    const auto row = static_cast<std::uint32_t>(size());
    ids_.append(chunk_id);
    id_ends_.push_back(static_cast<std::uint32_t>(ids_.size()));
    row_document_.push_back(document);
    row_key_.push_back(key);
    row_live_.push_back(1);
    ++document_rows_[document];

    if (values.empty()) {
        row_group_.push_back(no_group);
        row_slot_.push_back(0);
        ++ungrouped_;
        return {};
    }
    std::uint32_t group = no_group;
    for (std::uint32_t g = 0; g < groups_.size(); ++g) {
        if (groups_[g].blocks.dims() == values.size()) group = g;
    }
    if (group == no_group) {
        group = static_cast<std::uint32_t>(groups_.size());
        groups_.push_back(Group{CosineBlocks(values.size()), {}, {}});
    }
    Group& g = groups_[group];
    row_group_.push_back(group);
    row_slot_.push_back(static_cast<std::uint32_t>(g.rows.size()));
    if (!g.blocks.append(values)) return fail("Mémoire insuffisante pour les vecteurs de la base " + base_id);
    g.rows.push_back(row);
    g.keys.push_back(key);
    return {};
}

Result<std::shared_ptr<KbMatrix>> KbMatrix::build(Db& db, const std::string& base_id, SparePages* spare) {
    auto m = std::make_shared<KbMatrix>();
    // The base's chunks from the index, then their vectors in table order.
    ChunkMembers members;
    {
        auto stmt = db.prepare(member_sql);
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind(1, base_id); !s) return fail(s.error());
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto chunk_id = stmt->get_text_view(0);
            if (!chunk_id) return fail(chunk_id.error());
            auto doc_id = stmt->get_text_view(1);
            if (!doc_id) return fail(doc_id.error());
            members.add(*chunk_id, m->document_number(*doc_id));
        }
    }
    if (members.size() == 0) return m;
    members.index();

    // Vectors of other bases cost their pages in a pass over the table: a
    // base holding a small share of it is looked up chunk by chunk instead.
    auto first = rowid_bound(db, "SELECT min(rowid) FROM embeddings");
    if (!first) return fail(first.error());
    auto last = rowid_bound(db, "SELECT max(rowid) FROM embeddings");
    if (!last) return fail(last.error());
    const bool one_pass = static_cast<double>(members.size()) * 3.0 >= static_cast<double>(*last - *first) + 1.0;
    auto stmt = db.prepare(one_pass ? "SELECT rowid, chunk_id, vector FROM embeddings"
                                    : "SELECT rowid, chunk_id, vector FROM embeddings WHERE chunk_id = ?1");
    if (!stmt) return fail(stmt.error());
    m->reserve_rows(members.size());

    // Staged rows become matrix rows, on the worker when there is one: the
    // quantising and the fresh pages it fills cost about what reading the
    // table does, and the two go side by side.
    const auto absorb = [&](const Staged& batch) -> Status {
        std::uint32_t id_begin = 0;
        std::size_t values_begin = 0;
        for (const auto& r : batch.rows) {
            const std::span<const float> values(batch.values.data() + values_begin, r.values_end - values_begin);
            if (m->groups_.empty() && !values.empty()) {
                // The first length found is the base's, as a rule: its memory
                // is mapped at once, spare mappings first.
                m->groups_.push_back(Group{CosineBlocks(values.size(), spare), {}, {}});
                Group& g = m->groups_.back();
                const std::size_t ahead = members.size() - m->size();
                g.rows.reserve(ahead);
                g.keys.reserve(ahead);
                g.blocks.reserve(ahead);
            }
            const std::string_view id = std::string_view(batch.ids).substr(id_begin, r.id_end - id_begin);
            if (auto s = m->add_row(r.key, id, r.document, values, base_id); !s) return s;
            id_begin = r.id_end;
            values_begin = r.values_end;
        }
        return {};
    };
    // A ring of batches: the reader fills one while the worker absorbs those
    // handed over before it, so neither waits on the other's slow moments
    // (a fresh huge page, a page read from the file).
    Staged batches[staged_batches];
    struct Handoff {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t handed = 0;    // batches handed over
        std::size_t absorbed = 0;  // of those, absorbed
        bool done = false;
        Status status;
    } handoff;
    std::jthread worker;
    if (members.size() >= min_rows_for_worker) {
        try {
            worker = std::jthread([&] {
                std::unique_lock lock(handoff.mutex);
                for (;;) {
                    handoff.changed.wait(lock, [&] { return handoff.absorbed < handoff.handed || handoff.done; });
                    if (handoff.absorbed == handoff.handed) return;
                    const Staged& batch = batches[handoff.absorbed % staged_batches];
                    const bool failed = !handoff.status;
                    lock.unlock();
                    Status s = failed ? Status{} : absorb(batch);
                    lock.lock();
                    if (!s) handoff.status = std::move(s);
                    ++handoff.absorbed;
                    handoff.changed.notify_all();
                }
            });
        } catch (const std::system_error&) {
            // The rows are absorbed on this thread instead.
        }
    }
    // However this ends, the worker is told to stop before it is joined.
    struct StopWorker {
        Handoff& h;
        ~StopWorker() {
            std::lock_guard lock(h.mutex);
            h.done = true;
            h.changed.notify_all();
        }
    } stop_worker{handoff};
    // Hands the batch being filled over, or absorbs it here, and makes the
    // next one in the ring ready to fill once the worker is done with it.
    std::size_t filling = 0;
    const auto flush = [&]() -> Status {
        Staged& full = batches[filling];
        if (full.rows.empty()) return {};
        if (!worker.joinable()) {
            auto s = absorb(full);
            full.clear();
            return s;
        }
        std::unique_lock lock(handoff.mutex);
        if (!handoff.status) return handoff.status;
        ++handoff.handed;
        handoff.changed.notify_all();
        handoff.changed.wait(lock, [&] { return handoff.handed - handoff.absorbed < staged_batches; });
        if (!handoff.status) return handoff.status;
        filling = handoff.handed % staged_batches;
        batches[filling].clear();
        return {};
    };
    const auto finish_worker = [&]() -> Status {
        if (!worker.joinable()) return {};
        {
            std::unique_lock lock(handoff.mutex);
            handoff.changed.wait(lock, [&] { return handoff.absorbed == handoff.handed; });
            handoff.done = true;
            handoff.changed.notify_all();
        }
        worker.join();
        return handoff.status;
    };
    // Stages the row the statement is on, when it is one of the base's.
    const auto take = [&]() -> Status {
        auto chunk_id = stmt->get_text_view(1);
        if (!chunk_id) return fail(chunk_id.error());
        const auto document = members.document_of(*chunk_id);
        if (!document) return {};  // another base's row
        auto rowid = stmt->get_int64(0);
        if (!rowid) return fail(rowid.error());
        auto blob = stmt->get_blob_view(2);
        if (!blob) return fail(blob.error());
        Staged& b = batches[filling];
        b.ids.append(*chunk_id);
        const std::size_t at = b.values.size();
        b.values.resize(at + blob->size() / sizeof(float));
        if constexpr (std::endian::native == std::endian::little) {
            if (b.values.size() > at) std::memcpy(b.values.data() + at, blob->data(), (b.values.size() - at) * sizeof(float));
        } else {
            const auto decoded = decode_embedding_blob(*blob);
            std::ranges::copy(decoded, b.values.begin() + static_cast<std::ptrdiff_t>(at));
        }
        b.rows.push_back({*rowid, *document, static_cast<std::uint32_t>(b.ids.size()), b.values.size()});
        if (b.rows.size() == staged_rows) return flush();
        return {};
    };
    const auto read_all = [&]() -> Status {
        if (one_pass) {
            for (;;) {
                auto more = stmt->step();
                if (!more) return fail(more.error());
                if (!*more) break;
                if (auto s = take(); !s) return s;
            }
        } else {
            Status status;
            members.each([&](std::string_view chunk_id) {
                if (!status) return;
                stmt->reset();
                if (auto s = stmt->bind(1, chunk_id); !s) {
                    status = fail(s.error());
                    return;
                }
                auto more = stmt->step();
                if (!more) {
                    status = fail(more.error());
                } else if (*more) {
                    status = take();  // none: a chunk not embedded yet
                }
            });
            if (!status) return status;
        }
        return flush();
    };
    Status read = read_all();
    Status absorbed = finish_worker();
    if (!read) return fail(read.error());
    if (!absorbed) return fail(absorbed.error());
    for (auto& g : m->groups_) g.blocks.stop_recycling();
    return m;
}

void KbMatrix::reserve_rows(std::size_t n) {
    id_ends_.reserve(n);
    row_document_.reserve(n);
    row_group_.reserve(n);
    row_slot_.reserve(n);
    row_key_.reserve(n);
    row_live_.reserve(n);
}

Status KbMatrix::update(Db& db, const std::string& base_id, std::span<const std::string> documents) {
    // The old rows of the changed documents go first.
    std::vector<char> changed(documents_.size(), 0);
    bool any = false;
    for (const auto& id : documents) {
        if (auto it = document_index_.find(id); it != document_index_.end() && document_rows_[it->second] > 0) {
            changed[it->second] = 1;
            any = true;
        }
    }
    if (any) {
        for (std::uint32_t r = 0; r < size(); ++r) {
            if (!row_live_[r] || !changed[row_document_[r]]) continue;
            row_live_[r] = 0;
            --document_rows_[row_document_[r]];
            ++removed_;
            if (row_group_[r] == no_group) {
                --ungrouped_;
            } else {
                groups_[row_group_[r]].blocks.remove(row_slot_[r]);
            }
        }
    }
    auto stmt = db.prepare(document_sql);
    if (!stmt) return fail(stmt.error());
    for (const auto& id : documents) {
        stmt->reset();
        if (auto s = stmt->bind_all(id, base_id); !s) return fail(s.error());
        std::optional<std::uint32_t> document;
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto rowid = stmt->get_int64(0);
            if (!rowid) return fail(rowid.error());
            auto chunk_id = stmt->get_text_view(1);
            if (!chunk_id) return fail(chunk_id.error());
            auto blob = stmt->get_blob_view(2);
            if (!blob) return fail(blob.error());
            if (!document) document = document_number(id);
            decode_into(*blob, scratch_);
            if (auto s = add_row(*rowid, *chunk_id, *document, scratch_, base_id); !s) return s;
        }
    }
    return {};
}

std::vector<std::uint32_t> KbMatrix::rows_in_order() const {
    std::vector<std::uint32_t> out;
    out.reserve(size() - removed_);
    for (std::uint32_t r = 0; r < size(); ++r) {
        if (row_live_[r]) out.push_back(r);
    }
    std::ranges::sort(out, {}, [this](std::uint32_t r) { return row_key_[r]; });
    return out;
}

void KbMatrix::give_pages(SparePages& into) {
    for (auto& g : groups_) g.blocks.give_pages(into);
    groups_.clear();
}

std::string_view KbMatrix::chunk_id(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : id_ends_[row - 1];
    return std::string_view(ids_).substr(begin, id_ends_[row] - begin);
}

std::size_t KbMatrix::dims(std::size_t row) const {
    return row_group_[row] == no_group ? 0 : groups_[row_group_[row]].blocks.dims();
}

KbMatrix::Scan KbMatrix::scan(std::span<const float> query, std::size_t limit, std::span<const char> keep_document,
                              unsigned threads, float min_score, ScanPool* pool) const {
    Scan out;
    out.groups.resize(groups_.size());
    if (limit == 0) return out;
    std::vector<char> keep_slots;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const Group& g = groups_[i];
        if (g.blocks.dims() != query.size()) continue;
        std::span<const char> keep;
        if (!keep_document.empty()) {
            keep_slots.resize(g.rows.size());
            for (std::size_t k = 0; k < g.rows.size(); ++k) keep_slots[k] = keep_document[row_document_[g.rows[k]]];
            keep = keep_slots;
        }
        out.groups[i] = g.blocks.shortlist(query, limit, min_score, keep, threads, CosineKernel::automatic, pool);
    }
    return out;
}

Result<std::vector<KbMatrix::Ranked>> KbMatrix::settle(const Scan& scan, VectorReader& reader,
                                                       std::span<const float> query, std::size_t limit,
                                                       std::span<const char> keep_document, float min_score,
                                                       bool* stale) const {
    std::vector<Ranked> out;
    if (limit == 0) return out;
    bool zeros = ungrouped_ > 0;
    std::vector<char> keep_slots;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const Group& g = groups_[i];
        if (g.blocks.dims() != query.size()) {
            zeros = true;
            continue;
        }
        const auto fetch = [&](std::uint32_t slot) {
            auto values = reader.read(*this, g.rows[slot]);
            if (stale && values && !*values) *stale = true;
            return values;
        };
        if (!keep_document.empty()) {
            keep_slots.resize(g.rows.size());
            for (std::size_t k = 0; k < g.rows.size(); ++k) keep_slots[k] = keep_document[row_document_[g.rows[k]]];
        }
        auto picks = g.blocks.finish(scan.groups[i], query, limit, fetch, min_score,
                                     keep_document.empty() ? std::span<const char>{} : keep_slots, g.keys);
        if (!picks) return fail(picks.error());
        for (const auto& p : *picks) out.push_back({g.rows[p.slot], p.score});
    }
    // Rows of no group, and of groups of another length, keep the 0 the
    // scalar cosine gives them; equal as they are, only the first `limit`
    // of them by rowid can make the cut.
    const auto before = [this](const Ranked& a, const Ranked& b) {
        if (records::score_comes_before(a.score, b.score)) return true;
        if (records::score_comes_before(b.score, a.score)) return false;
        return row_key_[a.row] < row_key_[b.row];
    };
    if (zeros && 0.0f > min_score) {
        std::vector<Ranked> zero;
        for (std::uint32_t r = 0; r < size(); ++r) {
            const bool scored = row_group_[r] != no_group && groups_[row_group_[r]].blocks.dims() == query.size();
            if (!row_live_[r] || scored || (!keep_document.empty() && !keep_document[row_document_[r]])) continue;
            zero.push_back({r, 0.0f});
        }
        const std::size_t taken = std::min(limit, zero.size());
        std::partial_sort(zero.begin(), zero.begin() + static_cast<std::ptrdiff_t>(taken), zero.end(), before);
        out.insert(out.end(), zero.begin(), zero.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    // The order of a stable sort by score over the rows in rowid order.
    const std::size_t kept = std::min(limit, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), before);
    out.resize(kept);
    return out;
}

Result<VectorReader> VectorReader::prepare(Db& db) {
    auto stmt = db.prepare("SELECT chunk_id, vector FROM embeddings WHERE rowid = ?1");
    if (!stmt) return fail(stmt.error());
    return VectorReader(std::move(*stmt));
}

Result<std::optional<std::span<const float>>> VectorReader::read(const KbMatrix& m, std::size_t row) {
    using Out = std::optional<std::span<const float>>;
    stmt_.reset();
    if (auto s = stmt_.bind(1, m.key(row)); !s) return fail(s.error());
    auto found = stmt_.step();
    if (!found) return fail(found.error());
    if (!*found) return Out{};
    auto chunk_id = stmt_.get_text_view(0);
    if (!chunk_id) return fail(chunk_id.error());
    if (*chunk_id != m.chunk_id(row)) return Out{};
    auto blob = stmt_.get_blob_view(1);
    if (!blob) return fail(blob.error());
    decode_into(*blob, values_);
    if (values_.size() != m.dims(row)) return Out{};
    return Out(std::span<const float>(values_));
}

VectorMatrixCache::VectorMatrixCache(VectorCacheTimings timings, unsigned threads)
    : timings_(timings),
      threads_(threads > 0 ? threads : std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)),
      life_(std::make_shared<Life>()),
      pool_(std::make_unique<ScanPool>(threads_ - 1)) {
    life_->cache = this;
}

VectorMatrixCache::~VectorMatrixCache() {
    {
        // A save running now ends first; one posted later finds no cache.
        std::lock_guard lock(life_->mutex);
        life_->cache = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (janitor_.joinable()) janitor_.join();
}

VectorMatrixCache& VectorMatrixCache::shared() {
    static VectorMatrixCache cache;
    return cache;
}

void VectorMatrixCache::save_images(ContextStore& store) {
    std::vector<std::string> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& base : unsaved_) {
            if (posted_.insert(base).second) due.push_back(base);
        }
    }
    for (auto& base : due) post_save(store, life_, std::move(base));
}

// An idle write runs on the store's writer thread while the store lives: the
// next cycle of a save that is not done is posted from there.
void VectorMatrixCache::post_save(ContextStore& store, std::shared_ptr<Life> life, std::string base_id) {
    store.post_idle_write([&store, life, base = std::move(base_id)](Db& db) -> Status {
        std::lock_guard lock(life->mutex);
        if (!life->cache) return {};
        auto done = life->cache->save_image(db, base);
        if (!done) return fail(done.error());
        if (!*done) {
            {
                std::lock_guard cache_lock(life->cache->mutex_);
                life->cache->posted_.insert(base);
            }
            post_save(store, life, base);
        }
        return {};
    });
}

Result<bool> VectorMatrixCache::save_image(Db& db, const std::string& base_id) {
    std::shared_ptr<const KbMatrix> m;
    MatrixStamp stamp;
    bool fresh = true;
    {
        std::lock_guard lock(mutex_);
        posted_.erase(base_id);
        auto it = entries_.find(base_id);
        if (it == entries_.end() || !it->second.generation || it->second.connection != db.serial() ||
            it->second.image == MatrixStamp{*it->second.generation, it->second.changes}) {
            saving_.erase(base_id);
            return true;
        }
        m = it->second.matrix;
        stamp = {*it->second.generation, it->second.changes};
        fresh = it->second.fresh;
    }
    // No lookup runs during a cycle, so the matrix stays as it is meanwhile.
    auto stored = MatrixImage::stamp(db, base_id);
    if (!stored) return fail(stored.error());
    // Never over an image another process left newer; one of the same stamp
    // is kept unless this matrix was built in full (the image may be why).
    auto now = read_state(db, base_id);
    if (!now) return fail(now.error());
    // An image past the base's own change number cannot be: it is replaced.
    const bool newer = *stored && (*stored)->changes > stamp.changes && (*stored)->changes <= now->changes;
    const bool same = *stored && **stored == stamp && !fresh;
    MatrixImageSave progress;
    {
        std::lock_guard lock(mutex_);
        if (auto it = saving_.find(base_id); it != saving_.end()) {
            progress = std::move(it->second);
            saving_.erase(it);
        }
    }
    if (!newer && !same) {
        auto done = MatrixImage::save(db, base_id, *m, stamp, fresh, progress, timings_.image_cycle_bytes);
        if (!done) return fail(done.error());
        if (!*done) {
            std::lock_guard lock(mutex_);
            saving_[base_id] = std::move(progress);
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    distrusted_.erase(base_id);
    if (auto it = entries_.find(base_id); it != entries_.end() && it->second.matrix == m) {
        it->second.image = stamp;
        it->second.fresh = false;
        unsaved_.erase(base_id);
    }
    return true;
}

Result<std::shared_ptr<const KbMatrix>> VectorMatrixCache::matrix(Db& db, const std::string& base_id) {
    auto state = read_state(db, base_id);
    if (!state) return fail(state.error());
    SparePages spare;
    std::shared_ptr<KbMatrix> current;  // taken out of the cache to be brought up to date
    std::int64_t since = 0;
    std::optional<MatrixStamp> previous_image;
    bool previous_fresh = true;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(base_id);
        if (it != entries_.end() && it->second.generation == state->generation) {
            it->second.last_used = std::chrono::steady_clock::now();
            return std::shared_ptr<const KbMatrix>(it->second.matrix);
        }
        if (it != entries_.end()) {
            // Copies are only made under this lock: one held nowhere else can
            // be changed in place, out of the map, so nobody else gets it.
            Entry& e = it->second;
            std::shared_ptr<KbMatrix> stale = std::move(e.matrix);
            const bool updatable = stale.use_count() == 1 && e.generation && state->generation &&
                                   e.connection == db.serial() && state->changes >= e.changes;
            since = e.changes;
            previous_image = e.image;
            previous_fresh = e.fresh;
            entries_.erase(it);
            if (updatable) {
                current = std::move(stale);
            } else if (stale.use_count() == 1) {
                // The stale matrix's memory goes to its successor.
                stale->give_pages(spare);
            }
        }
    }
    bool updated = false;
    bool fresh = true;
    std::optional<MatrixStamp> image;
    if (current) {
        auto docs = changed_documents(db, base_id, since);
        if (!docs) return fail(docs.error());
        if (*docs) {
            auto s = current->update(db, base_id, **docs);
            updated = s && !too_many_removed(*current);
        }
        if (!updated) {
            current->give_pages(spare);
            current.reset();
        } else {
            fresh = previous_fresh;
            image = previous_image;
        }
    }
    bool trusted = false;
    if (!current && timings_.keep_images && state->generation) {
        {
            std::lock_guard lock(mutex_);
            trusted = !distrusted_.contains(base_id);
        }
        // The image of the base, brought up to date as a held matrix would be.
        if (auto found = trusted ? MatrixImage::load(db, base_id, &spare) : std::nullopt; found) {
            bool usable = found->stamp.generation == *state->generation && found->stamp.changes == state->changes;
            if (!usable && state->changes > found->stamp.changes) {
                auto docs = changed_documents(db, base_id, found->stamp.changes);
                if (!docs) return fail(docs.error());
                if (*docs) {
                    auto s = found->matrix->update(db, base_id, **docs);
                    usable = s && !too_many_removed(*found->matrix);
                }
            }
            if (usable) {
                current = std::move(found->matrix);
                image = found->stamp;
                fresh = false;
            } else {
                found->matrix->give_pages(spare);
            }
        }
    }
    if (!current) {
        // Built outside the lock: the janitor and other bases need not wait.
        auto built = KbMatrix::build(db, base_id, &spare);
        spare.clear();
        if (!built) return fail(built.error());
        current = std::move(*built);
    }
    spare.clear();
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[base_id];
        e.matrix = current;
        e.generation = state->generation;
        e.changes = state->changes;
        e.connection = db.serial();
        e.last_used = std::chrono::steady_clock::now();
        e.image = image;
        e.fresh = fresh;
        if (timings_.keep_images && state->generation && e.image != MatrixStamp{*state->generation, state->changes}) {
            unsaved_.insert(base_id);
        } else {
            unsaved_.erase(base_id);
        }
        if (!janitor_.joinable()) janitor_ = std::thread([this] { janitor_loop(); });
    }
    wake_.notify_all();
    return std::shared_ptr<const KbMatrix>(std::move(current));
}

void VectorMatrixCache::forget(Db& db, const std::string& base_id, const KbMatrix* stale) {
    // Unreadable, the state cannot clear the matrix: it goes all the same.
    auto state = read_state(db, base_id);
    std::shared_ptr<KbMatrix> dropped;  // let go outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(base_id); it != entries_.end() && it->second.matrix.get() == stale) {
        if (state && state->generation != it->second.generation) return;
        dropped = std::move(it->second.matrix);
        entries_.erase(it);
        // Its image may say the same: the next one comes from the tables.
        distrusted_.insert(base_id);
    }
}

void VectorMatrixCache::janitor_loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (entries_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<std::shared_ptr<KbMatrix>> released;
        for (auto it = entries_.begin(); it != entries_.end();) {
            const auto due = it->second.last_used + timings_.idle_release;
            if (due <= now) {
                released.push_back(std::move(it->second.matrix));
                it = entries_.erase(it);
            } else {
                next = std::min(next, due);
                ++it;
            }
        }
        if (!released.empty()) {
            // A query still holding one keeps it alive until it is done.
            lock.unlock();
            released.clear();
            give_memory_back();
            lock.lock();
            continue;
        }
        wake_.wait_until(lock, next);
    }
}

}  // namespace tolvaranix::store
