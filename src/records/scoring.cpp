// Built with -ffp-contract=off (src/CMakeLists.txt): a fused multiply-add
// would round differently from the plain products and sums, and every caller
// must get the same score for the same vectors.
#include "records/scoring.hpp"

#include <cmath>

#include <unicode/uchar.h>

#include "base/unicode.hpp"

namespace tolvaranix::records {

float cosine_similarity(std::span<const float> query, std::span<const float> candidate) {
    if (query.empty() || candidate.size() != query.size()) return 0.0f;
    float dot = 0.0f;
    float nq = 0.0f;
    float nc = 0.0f;
    // Raw pointers: unoptimised builds would call span's checked operator[]
    // three times per value.
    const float* q = query.data();
    const float* c = candidate.data();
    for (std::size_t i = 0, n = query.size(); i < n; ++i) {
        dot += q[i] * c[i];
        nq += q[i] * q[i];
        nc += c[i] * c[i];
    }
    if (nq == 0.0f || nc == 0.0f) return 0.0f;
    const float roots = std::sqrt(nq) * std::sqrt(nc);
    const float score = dot / roots;
    // Components beyond the 32-bit range read as infinities; a NaN score would
    // make every later comparison meaningless, so such a vector simply scores 0.
    return std::isfinite(score) ? score : 0.0f;
}

std::vector<ScoredHit> score_chunks_by_cosine(std::span<const float> query,
                                              std::vector<VectorCandidate> candidates) {
    std::vector<ScoredHit> out;
    out.reserve(candidates.size());
    for (auto& c : candidates) {
        const float score = cosine_similarity(query, c.vector);
        std::vector<float>().swap(c.vector);
        c.hit.score = score;
        out.emplace_back(score, std::move(c.hit));
    }
    return out;
}

std::vector<ScoredText> score_texts_by_cosine(
    std::span<const float> query, std::vector<std::pair<std::vector<float>, std::string>> pairs) {
    std::vector<ScoredText> out;
    out.reserve(pairs.size());
    for (auto& [vec, text] : pairs) {
        const float score = cosine_similarity(query, vec);
        std::vector<float>().swap(vec);
        out.emplace_back(score, std::move(text));
    }
    return out;
}

namespace {

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

constexpr std::size_t min_query_word_bytes = 3;

}  // namespace

std::vector<std::string> collect_query_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    std::size_t pos = 0;
    auto flush = [&](std::size_t end) {
        if (end - start >= min_query_word_bytes) words.emplace_back(text.substr(start, end - start));
    };
    while (pos < text.size()) {
        const base::Decoded d = base::decode_utf8_at(text, pos);
        // A bad byte decodes as U+FFFD, which is not alphanumeric: it separates.
        if (!is_alphanumeric(d.scalar)) {
            flush(pos);
            start = pos + d.length;
        }
        pos += d.length;
    }
    flush(text.size());
    return words;
}

std::vector<FactScore> score_memory_facts(const std::vector<UserMemoryFact>& facts,
                                          const std::vector<std::string>& words) {
    std::vector<FactScore> out;
    if (words.empty()) return out;
    for (const auto& fact : facts) {
        const std::string lowered = base::to_lower_full(fact.content);
        std::uint64_t score = 0;
        for (const auto& w : words) {
            if (lowered.find(w) != std::string::npos) ++score;
        }
        if (score > 0) out.emplace_back(score, std::cref(fact));
    }
    return out;
}

std::vector<std::string> format_memory_fact_lines(std::span<const FactScore> scores) {
    std::vector<std::string> lines;
    lines.reserve(scores.size());
    for (const auto& s : scores) lines.push_back("- " + s.second.get().content);
    return lines;
}

}  // namespace tolvaranix::records
