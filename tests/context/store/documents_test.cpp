/*
 * Exercises the document calls of the store: insert, list, read, status change, reset and delete.
 * Each test starts with one base made in SetUp, fills it through the store or with raw SQL, makes
 * the calls under test, and then checks the tables, the files on disk or the audit log directly.
 * Much of it turns on duplicates, which are rows that own no chunks and name another document in
 * canonical_document_id, so resetting or deleting that document has to settle what becomes of
 * them.
 */
#include "context/store/documents.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "context/indexing/batch_rows.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/chunks.hpp"
#include "kb_fixture.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
namespace fs = std::filesystem;

class Documents : public KbTest {
protected:
    void SetUp() override { kb = make_base(); }

    // A document with `n` chunks, each with a vector and one code symbol.
    std::string doc_with_content(const std::string& name, int n, const fs::path& path = "/nowhere") {
        // The default path lies outside the base folder, so a test that expects a file to be
        // removed has to pass its own path.
        auto id = insert_uploaded_document(store, kb, name, path, limits);
        EXPECT_TRUE(id) << id.error();
        // The link id is built from the document id, so several documents in one test get distinct
        // links, and the code symbol written below can name its own.
        exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES ('L-" + *id + "', '" + kb +
             "', 'repo', '/r')");
        std::vector<ChunkWrite> chunks;
        // Every chunk text starts with the same word, which lets a full-text search match all of
        // them. With n = 0 no chunk is written, but the document still gets its code symbol.
        for (int i = 0; i < n; ++i) chunks.push_back({std::uint32_t(i), "texte " + name, std::vector<float>{1.0f}});
        EXPECT_TRUE(indexing::testing::write_rows(store, *id, chunks, {{"L-" + *id, "a.cpp", "f", "function", 3, ""}}));
        return *id;
    }

    // Changes only the link and the status and leaves any chunks in place. Callers therefore build
    // the duplicate with n = 0, so that it has no chunks of its own.
    void make_duplicate(const std::string& dup, const std::string& canonical) {
        exec("UPDATE documents SET canonical_document_id = '" + canonical + "', status = 'ready' WHERE id = '" + dup + "'");
    }

    std::string kb;
};

TEST_F(Documents, ListingByByteOrderWithEveryKeyAndMediaType) {
    const fs::path stored = data_dir / "context" / kb / "Photo.JPG";
    // The names probe the extension rule: mixed case counts, a name that is nothing but an
    // extension counts, and "png" without a dot does not.
    for (const char* name : {"notes.txt", "Photo.JPG", "scan.Jpeg", ".png", ".jpeg", "image.gif", "png"}) {
        // The std::string makes this compare characters; two const char pointers would be compared
        // by address.
        ASSERT_TRUE(insert_uploaded_document(store, kb, name, name == std::string("Photo.JPG") ? stored : "/p", limits));
    }
    auto docs = list_documents(store, kb);
    ASSERT_TRUE(docs) << docs.error();
    std::vector<std::string> order;
    for (const auto& d : *docs) order.push_back(d.filename + "=" + d.media_type);
    // In byte order '.' sorts before capitals and capitals before small letters, so "Photo.JPG"
    // comes ahead of "image.gif" and sits at index 2, which the checks below rely on.
    EXPECT_EQ(order, (std::vector<std::string>{".jpeg=image", ".png=image", "Photo.JPG=image", "image.gif=text",
                                               "notes.txt=text", "png=text", "scan.Jpeg=image"}));
    const auto& photo = (*docs)[2];
    EXPECT_EQ(photo.external_path, stored.string());
    EXPECT_EQ(photo.status, "indexing");
    EXPECT_EQ(photo.source_type, "upload");
    // Comparing the whole text pins the key names, their order, and that an empty optional is
    // written as null instead of being left out.
    EXPECT_EQ(json::write_record(photo),
              R"({"id":")" + photo.id + R"(","knowledgeBaseId":")" + kb +
                  R"(","filename":"Photo.JPG","status":"indexing","chunkCount":0,"errorMessage":null,"sourceType":"upload",)"
                  R"("linkId":null,"relativePath":null,"externalPath":")" +
                  stored.string() + R"(","sourceMtime":null,"sourceSize":null,"mediaType":"image"})");
    // An unknown base is a success with an empty list, not an error.
    EXPECT_TRUE(list_documents(store, "no-such-base")->empty());
}

