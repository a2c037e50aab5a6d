// Ranking of stored material against the user's question: cosine similarity
// of embeddings, and the word scores of the user-memory facts.
//
// Pure functions: no I/O, no shared state, no failure. Callers order the
// results afterwards (records/ordering.hpp) and apply their own cuts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/context_records.hpp"

namespace tolvaranix::records {

using ScoredHit = std::pair<float, SearchHit>;
using ScoredText = std::pair<float, std::string>;
// The fact stays in the caller's list; the score counts matching query words.
using FactScore = std::pair<std::uint64_t, std::reference_wrapper<const UserMemoryFact>>;

// The one cosine of the program, in 32-bit floats with running sums in index
// order and the product of the two roots. 0.0 when the query is empty, the
// lengths differ or a norm is 0. Not clamped; a score that is not finite
// (NaN or infinite components, sums that overflow) is 0.0 too.
float cosine_similarity(std::span<const float> query, std::span<const float> candidate);

// One scored hit per candidate, in order; each hit's score is set too. The
// candidates' vectors are released as they are scored.
std::vector<ScoredHit> score_chunks_by_cosine(std::span<const float> query,
                                              std::vector<VectorCandidate> candidates);

// One scored text per (vector, text) pair, in order, text unchanged.
std::vector<ScoredText> score_texts_by_cosine(
    std::span<const float> query, std::vector<std::pair<std::vector<float>, std::string>> pairs);

// Runs of Unicode alphanumerics (Alphabetic, or Nd/Nl/No) of at least 3 UTF-8
// bytes, in order, duplicates kept. Case is left alone: pass the question
// already lower-cased with base::to_lower_full.
std::vector<std::string> collect_query_words(std::string_view text);

// For each fact, in order: how many query words occur as byte substrings of
// its lower-cased content (a word given twice counts twice). Score-0 facts
// are left out.
std::vector<FactScore> score_memory_facts(const std::vector<UserMemoryFact>& facts,
                                          const std::vector<std::string>& words);

// "- " followed by each fact's content as stored.
std::vector<std::string> format_memory_fact_lines(std::span<const FactScore> scores);

}  // namespace tolvaranix::records
