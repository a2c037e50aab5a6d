#include "context/store/vector_matrix.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "context/store/retrieval.hpp"
#include "records/ordering.hpp"

namespace tolvaranix::store {
namespace {

constexpr std::uint32_t no_group = std::numeric_limits<std::uint32_t>::max();

// The rows of load_kb_vectors, without the content and paths.
constexpr std::string_view matrix_sql =
    "SELECT c.id, c.document_id, e.vector FROM chunks c\n"
    " JOIN embeddings e ON e.chunk_id = c.id\n"
    " JOIN documents d ON d.id = c.document_id\n"
    " WHERE d.knowledge_base_id = ?1 AND d.status = 'ready' AND d.canonical_document_id IS NULL";

void decode_into(std::span<const std::uint8_t> blob, std::vector<float>& out) {
    if constexpr (std::endian::native == std::endian::little) {
        out.resize(blob.size() / sizeof(float));
        if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
    } else {
        out = decode_embedding_blob(blob);
    }
}

Result<std::optional<std::int64_t>> read_generation(Db& db, const std::string& base_id) {
    auto stmt = db.prepare("SELECT generation FROM kb_generations WHERE knowledge_base_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, base_id); !s) return fail(s.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    auto g = stmt->get_int64(0);
    if (!g) return fail(g.error());
    return std::optional<std::int64_t>(*g);
}

void give_memory_back() {
#if defined(__GLIBC__)
    // The ids and tables come from the heap, which keeps freed pages otherwise.
    ::malloc_trim(0);
#endif
}

}  // namespace

Result<std::shared_ptr<KbMatrix>> KbMatrix::build(Db& db, const std::string& base_id, SparePages* spare) {
    auto stmt = db.prepare(matrix_sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, base_id); !s) return fail(s.error());

    auto m = std::make_shared<KbMatrix>();
    std::unordered_map<std::string, std::uint32_t> document_index;
    std::map<std::size_t, std::uint32_t> group_of_dims;
    std::vector<float> scratch;
    std::uint32_t last_document = 0;
    std::uint32_t last_group = no_group;
    std::size_t last_dims = 0;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto chunk_id = stmt->get_text_view(0);
        if (!chunk_id) return fail(chunk_id.error());
        auto doc_id = stmt->get_text_view(1);
        if (!doc_id) return fail(doc_id.error());
        auto blob = stmt->get_blob_view(2);
        if (!blob) return fail(blob.error());
        if (m->ids_.size() + chunk_id->size() > std::numeric_limits<std::uint32_t>::max() ||
            m->size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
            return fail("Trop de morceaux dans la base pour la recherche par vecteurs");
        }

        const auto row = static_cast<std::uint32_t>(m->size());
        m->ids_.append(*chunk_id);
        m->id_ends_.push_back(static_cast<std::uint32_t>(m->ids_.size()));
        // Rows of one document mostly come together: check the last one first.
        if (m->documents_.empty() || m->documents_[last_document] != *doc_id) {
            auto [it, added] =
                document_index.try_emplace(std::string(*doc_id), static_cast<std::uint32_t>(m->documents_.size()));
            if (added) m->documents_.emplace_back(*doc_id);
            last_document = it->second;
        }
        m->row_document_.push_back(last_document);

        decode_into(*blob, scratch);
        if (scratch.empty()) {
            m->row_group_.push_back(no_group);
            m->row_slot_.push_back(0);
            ++m->ungrouped_;
            continue;
        }
        if (last_group == no_group || last_dims != scratch.size()) {
            auto [it, added] =
                group_of_dims.try_emplace(scratch.size(), static_cast<std::uint32_t>(m->groups_.size()));
            if (added) m->groups_.push_back(Group{CosineBlocks(scratch.size(), spare), {}});
            last_group = it->second;
            last_dims = scratch.size();
        }
        Group& g = m->groups_[last_group];
        m->row_group_.push_back(last_group);
        m->row_slot_.push_back(static_cast<std::uint32_t>(g.rows.size()));
        if (!g.blocks.append(scratch)) return fail("Mémoire insuffisante pour les vecteurs de la base " + base_id);
        g.rows.push_back(row);
    }
    for (auto& g : m->groups_) g.blocks.stop_recycling();
    return m;
}

void KbMatrix::give_pages(SparePages& into) {
    for (auto& g : groups_) g.blocks.give_pages(into);
    groups_.clear();
}