TEST_F(Documents, DuplicateListsItsCanonicalsChunkCount) {
    const std::string canonical = doc_with_content("a.txt", 3);
    // The duplicate is given no chunks, so the 3 listed for it can only come from its canonical.
    const std::string dup = doc_with_content("b.txt", 0);
    make_duplicate(dup, canonical);
    auto docs = list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].chunk_count, 3u);
    EXPECT_EQ(docs[1].chunk_count, 3u);
}

TEST_F(Documents, PerBaseLimitCountsEveryKindOfDocument) {
    limits.max_docs_per_base = 4;
    ASSERT_TRUE(insert_uploaded_document(store, kb, "a", "/a", limits));
    // With the upload above, this linked row in error and the duplicate after it make three rows
    // of different kinds. Under a limit of 4 one more upload fits and the next is refused; if
    // either kind were not counted, the fifth would get in.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, source_type, link_id, relative_path, "
         "status) VALUES ('l', '" + kb + "', 'l', '/l', 'linked', 'L', 'l', 'error')");
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, canonical_document_id) VALUES ('d', '" +
         kb + "', 'd', '/d', 'l')");
    ASSERT_TRUE(insert_uploaded_document(store, kb, "4th", "/4", limits));
    auto refused = insert_uploaded_document(store, kb, "5th", "/5", limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Limite de 4 documents par base atteinte");
    EXPECT_EQ(count("FROM documents"), 4);
}

TEST_F(Documents, UploadToAnUnknownBaseFailsOnTheForeignKey) {
    auto r = insert_uploaded_document(store, "nope", "a", "/a", limits);
    ASSERT_FALSE(r);
    // The text is SQLite's own, so the limit check lets an unknown base through and the insert
    // itself is what refuses it.
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
}

TEST_F(Documents, GetDocumentReadsTheFullRowOrNoRows) {
    const std::string id = insert_uploaded_document(store, kb, "a.md", "/dir/a.md", limits).value();
    auto d = get_document(store, id);
    ASSERT_TRUE(d) << d.error();
    // A fresh upload has its six optional fields empty and starts as "indexing".
    EXPECT_EQ(*d, (StoredDocument{id, kb, "a.md", "/dir/a.md", "upload", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, "indexing"}));
    // A missing document is an error here, unlike the empty list for a missing base.
    EXPECT_EQ(get_document(store, "nope").error(), "Query returned no rows");
    // A negative size is refused when the row is read. One such row makes the whole listing fail;
    // it is not skipped.
    exec("UPDATE documents SET source_size = -1 WHERE id = '" + id + "'");
    EXPECT_FALSE(get_document(store, id));
    EXPECT_FALSE(list_documents(store, kb));
}

TEST_F(Documents, StatusUpdateAlwaysOverwritesTheMessage) {
    const std::string id = insert_uploaded_document(store, kb, "a", "/a", limits).value();
    ASSERT_TRUE(set_document_status(store, id, "error", "boum"));
    EXPECT_EQ(list_documents(store, kb)->at(0).error_message, "boum");
    // Passing no message clears the earlier "boum", so a document that is indexed again does not
    // keep showing an old error.
    ASSERT_TRUE(set_document_status(store, id, "indexing", std::nullopt));
    auto d = list_documents(store, kb)->at(0);
    EXPECT_EQ(d.status, "indexing");
    EXPECT_EQ(d.error_message, std::nullopt);
    // An update that matches no row still counts as success, so callers can't use the result to
    // learn whether the document exists.
    EXPECT_TRUE(set_document_status(store, "nope", "ready", std::nullopt));
}

