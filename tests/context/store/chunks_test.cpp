/*
 * Checks chunk storage from the preview text and vector bytes up to whole content writes. The
 * first two tests call plain functions; the others share a fixture holding one base, one uploaded
 * document and one link row. They write rows through write_rows or replace_rows, then look at the
 * result through the listing or by direct SQL on the tables. Chunk ids are not chosen by the
 * tests, so rows are found by index or content and the id is read back.
 */
#include "context/store/chunks.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "context/store/documents.hpp"
#include "context/indexing/batch_rows.hpp"
#include "context/store/retrieval.hpp"
#include "kb_fixture.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
using indexing::testing::replace_rows;
using indexing::testing::write_rows;

class Chunks : public KbTest {
protected:
    void SetUp() override {
        kb = make_base();
        doc = insert_uploaded_document(store, kb, "a.txt", "/a.txt", limits).value();
        // Code symbols refer to a link by id: 'L' is the one a symbol can name here, and any other
        // id breaks the foreign key.
        exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES ('L', '" + kb + "', 'repo', '/r')");
    }

    // Returns the stored bytes undecoded, so a test can compare the exact layout. A failed read
    // also gives an empty vector, but it records a test failure first, so it cannot pass for a
    // stored empty blob.
    std::vector<std::uint8_t> blob_of(const std::string& chunk_id) {
        auto b = store.with_context_db_read([&](Db& db) {
            return db.query_row("SELECT vector FROM embeddings WHERE chunk_id = ?1",
                                [](const Statement& r) { return r.get_blob(0); }, chunk_id);
        });
        EXPECT_TRUE(b) << b.error();
        return b ? *b : std::vector<std::uint8_t>{};
    }

    std::string kb;
    std::string doc;
};

TEST(ChunkPreviewText, ByteLimitCutsOnACharacterBoundary) {
    const std::string ell = "\u2026";
    struct Case {
        std::string content;
        std::string preview;
    };
    const std::string two = "\u00e9";  // two bytes
    std::string twos;
    for (int i = 0; i < 150; ++i) twos += two;
    std::string hundred_twos;
    for (int i = 0; i < 100; ++i) hundred_twos += two;
    // The x shifts each é to an odd offset, so the 100th takes bytes 199 and 200. A cut after 200
    // bytes would split it; the preview therefore keeps 199 bytes: the x and 99 whole characters.
    const std::string odd = "x" + hundred_twos;  // byte 200 falls inside the 100th é
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {std::string(200, 'a'), std::string(200, 'a')},
             {std::string(201, 'a'), std::string(200, 'a') + ell},
             {twos, hundred_twos + ell},
             {odd, "x" + hundred_twos.substr(0, 198) + ell},
         }) {
        EXPECT_EQ(chunk_preview(c.content), c.preview) << c.content.size();
        // 200 bytes of text at the most, plus the three bytes of the ellipsis in UTF-8.
        EXPECT_LE(chunk_preview(c.content).size(), 203u);
    }
}

TEST(VectorBlob, LittleEndianFloatsWithNoHeader) {
    const std::vector<float> v{1.0f, -2.5f};
    // 1.0f is 0x3F800000 and -2.5f is 0xC0200000, each written lowest byte first.
    EXPECT_EQ(encode_vector_blob(v), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
    EXPECT_TRUE(encode_vector_blob({}).empty());
    EXPECT_EQ(decode_embedding_blob(encode_vector_blob(v)), v);
    // The one reader's rule: bytes short of a float at the end are ignored.
    auto odd = encode_vector_blob(v);
    // Eleven bytes now: two whole floats and three left over.
    odd.insert(odd.end(), {1, 2, 3});
    EXPECT_EQ(decode_embedding_blob(odd), v);
}

TEST_F(Chunks, ListingIsInChunkOrderWithPreviewsAndSortedValueKeys) {
    // Written out of order, so that insertion order cannot pass for chunk order.
    ASSERT_TRUE(write_rows(store, doc,
                           {{2, "chunk 2", std::nullopt},
                            {0, "chunk 0", std::nullopt},
                            {1, "chunk 1", std::nullopt},
                            {3, std::string(250, 'z'), std::nullopt}}));
    auto list = list_document_chunks(store, doc);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*list)[i].index, i);
        EXPECT_EQ((*list)[i].preview, "chunk " + std::to_string(i));
        EXPECT_EQ((*list)[i].document_id, doc);
    }
    EXPECT_EQ((*list)[3].preview, std::string(200, 'z') + "\u2026");
    EXPECT_EQ(json::to_value((*list)[0]).dump(),
              R"({"documentId":")" + doc + R"(","id":")" + (*list)[0].id + R"(","index":0,"preview":"chunk 0"})");
    // An unknown document gives an empty list, not an error.
    EXPECT_TRUE(list_document_chunks(store, "other")->empty());
}

TEST_F(Chunks, NegativeIndexFailsTheListing) {
    ASSERT_TRUE(write_rows(store, doc, {{0, "a", std::nullopt}}));
    // The single bad row must fail the whole listing, not be skipped or wrapped to a large
    // unsigned index.
    exec("UPDATE chunks SET chunk_index = -1");
    EXPECT_FALSE(list_document_chunks(store, doc));
}

TEST_F(Chunks, AnEmptyVectorIsAnEmptyBlob) {
    // A vector with no floats is not the same as no vector: it still gets its embeddings row,
    // where nullopt gets none.
    ASSERT_TRUE(write_rows(store, doc, {{0, "a", std::vector<float>{}}}));
    EXPECT_EQ(count("FROM embeddings"), 1);
    EXPECT_TRUE(blob_of(text("SELECT id FROM chunks").value()).empty());
}

TEST_F(Chunks, ContentWriteReplacesChunksVectorsAndSymbolsInOneCycle) {
    ASSERT_TRUE(write_rows(store, doc, {{0, "ancien texte", std::nullopt}}));  // replaced by the write
    // Taken after the first write, so only the replacement is counted.
    const int seals_before = keys->calls;
    ASSERT_TRUE(replace_rows(store, doc, {{0, "premier", std::vector<float>{1.0f, -2.5f}}, {1, "second", std::nullopt}},
                             {{"L", "a.cpp", "main", "function", 7, "int main()"}}));
    EXPECT_LE(keys->calls - seals_before, 1) << "one cycle, one seal";
    EXPECT_EQ(count("FROM chunks"), 2);
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'premier'"), 1);
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'ancien'"), 0);
    // The vector belongs to its own chunk.
    EXPECT_EQ(blob_of(text("SELECT id FROM chunks WHERE chunk_index = 0").value()),
              encode_vector_blob(std::vector<float>{1.0f, -2.5f}));
    // The second chunk came without a vector, so it adds no row.
    EXPECT_EQ(count("FROM embeddings"), 1);
    EXPECT_EQ(text("SELECT document_id FROM code_symbols WHERE name = 'main'"), doc);
}

TEST_F(Chunks, FailedContentWriteLeavesTheEarlierContentWhole) {
    ASSERT_TRUE(write_rows(store, doc, {{0, "gardé", std::nullopt}}));
    // The unknown link fails the symbol insert after the earlier chunks were deleted.
    auto r = replace_rows(store, doc, {{0, "nouveau", std::nullopt}}, {{"no-link", "a", "f", "k", 1, ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
    // The deletion is undone together with the failed insert.
    EXPECT_EQ(text("SELECT content FROM chunks"), "gardé");
    EXPECT_EQ(count("FROM chunks_fts"), 1);
}

}  // namespace
}  // namespace tolvaranix::store
