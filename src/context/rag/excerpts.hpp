// Retrieval of excerpts: the chunks of the chat's knowledge bases handed to
// the model as numbered excerpts (full-text hits first, then the chunks whose
// embedding is closest to the question's), the citations that describe them
// to a client, and the stored pictures closest to the question for a vision
// model.
//
// Vector candidates are ranked in the bases' in-memory matrices; content is
// read only for the chunks kept. Every call blocks (store cycles, one
// embedding request): run it on the blocking pool. The embedding request
// and the full-text search of retrieve_excerpts run side by side, one of
// them on a thread of the matrix cache's pool, so `embed` must not rely on
// the caller's thread. Nothing is kept between calls, and calls may run on
// any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "context/store/vector_matrix.hpp"

namespace tolvaranix::rag {

inline constexpr std::string_view embedding_model = "nomic-embed-text";
// Embedding neighbours must score strictly above this.
inline constexpr float similarity_threshold = 0.1f;
inline constexpr std::size_t excerpt_max_chars = 220;
inline constexpr std::size_t max_retrieved_images = 3;
inline constexpr std::string_view excerpts_header =
    "Utilise les extraits suivants comme contexte pour répondre. Cite les sources [n] quand tu t'appuies sur un "
    "extrait. Si l'information n'y figure pas, indique-le clairement.";

struct ChatCitation {
    std::uint32_t index = 0;  // from 1, as in "[Extrait n]"
    std::string source;
    std::string source_full;
    std::string excerpt;
    float score = 0.0f;
    std::string chunk_id;
    std::string document_id;

    bool operator==(const ChatCitation&) const = default;
};

// Keys by byte; the score widened to a double, null when not finite.
nlohmann::json citation_value(const ChatCitation& c);
// {"citations": [...]}, the payload of "chat.citations".
nlohmann::json citations_payload(std::span<const ChatCitation> citations);

struct RetrievedExcerpts {
    std::string system_text;
    std::vector<ChatCitation> citations;
};

// What retrieval needs beyond the store.
struct RetrievalServices {
    // The question's embedding (model "nomic-embed-text").
    std::function<Result<std::vector<float>>(std::string_view text)> embed;
    // How many excerpts at most (at least 1 is used).
    std::function<std::uint32_t()> top_k;
    store::VectorMatrixCache* cache = nullptr;  // null: the shared one

    // The local model server of the host and the "ragTopK" setting.
    static RetrievalServices for_host();
};

// Trimmed; past 220 characters, the first 220 and "…".
std::string truncate_excerpt(std::string_view content);

// None when nothing was chosen (no base, a blank question, no candidate).
// A full-text failure only drops the full-text hits; a failure to read the
// vectors or to embed the question is the result.
Result<std::optional<RetrievedExcerpts>> retrieve_excerpts(store::ContextStore& store,
                                                           std::span<const std::string> base_ids,
                                                           std::string_view question,
                                                           std::span<const std::string> file_hints,
                                                           std::span<const std::string> folder_hints,
                                                           const RetrievalServices& services);

// At most 3 image file paths, closest first, each once.
Result<std::vector<std::string>> retrieve_images(store::ContextStore& store, std::span<const std::string> base_ids,
                                                 std::string_view question, const RetrievalServices& services);

}  // namespace tolvaranix::rag
