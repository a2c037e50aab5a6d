// The vector hits of some bases as the chat pipeline takes them: a candidate
// set opened on the bases, ranked, and its best rows read as hits, each with
// its score.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "context/store/retrieval.hpp"
#include "records/scoring.hpp"

namespace tolvaranix::testing {

inline Result<std::vector<records::ScoredHit>> rank_vectors(
    store::ContextStore& store, std::span<const std::string> bases, std::span<const float> query,
    std::uint32_t limit, std::span<const std::string> files = {}, std::span<const std::string> folders = {},
    store::VectorMatrixCache& cache = store::VectorMatrixCache::shared()) {
    auto set = store::VectorCandidateSet::open(store, bases, files, folders, cache);
    if (!set) return fail(set.error());
    auto ranked = set->rank(store, query, limit);
    if (!ranked) return fail(ranked.error());
    auto hits = set->read_hits(store, *ranked);
    if (!hits) return fail(hits.error());
    std::vector<records::ScoredHit> out;
    out.reserve(hits->size());
    for (auto& h : *hits) {
        const float score = h.score;
        out.emplace_back(score, std::move(h));
    }
    return out;
}

}  // namespace tolvaranix::testing