TEST_F(Documents, ResetOfADuplicateDeletesNothingOfItsCanonical) {
    const std::string canonical = doc_with_content("a", 2);
    const std::string dup = doc_with_content("b", 0);
    make_duplicate(dup, canonical);
    ASSERT_TRUE(reset_document_content(store, dup));
    // Both chunks belong to the canonical; a reset that followed canonical_document_id would bring
    // this to 0.
    EXPECT_EQ(count("FROM chunks"), 2);
    EXPECT_EQ(count("FROM documents"), 2);
}

// The duplicates' files still hold the bytes whose content goes: the first
// duplicate takes its own copy of it (chunks, vectors, full text under its own
// name) and the others become its duplicates; none is left without content.
TEST_F(Documents, ResetOfACanonicalClearsItsContentAndHandsACopyToItsDuplicates) {
    const std::string canonical = doc_with_content("a", 2);
    const std::string dup = doc_with_content("b", 0);
    const std::string other = doc_with_content("c", 0);
    make_duplicate(dup, canonical);
    make_duplicate(other, canonical);
    ASSERT_TRUE(reset_document_content(store, canonical));
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + canonical + "'"), 0);
    EXPECT_EQ(count("FROM code_symbols WHERE document_id = '" + canonical + "'"), 0);
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + canonical + "'"), "indexing");
    // The heir: ready, its own chunks with their vectors, found under its name.
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + dup + "'"), "ready");
    // A NULL here means the heir is no longer a duplicate but stands as a canonical itself.
    EXPECT_EQ(text("SELECT canonical_document_id FROM documents WHERE id = '" + dup + "'"), std::nullopt);
    // The join drops any chunk that has no vector, so 2 shows that the vectors were copied along
    // with the chunks.
    EXPECT_EQ(count("FROM chunks c JOIN embeddings e ON e.chunk_id = c.id WHERE c.document_id = '" + dup + "'"), 2);
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'texte' AND filename = 'b'"), 2);
    // The total equals the heir's two rows, so the full-text rows of the reset document are gone
    // too.
    EXPECT_EQ(count("FROM chunks_fts"), 2);
    // The other duplicate names the heir now.
    EXPECT_EQ(text("SELECT canonical_document_id FROM documents WHERE id = '" + other + "'"), dup);
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + other + "'"), "ready");
}

TEST_F(Documents, DeletingADuplicateRemovesOnlyItsRow) {
    const std::string canonical = doc_with_content("a", 2);
    const std::string dup = doc_with_content("b", 0);
    make_duplicate(dup, canonical);
    ASSERT_TRUE(delete_document(store, data_dir, dup));
    EXPECT_EQ(count("FROM documents"), 1);
    EXPECT_EQ(count("FROM chunks"), 2);
}

TEST_F(Documents, DeletingACanonicalUploadTakesItsContentAndFileAndReleasesItsDuplicates) {
    // The file is placed in the base's own folder under data_dir, since an upload stored elsewhere
    // is kept on deletion.
    const fs::path file = data_dir / "context" / kb / "a.txt";
    tolvaranix::testing::write_text(file, "a");
    const std::string canonical = doc_with_content("a.txt", 2, file);
    const std::string dup = doc_with_content("b.txt", 0);
    make_duplicate(dup, canonical);
    ASSERT_TRUE(delete_document(store, data_dir, canonical));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(count("FROM documents"), 1);
    // The uploaded duplicate is indexed at once, from the content it shared.
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + dup + "'"), "ready");
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + dup + "'"), 2);
    // Two vectors in the whole table: the heir has its copies and the deleted canonical left none
    // behind.
    EXPECT_EQ(count("FROM embeddings"), 2);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + canonical + "'"), 0);
    EXPECT_EQ(count("FROM code_symbols WHERE document_id = '" + canonical + "'"), 0);
    auto audit = list_audit_entries(store, 10, std::nullopt).value();
    // One deletion writes two entries, the first for the removed document and the second for the
    // duplicate that took over its content. The setup calls add none.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].target_id, canonical);
    EXPECT_EQ(audit[0].details, R"({"filename":"a.txt","knowledgeBaseId":")" + kb + R"(","sourceType":"upload"})");
    EXPECT_EQ(audit[1].target_id, dup);
    EXPECT_EQ(audit[1].action, "index");
    EXPECT_EQ(audit[1].details, R"({"canonicalDocumentId":")" + canonical + R"(","reason":"duplicate_released"})");
}

