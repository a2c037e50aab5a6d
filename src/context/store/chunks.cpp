/*
 * Turns chunk rows into short previews for listing, and embedding vectors into the bytes stored
 * for them. The listing selects a document's chunks in index order and passes each row to the
 * preview reader, which relies on the column order of that SELECT.
 */
#include "context/store/chunks.hpp"

#include <bit>

#include "base/unicode.hpp"
#include "context/store/row_reads.hpp"

namespace tolvaranix::store {
namespace {

Result<ChunkPreview> read_preview(const Statement& row) {
    auto content = row.get_text_view(3);
    if (!content) return fail(content.error());
    ChunkPreview p;
    // The preview is cut straight from the column's view, so long content is not first copied
    // whole into a string.
    p.preview = chunk_preview(*content);
    auto id = row.get_text(0);
    if (!id) return fail(id.error());
    p.id = std::move(*id);
    auto doc = row.get_text(1);
    if (!doc) return fail(doc.error());
    p.document_id = std::move(*doc);
    auto index = detail::get_u32(row, 2);
    if (!index) return fail(index.error());
    p.index = *index;
    return p;
}

}  // namespace

std::string chunk_preview(std::string_view content) {
    if (content.size() <= chunk_preview_bytes) return std::string(content);
    // A two-byte character starting at byte 199 is left out whole, giving 199 bytes. The ellipsis
    // adds 3 bytes in UTF-8, so a preview can reach 203 bytes.
    std::string out(base::cut_at_char_boundary(content, chunk_preview_bytes));
    out += "\u2026";
    return out;
}

std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector) {
    std::vector<std::uint8_t> out(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        // Shifting the bits fixes the byte order whatever the host's: 1.0f is 0x3F800000 and is
        // written 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        out[i * 4 + 0] = static_cast<std::uint8_t>(bits);
        out[i * 4 + 1] = static_cast<std::uint8_t>(bits >> 8);
        out[i * 4 + 2] = static_cast<std::uint8_t>(bits >> 16);
        out[i * 4 + 3] = static_cast<std::uint8_t>(bits >> 24);
    }
    return out;
}


Result<std::vector<ChunkPreview>> list_document_chunks(ContextStore& store, std::string_view document_id) {
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<ChunkPreview>> {
        auto stmt =
            db.prepare("SELECT id, document_id, chunk_index, content FROM chunks WHERE document_id = ?1 ORDER BY "
                       "chunk_index");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(document_id); !s) return fail(s.error());
        return collect_rows<ChunkPreview>(*stmt, read_preview);
    });
}

}  // namespace tolvaranix::store
