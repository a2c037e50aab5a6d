// Retrieval over the knowledge bases: full-text chunk search (bm25 through
// chunks_fts), the chat pipeline's full-text and vector candidates, image
// vectors for vision chats, and the path and symbol lookups of repository
// links.
//
// Every operation runs its own store cycle(s) on the caller's thread and only
// reads; the label and hint helpers are pure functions. The vector readers
// keep each base's vectors in memory between queries (vector_matrix.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "context/store/vector_matrix.hpp"
#include "records/context_records.hpp"
#include "records/scoring.hpp"

namespace tolvaranix::store {

inline constexpr std::size_t source_label_max_chars = 48;

struct SourceLabel {
    std::string label;  // at most 48 characters: "…" and the last 47 when cut
    std::string source_path;
};

// The relative path when present and not empty, else the file name.
SourceLabel source_label(std::string_view filename, const std::optional<std::string>& relative_path);

// File hints match the end of the source path or anywhere in the file path;
// folder hints ("/" read as "\") anywhere in either. Both lists empty: true.
bool matches_path_filters(std::string_view file_path, std::string_view source_path,
                          std::span<const std::string> file_hints, std::span<const std::string> folder_hints);

// Chunk texts, best bm25 match first, at most `limit`.
Result<std::vector<std::string>> search_chunks_fts(ContextStore& store, std::span<const std::string> base_ids,
                                                   std::string_view query, std::uint32_t limit);

// At most `limit` hits passing the hints, from the best 4 × limit matches;
// scores fall from 1.0 by position in that over-fetch, floored at 0.05.
Result<std::vector<records::SearchHit>> rag_fts_candidates(ContextStore& store, std::span<const std::string> base_ids,
                                                           std::string_view query, std::uint32_t limit,
                                                           std::span<const std::string> file_hints,
                                                           std::span<const std::string> folder_hints);

struct ImageVector {
    std::vector<float> vector;
    std::string filepath;
};

struct CodeSymbolMatch {
    std::string name;
    std::string kind;
    std::string relative_path;
    std::uint32_t line_number = 0;
    std::string signature;

    bool operator==(const CodeSymbolMatch&) const = default;
};

// Little-endian floats; trailing bytes short of a float are ignored.
std::vector<float> decode_embedding_blob(std::span<const std::uint8_t> blob);

// Every embedded chunk of the ready, non-duplicate documents of each base
// (one cycle per base, bases in order, within a base by embedding rowid: the
// order of equal scores), filtered by the hints.
Result<std::vector<records::VectorCandidate>> load_kb_vectors(
    ContextStore& store, std::span<const std::string> base_ids, std::span<const std::string> file_hints,
    std::span<const std::string> folder_hints, VectorMatrixCache& cache = VectorMatrixCache::shared());

// The vector candidates of some bases (the rows load_kb_vectors gives, in
// the same order), held as the bases' in-memory matrices: ranked first, with
// content read afterwards only for the rows a caller keeps. The set keeps
// the matrices it was opened on alive; it may be ranked from any thread
// while the cache it was opened through lives (its threads do the scans).
class VectorCandidateSet {
public:
    struct Ranked {
        std::uint32_t base = 0;  // index into the opened base list
        std::uint32_t row = 0;
        float score = 0.0f;
    };

    // One read cycle for all the bases.
    static Result<VectorCandidateSet> open(ContextStore& store, std::span<const std::string> base_ids,
                                           std::span<const std::string> file_hints,
                                           std::span<const std::string> folder_hints,
                                           VectorMatrixCache& cache = VectorMatrixCache::shared());

    // Candidates that passed the hints, over all bases.
    std::size_t size() const { return size_; }

    // The first `limit` of the candidates scored by records::cosine_similarity
    // and stably sorted by score (what load_kb_vectors, score_chunks_by_cosine
    // and records::sort_by_score_desc give), leaving out
    // those scoring `min_score` or less. The vectors of the rows that can
    // make the cut are read in one read cycle; a row changed since the set
    // was opened is left out, and the next best take its place. A row found
    // stale while its base is unchanged makes the cache forget that base's
    // matrix.
    Result<std::vector<Ranked>> rank(ContextStore& store, std::span<const float> query, std::uint32_t limit,
                                     float min_score = -std::numeric_limits<float>::infinity()) const;
    std::string_view chunk_id(const Ranked& r) const;

    // The hits of the given rows with their scores, in order, in one read
    // cycle; a chunk removed since the set was opened is left out.
    Result<std::vector<records::SearchHit>> read_hits(ContextStore& store, std::span<const Ranked> rows) const;

private:
    struct Base {
        std::string id;
        std::shared_ptr<const KbMatrix> matrix;
        std::vector<char> keep;  // empty: every document
        std::size_t count = 0;
    };
    std::vector<Base> bases_;
    std::size_t size_ = 0;
    unsigned threads_ = 1;
    VectorMatrixCache* cache_ = nullptr;  // the one it was opened through
};

// The same rows, kept only for .png/.jpg/.jpeg file names.
Result<std::vector<ImageVector>> load_kb_image_vectors(ContextStore& store, std::span<const std::string> base_ids);

// LIKE lookups of the lower-cased text ("%" and "_" keep their meaning).
Result<std::vector<std::string>> search_document_paths(ContextStore& store, std::span<const std::string> link_ids,
                                                       std::string_view text, std::uint32_t limit);
Result<std::vector<CodeSymbolMatch>> search_code_symbols(ContextStore& store, std::span<const std::string> link_ids,
                                                         std::string_view text, std::uint32_t limit);

}  // namespace tolvaranix::store