std::string_view KbMatrix::chunk_id(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : id_ends_[row - 1];
    return std::string_view(ids_).substr(begin, id_ends_[row] - begin);
}

std::vector<float> KbMatrix::vector(std::size_t row) const {
    if (row_group_[row] == no_group) return {};
    return groups_[row_group_[row]].blocks.vector(row_slot_[row]);
}

std::size_t KbMatrix::bytes() const {
    std::size_t n = ids_.capacity() + (id_ends_.capacity() + row_document_.capacity() + row_group_.capacity() +
                                       row_slot_.capacity()) * sizeof(std::uint32_t);
    for (const auto& d : documents_) n += sizeof(std::string) + d.capacity();
    for (const auto& g : groups_) n += g.blocks.bytes() + g.rows.capacity() * sizeof(std::uint32_t);
    return n;
}

std::vector<KbMatrix::Ranked> KbMatrix::rank(std::span<const float> query, std::size_t limit,
                                             std::span<const char> keep_document, unsigned threads,
                                             float min_score, ScanPool* pool) const {
    std::vector<Ranked> out;
    if (limit == 0) return out;
    std::vector<char> keep_slots;
    bool zeros = ungrouped_ > 0;
    for (const auto& g : groups_) {
        if (g.blocks.dims() != query.size()) {
            zeros = true;
            continue;
        }
        std::span<const char> keep;
        if (!keep_document.empty()) {
            keep_slots.resize(g.rows.size());
            for (std::size_t k = 0; k < g.rows.size(); ++k) keep_slots[k] = keep_document[row_document_[g.rows[k]]];
            keep = keep_slots;
        }
        for (const auto& p : g.blocks.best(query, limit, min_score, keep, threads, CosineKernel::automatic, pool)) out.push_back({g.rows[p.slot], p.score});
    }
    // Rows of no group, and of groups of another length, keep the 0 the
    // scalar cosine gives them; equal as they are, only the first `limit`
    // of them can make the cut.
    if (zeros && 0.0f > min_score) {
        std::size_t taken = 0;
        for (std::uint32_t r = 0; r < size() && taken < limit; ++r) {
            const bool scored = row_group_[r] != no_group && groups_[row_group_[r]].blocks.dims() == query.size();
            if (scored || (!keep_document.empty() && !keep_document[row_document_[r]])) continue;
            out.push_back({r, 0.0f});
            ++taken;
        }
    }
    // The order of a stable sort by score: ties go by row.
    const auto before = [](const Ranked& a, const Ranked& b) {
        if (records::score_comes_before(a.score, b.score)) return true;
        if (records::score_comes_before(b.score, a.score)) return false;
        return a.row < b.row;
    };
    const std::size_t kept = std::min(limit, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), before);
    out.resize(kept);
    return out;
}

VectorMatrixCache::VectorMatrixCache(VectorCacheTimings timings, unsigned threads)
    : timings_(timings),
      threads_(threads > 0 ? threads : std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)),
      pool_(std::make_unique<ScanPool>(threads_ - 1)) {}

VectorMatrixCache::~VectorMatrixCache() {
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

std::size_t VectorMatrixCache::resident_bases() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t VectorMatrixCache::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

Result<std::shared_ptr<const KbMatrix>> VectorMatrixCache::matrix(Db& db, const std::string& base_id) {
    auto generation = read_generation(db, base_id);
    if (!generation) return fail(generation.error());
    SparePages spare;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(base_id);
        if (it != entries_.end() && it->second.generation == *generation) {
            it->second.last_used = std::chrono::steady_clock::now();
            return std::shared_ptr<const KbMatrix>(it->second.matrix);
        }
        if (it != entries_.end()) {
            // The stale matrix's memory goes to its successor, unless a query
            // elsewhere still reads it (copies are only made under this lock).
            std::shared_ptr<KbMatrix> stale = std::move(it->second.matrix);
            entries_.erase(it);
            if (stale.use_count() == 1) stale->give_pages(spare);
        }
    }
    // Built outside the lock: the janitor and other bases need not wait.
    auto built = KbMatrix::build(db, base_id, &spare);
    spare.clear();
    if (!built) return fail(built.error());
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[base_id];
        e.matrix = *built;
        e.generation = *generation;
        e.last_used = std::chrono::steady_clock::now();
        ++builds_;
        if (!janitor_.joinable()) janitor_ = std::thread([this] { janitor_loop(); });
    }
    wake_.notify_all();
    return std::shared_ptr<const KbMatrix>(*built);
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