// A canonical that holds no content leaves its duplicates 'pending' with no
// stamp, for the next sync of their link.
TEST_F(Documents, DuplicatesOfACanonicalWithoutContentWaitForTheirSync) {
    const std::string canonical = doc_with_content("a", 0);
    const std::string dup = doc_with_content("b", 0);
    make_duplicate(dup, canonical);
    // Both stamps are given values first, so that finding them empty afterwards proves the reset
    // cleared them.
    exec("UPDATE documents SET source_mtime = 5, source_size = 5 WHERE id = '" + dup + "'");
    ASSERT_TRUE(reset_document_content(store, canonical));
    // In SQL, joining text with a NULL gives NULL, so COALESCE turns each empty column into '-'
    // and keeps the rest readable.
    EXPECT_EQ(text("SELECT status || '|' || COALESCE(source_mtime, '-') || '|' || COALESCE(canonical_document_id, '-') "
                   "FROM documents WHERE id = '" + dup + "'"),
              "pending|-|-");
}

TEST_F(Documents, DeletingKeepsFilesOutsideTheBaseFolderAndLinkedFiles) {
    const fs::path outside = tmp.path() / "user.txt";
    tolvaranix::testing::write_text(outside, "u");
    const std::string up = insert_uploaded_document(store, kb, "user.txt", outside, limits).value();
    // Both rows point at the same file, one as an upload from outside the base folder and one as a
    // linked document, so the single check at the end covers both deletions.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, source_type) VALUES ('l', '" + kb +
         "', 'user.txt', '" + outside.string() + "', 'linked')");
    ASSERT_TRUE(delete_document(store, data_dir, up));
    ASSERT_TRUE(delete_document(store, data_dir, "l"));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Documents, DeletingAnUnknownIdWritesNoAuditAndAMissingFileIsNoError) {
    ASSERT_TRUE(delete_document(store, data_dir, "nope"));
    EXPECT_TRUE(list_audit_entries(store, 10, std::nullopt)->empty());
    // The path is inside the base folder but nothing was written there, so the deletion does try
    // to remove a file that is absent, and it still succeeds and is logged.
    const std::string id = insert_uploaded_document(store, kb, "g", data_dir / "context" / kb / "g", limits).value();
    ASSERT_TRUE(delete_document(store, data_dir, id));
    EXPECT_EQ(list_audit_entries(store, 10, std::nullopt)->size(), 1u);
}

TEST_F(Documents, FileStaysWhenTheDeletionCycleCannotSeal) {
    const fs::path file = data_dir / "context" / kb / "a.txt";
    tolvaranix::testing::write_text(file, "a");
    const std::string id = insert_uploaded_document(store, kb, "a.txt", file, limits).value();
    // Makes the store's writes fail, so the deletion can't be committed. The file may go only once
    // the row is durably gone; otherwise a failed deletion would leave a document whose file is
    // lost.
    fault_plan().fail_all = true;
    EXPECT_FALSE(delete_document(store, data_dir, id));
    // The plan is shared state, so it is switched off before the database is used again.
    fault_plan().fail_all = false;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(count("FROM documents"), 1);
}

}  // namespace
}  // namespace tolvaranix::store
