// Chunks, embedding vectors and code symbols of indexed documents.
//
// Indexing writes a document's chunks, vectors and symbols through its
// DocumentBatch (context/indexing), many documents per statement.
//
// Vector blob: the 32-bit floats in order, four little-endian bytes each, no
// header; an empty vector is an empty blob.
//
// Every call runs in one cycle of `store`; thread-safety is the store's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::store {

// One chunk as the relay lists it (value form only: keys come out by byte).
struct ChunkPreview {
    std::string id;
    std::string document_id;
    std::uint32_t index = 0;
    std::string preview;

    bool operator==(const ChunkPreview&) const = default;
};

inline auto json_record(json::Tag<ChunkPreview>) {
    return json::record<ChunkPreview>("ChunkPreview", json::field("id", &ChunkPreview::id),
                                      json::field("documentId", &ChunkPreview::document_id),
                                      json::field("index", &ChunkPreview::index),
                                      json::field("preview", &ChunkPreview::preview));
}

inline constexpr std::size_t chunk_preview_bytes = 200;

// The content when it is at most 200 bytes; otherwise its longest prefix of at
// most 200 bytes that ends on a character boundary, then "…".
std::string chunk_preview(std::string_view content);

// Read back by decode_embedding_blob (retrieval.hpp).
std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector);

// In chunk order; the first unreadable row fails the listing.
Result<std::vector<ChunkPreview>> list_document_chunks(ContextStore& store, std::string_view document_id);

struct ChunkWrite {
    std::uint32_t index = 0;
    std::string content;
    std::optional<std::vector<float>> vector;  // none: the chunk waits for one
};

struct CodeSymbolWrite {
    std::string link_id;
    std::string relative_path;
    std::string name;
    std::string kind;
    std::uint32_t line_number = 0;
    std::string signature;
};

}  // namespace tolvaranix::store
