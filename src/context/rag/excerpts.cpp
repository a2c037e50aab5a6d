#include "context/rag/excerpts.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "context/store/retrieval.hpp"
#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"
#include "records/ordering.hpp"
#include "records/scoring.hpp"

namespace tolvaranix::rag {
namespace {

// The vector part ranks each base once: a base named twice adds only
// candidates that the chunk-id check would skip anyway.
std::vector<std::string> distinct(std::span<const std::string> ids) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

RetrievedExcerpts build_result(std::vector<records::SearchHit> chosen) {
    RetrievedExcerpts out;
    out.system_text = excerpts_header;
    out.system_text += "\n\n";
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        auto& hit = chosen[i];
        const auto n = static_cast<std::uint32_t>(i + 1);
        if (i > 0) out.system_text += "\n\n";
        out.system_text += fmt::format("[Extrait {}]\n{}", n, hit.content);
        out.citations.push_back({n, std::move(hit.source), std::move(hit.source_full), truncate_excerpt(hit.content),
                                 hit.score, std::move(hit.chunk_id), std::move(hit.document_id)});
    }
    return out;
}

store::VectorMatrixCache& cache_of(const RetrievalServices& services) {
    return services.cache ? *services.cache : store::VectorMatrixCache::shared();
}

}  // namespace

nlohmann::json citation_value(const ChatCitation& c) {
    nlohmann::json v = nlohmann::json::object();
    v["chunkId"] = c.chunk_id;
    v["documentId"] = c.document_id;
    v["excerpt"] = c.excerpt;
    v["index"] = c.index;
    v["score"] = std::isfinite(c.score) ? nlohmann::json(static_cast<double>(c.score)) : nlohmann::json(nullptr);
    v["source"] = c.source;
    v["sourceFull"] = c.source_full;
    return v;
}

nlohmann::json citations_payload(std::span<const ChatCitation> citations) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : citations) list.push_back(citation_value(c));
    return nlohmann::json{{"citations", std::move(list)}};
}

RetrievalServices RetrievalServices::for_host() {
    RetrievalServices s;
    s.embed = [](std::string_view text) { return ollama::ollama_embed(ollama::runtime(), embedding_model, text); };
    s.top_k = [] { return lib::get_rag_top_k(); };
    return s;
}

std::string truncate_excerpt(std::string_view content) {
    const std::string_view trimmed = base::trim_ws(content);
    if (base::scalar_count(trimmed) <= excerpt_max_chars) return std::string(trimmed);
    return base::truncate_scalars(trimmed, excerpt_max_chars) + "…";
}

Result<std::optional<RetrievedExcerpts>> retrieve_excerpts(store::ContextStore& store,
                                                           std::span<const std::string> base_ids,
                                                           std::string_view question,
                                                           std::span<const std::string> file_hints,
                                                           std::span<const std::string> folder_hints,
                                                           const RetrievalServices& services) {
    using Out = std::optional<RetrievedExcerpts>;
    if (base_ids.empty() || base::trim_ws(question).empty()) return Out{};
    const std::uint32_t top_k = std::max<std::uint32_t>(1, services.top_k ? services.top_k() : 5);

    const auto bases = distinct(base_ids);
    store::VectorMatrixCache& cache = cache_of(services);
    auto candidates = store::VectorCandidateSet::open(store, bases, file_hints, folder_hints, cache);
    if (!candidates) return fail(candidates.error());

    // The question is embedded (only when there are vectors to rank) while
    // the full-text search runs: neither depends on the other.
    std::vector<records::SearchHit> text_hits;
    std::vector<float> query;
    std::optional<std::string> embed_error;
    std::exception_ptr thrown[2];
    const auto full_text = [&] {
        auto fts = store::rag_fts_candidates(store, base_ids, question, top_k, file_hints, folder_hints);
        if (fts) text_hits = std::move(*fts);
    };
    if (candidates->size() > 0) {
        cache.scan_pool().run(2, [&](std::size_t task) {
            try {
                if (task == 0) {
                    auto embedded = services.embed(question);
                    if (embedded) {
                        query = std::move(*embedded);
                    } else {
                        embed_error = std::move(embedded.error());
                    }
                } else {
                    full_text();
                }
            } catch (...) {
                thrown[task] = std::current_exception();
            }
        });
        for (const auto& e : thrown) {
            if (e) std::rethrow_exception(e);
        }
    } else {
        full_text();
    }
    if (text_hits.empty() && candidates->size() == 0) return Out{};

    std::vector<records::SearchHit> chosen;
    std::set<std::string, std::less<>> seen;
    for (auto& hit : text_hits) {
        if (seen.insert(hit.chunk_id).second) chosen.push_back(std::move(hit));
    }

    if (candidates->size() > 0) {
        if (embed_error) return fail(std::move(*embed_error));
        // Only neighbours above the threshold come back. The walk below looks
        // at no more than top_k of them: every one it passes over is either
        // chosen or a full-text hit already chosen.
        std::vector<store::VectorCandidateSet::Ranked> keep;
        std::size_t taken = chosen.size();
        auto ranked = candidates->rank(store, query, top_k, similarity_threshold);
        if (!ranked) return fail(ranked.error());
        for (const auto& r : *ranked) {
            if (taken >= top_k) break;
            if (!seen.insert(std::string(candidates->chunk_id(r))).second) continue;
            keep.push_back(r);
            ++taken;
        }
        auto hits = candidates->read_hits(store, keep);
        if (!hits) return fail(hits.error());
        std::ranges::move(*hits, std::back_inserter(chosen));
    }

    if (chosen.size() > top_k) chosen.resize(top_k);
    if (chosen.empty()) return Out{};
    return Out(build_result(std::move(chosen)));
}

Result<std::vector<std::string>> retrieve_images(store::ContextStore& store, std::span<const std::string> base_ids,
                                                 std::string_view question, const RetrievalServices& services) {
    std::vector<std::string> paths;
    if (base::trim_ws(question).empty()) return paths;
    auto images = store::load_kb_image_vectors(store, base_ids);
    if (!images) return fail(images.error());
    if (images->empty()) return paths;
    auto query = services.embed(question);
    if (!query) return fail(query.error());

    std::vector<std::pair<std::vector<float>, std::string>> pairs;
    pairs.reserve(images->size());
    for (auto& image : *images) pairs.emplace_back(std::move(image.vector), std::move(image.filepath));
    auto scored = records::score_texts_by_cosine(*query, std::move(pairs));
    records::sort_scored_texts(scored);
    for (auto& [score, path] : scored) {
        if (paths.size() >= max_retrieved_images) break;
        if (!(score > similarity_threshold)) continue;
        if (std::ranges::find(paths, path) != paths.end()) continue;
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace tolvaranix::rag
