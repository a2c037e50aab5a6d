/*
 * Drives the linked-document operations of the store and reads the rows back, partly through store
 * functions and partly through raw SQL, so that a wrong write cannot hide behind a matching wrong
 * read. A linked file is known by its link and relative path, and its row moves between two
 * states: unique, owning its chunks, or duplicate, owning none and naming a canonical row that
 * does. Most tests build rows with indexed(), bring about one event, then check which row holds
 * the content afterwards. The recurring rule is that shared content must survive as long as one
 * ready row still uses it. The hash and file-stamp tests at the end need no store.
 */
#include "context/store/linked_documents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "context/indexing/batch_rows.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/chunks.hpp"
#include "context/store/dedup.hpp"
#include "context/store/links.hpp"
#include "kb_fixture.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
namespace fs = std::filesystem;

// L and M belong to the same base, so a duplicate can sit under another link than its canonical. O
// belongs to the second base, which shows that content is not matched across bases.
class Linked : public KbTest {
protected:
    void SetUp() override {
        kb = make_base();
        other_kb = make_base("Autre");
        // The bases are made first because a link row refers to its base by foreign key.
        exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES ('L', '" + kb +
             "', 'folder', '/src'), ('M', '" + kb + "', 'folder', '/m'), ('O', '" + other_kb + "', 'folder', '/o')");
    }

    // The base follows from the link: "O" gives other_kb, any other name gives kb. The root is
    // /src under M and O too, and no file is created on disk. The stamp is fixed at time 100 and
    // size 10, which later checks rely on.
    LinkedFile file(const std::string& rel, const std::string& link = "L") {
        return LinkedFile{link == "O" ? other_kb : kb, link, fs::path("/src") / rel, rel, 100, 10};
    }

    // Ingests and indexes a unique file: chunks, then ready, then its hash.
    std::string indexed(const std::string& rel, const std::string& hash, const std::string& link = "L") {
        const std::string id = upsert_linked(file(rel, link), limits).value();
        // One chunk with one vector per document: the chunk counts of 1 and the full-text search
        // for 'contenu' below rest on this. The checks are EXPECT, not ASSERT, because ASSERT
        // returns without a value and cannot be used in a function that returns a string.
        EXPECT_TRUE(indexing::testing::write_rows(store, id, {{0, "contenu " + rel, std::vector<float>{1.0f}}}));
        EXPECT_TRUE(set_document_status(store, id, "ready", std::nullopt));
        EXPECT_TRUE(set_hash(id, hash));
        return id;
    }

    std::string kb, other_kb;
};

// The pair is the link id and the relative path. The document named canonical is only a bystander
// here: its chunk has to survive, which shows that the reset deletes by document and not by link
// or base.
TEST_F(Linked, SecondUpsertOfThePairReturnsTheSameIdResetToIndexing) {
    const std::string canonical = indexed("c.txt", "h");
    const std::string id = indexed("a.txt", "own");
    // Plants an error message so that the upsert has something to clear; otherwise the NULL check
    // below would pass without proving anything.
    exec("UPDATE documents SET error_message = 'x' WHERE id = '" + id + "'");
    auto again = upsert_linked(file("a.txt"), limits);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, id);
    auto d = get_document(store, id).value();
    EXPECT_EQ(d.content_hash, std::nullopt);
    EXPECT_EQ(d.canonical_document_id, std::nullopt);
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + id + "'"), "indexing");
    EXPECT_EQ(text("SELECT error_message FROM documents WHERE id = '" + id + "'"), std::nullopt);
    // What was indexed from the file's earlier bytes is gone before re-indexing.
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "'"), 0);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + canonical + "'"), 1);
    EXPECT_EQ(d.source_type, "linked");
    EXPECT_EQ(d.relative_path, "a.txt");
    EXPECT_EQ(d.source_mtime, 100);
    EXPECT_EQ(d.source_size, 10u);
}

// With a limit of 2, one unique row and one duplicate fill the base, so both kinds count. A third
// path is then refused by either call.
TEST_F(Linked, LimitAppliesToNewPairsOnly) {
    limits.max_docs_per_base = 2;
    ASSERT_TRUE(upsert_linked(file("a"), limits));
    // The canonical id "x" names no document; the row is still written, and only the number of
    // rows matters here.
    ASSERT_TRUE(upsert_duplicate(file("b"), "h", "x", limits));
    EXPECT_EQ(upsert_linked(file("c"), limits).error(), "Limite de 2 documents par base atteinte");
    EXPECT_EQ(upsert_duplicate(file("c"), "h", "x", limits).error(),
              "Limite de 2 documents par base atteinte");
    // The base is full, but these pairs already have rows, so updating them adds none and must
    // pass. A limit checked before looking up the pair would block every re-index in a full base.
    EXPECT_TRUE(upsert_linked(file("a"), limits));
    EXPECT_TRUE(upsert_duplicate(file("b"), "h", "x", limits));
}

TEST_F(Linked, NonUnicodeFileNameFallsBackToTheRelativePath) {
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a plain '.' follows it, so the name
    // is not valid text.
    const std::string bad = std::string("caf") + char(0xE9) + ".txt";
    // Built by hand because file() would put the same bad name into the relative path, leaving no
    // readable text to fall back to.
    LinkedFile f{kb, "L", fs::path("/src") / bad, "dossier/cafe.txt", 1, 1};
    const std::string id = upsert_linked(f, limits).value();
    auto d = get_document(store, id).value();
    EXPECT_EQ(d.filename, "dossier/cafe.txt");
    // The full path has no fallback: its one bad byte becomes U+FFFD and the rest is kept.
    EXPECT_EQ(d.filepath, "/src/caf\uFFFD.txt");
}

TEST_F(Linked, FindCanonicalSkipsOtherBasesUnreadyDuplicatesAndTheExcludedId) {
    const std::string ready = indexed("a", "h");
    // Ready and with the same hash, so the base is the only thing that keeps this row from being
    // chosen.
    const std::string foreign = indexed("o", "h", "O");
    (void)foreign;
    EXPECT_EQ(find_canonical_document(store, kb, "h", std::nullopt), ready);
    // With the ready row excluded, the one in the other base is the only match left, and it must
    // still not be returned.
    EXPECT_EQ(find_canonical_document(store, kb, "h", ready), std::nullopt);
    EXPECT_EQ(find_canonical_document(store, kb, "other-hash", std::nullopt), std::nullopt);
    // The raw update leaves the hash in place, so the status alone rules the row out.
    for (const char* status : {"indexing", "error"}) {
        exec(std::string("UPDATE documents SET status = '") + status + "' WHERE id = '" + ready + "'");
        EXPECT_EQ(find_canonical_document(store, kb, "h", std::nullopt), std::nullopt) << status;
    }
    // Ready again with its hash intact, so the canonical id is the one remaining reason to skip
    // the row. A duplicate has no chunks of its own to share.
    exec("UPDATE documents SET status = 'ready', canonical_document_id = 'x' WHERE id = '" + ready + "'");
    EXPECT_EQ(find_canonical_document(store, kb, "h", std::nullopt), std::nullopt);
}

// The life of one row through ingest, duplicate, re-index and mark-ready.
TEST_F(Linked, DedupStateTransitions) {
    const std::string canonical = indexed("orig.txt", "H");
    // Folds a row into one string, such as "ready|H|-" for a unique ready row with hash H.
    // COALESCE is needed because in SQL a NULL joined with || makes the whole result NULL, and the
    // row would then read as "gone".
    auto row = [&](const std::string& id) -> std::string {
        if (count("FROM documents WHERE id = '" + id + "'") == 0) return "gone";
        return text("SELECT status || '|' || COALESCE(content_hash, '-') || '|' || COALESCE(canonical_document_id, "
                    "'-') FROM documents WHERE id = '" + id + "'")
            .value_or("gone");
    };
    EXPECT_EQ(row(canonical), "ready|H|-");

    // Same bytes elsewhere: a ready duplicate with no chunks of its own.
    const std::string copy = upsert_duplicate(file("copy.txt"), "H", canonical, limits).value();
    EXPECT_EQ(row(copy), "ready|H|" + canonical);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + copy + "'"), 0);

    // The copy's file changes: back to a unique row being indexed.
    EXPECT_EQ(upsert_linked(file("copy.txt"), limits).value(), copy);
    EXPECT_EQ(row(copy), "indexing|-|-");
    // The word "neuf" occurs in no other chunk of this test, so a full-text search for it speaks
    // of this chunk alone. The chunk has no vector, which write_rows accepts.
    ASSERT_TRUE(indexing::testing::write_rows(store, copy, {{0, "neuf", std::nullopt}}));
    ASSERT_TRUE(set_document_status(store, copy, "ready", std::nullopt));
    ASSERT_TRUE(set_hash(copy, "N"));
    EXPECT_EQ(row(copy), "ready|N|-");

    // Re-indexed to the canonical's bytes again: it loses its own chunks first.
    ASSERT_TRUE(mark_ready(copy, "H", canonical));
    EXPECT_EQ(row(copy), "ready|H|" + canonical);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + copy + "'"), 0);
    // The full-text rows must go together with the chunks, or a search would still hit deleted
    // text.
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'neuf'"), 0);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + canonical + "'"), 1);

    // An indexed unique row that turns out to duplicate another loses its chunks too.
    const std::string third = indexed("third.txt", "T");
    EXPECT_EQ(upsert_duplicate(file("third.txt"), "H", canonical, limits).value(), third);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + third + "'"), 0);

    // The canonical's own file changes: the first duplicate takes a copy of
    // the content it shared, the other names it now.
    EXPECT_EQ(upsert_linked(file("orig.txt"), limits).value(), canonical);
    // Before the change, copy and third both named the canonical. Now copy has no canonical and
    // one chunk of its own, and third names copy, so no row depends on one whose content is being
    // replaced.
    EXPECT_EQ(row(copy), "ready|H|-");
    EXPECT_EQ(row(third), "ready|H|" + copy);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + canonical + "'"), 0);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + copy + "'"), 1);
}

// A row naming itself would give up its chunks in favour of a canonical that no longer has any.
// Both ways in are tried: mark_ready gets the id directly, while upsert_duplicate reaches the same
// id through the path "a".
TEST_F(Linked, NoDocumentIsItsOwnDuplicate) {
    const std::string id = indexed("a", "H");
    EXPECT_EQ(mark_ready(id, "H", id).error(), self_duplicate_error);
    EXPECT_EQ(upsert_duplicate(file("a"), "H", id, limits).error(), self_duplicate_error);
    // The refusal leaves the content untouched.
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "'"), 1);
}

TEST_F(Linked, StaleRemovalKeepsListedPathsAndAuditsEachRemoval) {
    const std::string a = indexed("a.txt", "A");
    const std::string b = indexed("b.txt", "B");
    // Under M and absent from the keep list, yet it stays: only rows of the link being synced are
    // candidates.
    const std::string other = indexed("m.txt", "M", "M");
    // A linked row whose relative path is NULL. No listed path matches it, so it counts as stale.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, source_type, link_id) VALUES ('np', '" +
         kb + "', 'np', '/np', 'linked', 'L')");
    // "B.TXT" does not protect b.txt, because paths are compared with their case.
    auto removed = remove_stale_linked_documents(store, "L", {"a.txt", "B.TXT"});
    ASSERT_TRUE(removed) << removed.error();
    // Both sides are sorted because the test relies on no particular order of the returned ids.
    std::sort(removed->begin(), removed->end());
    std::vector<std::string> expect{b, "np"};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(*removed, expect);
    EXPECT_EQ(count("FROM documents WHERE id = '" + a + "'"), 1);
    EXPECT_EQ(count("FROM documents WHERE id = '" + other + "'"), 1);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + b + "'"), 0);
    auto audit = list_audit_entries(store, 10, "delete").value();
    ASSERT_EQ(audit.size(), 2u);
    for (const auto& e : audit) {
        EXPECT_EQ(e.target_type, "document");
        // For the row without a relative path the audit entry carries an empty string, not null.
        const std::string rel = e.target_id == b ? "b.txt" : "";
        EXPECT_EQ(e.details, R"({"linkId":"L","reason":"stale_link_sync","relativePath":")" + rel + R"("})");
    }
    // The empty text keeps a row without a relative path.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, source_type, link_id) VALUES ('np2', '" +
         kb + "', 'np', '/np', 'linked', 'L')");
    EXPECT_EQ(remove_stale_linked_documents(store, "L", {"", "a.txt"})->size(), 0u);
    // An empty list keeps nothing: a.txt and np2 are the link's remaining rows, hence 2.
    EXPECT_EQ(remove_stale_linked_documents(store, "L", {})->size(), 2u);
}

TEST_F(Linked, RemovingAStaleCanonicalHandsItsContentToItsDuplicate) {
    const std::string canonical = indexed("a.txt", "H");
    const std::string dup = upsert_duplicate(file("copy.txt", "M"), "H", canonical, limits).value();
    // With nothing to keep, the canonical under L goes, while its duplicate under M is out of
    // reach of this removal.
    ASSERT_TRUE(remove_stale_linked_documents(store, "L", {}));
    // The copy under M holds the content now, its stamp kept: its next sync has nothing to do.
    EXPECT_EQ(find_canonical_document(store, kb, "H", std::nullopt), dup);
    auto docs = list_link_documents(store, "M").value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].id, dup);
    EXPECT_EQ(docs[0].canonical_document_id, std::nullopt);
    EXPECT_EQ(docs[0].status, "ready");
    EXPECT_EQ(docs[0].source_mtime, 100);
    // The copied chunk still reads "contenu a.txt", but its full-text row carries the name
    // copy.txt, so the text is found under the file that now holds it.
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'contenu' AND filename = 'copy.txt'"), 1);
}

// Recording a stamp writes the time and size only; hash and status stay, so an unchanged file need
// not be indexed again.
TEST_F(Linked, StampIsRecordedOnItsOwn) {
    const std::string a = indexed("a.txt", "A");
    ASSERT_TRUE(record_stamp(a, 1700000000, 4096));
    auto d = get_document(store, a).value();
    EXPECT_EQ(d.source_mtime, 1700000000);
    EXPECT_EQ(d.source_size, 4096u);
    EXPECT_EQ(d.content_hash, "A");
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + a + "'"), "ready");
    // An unknown id changes no row and is not an error.
    EXPECT_TRUE(record_stamp("inconnu", 1, 1));
}

TEST_F(Linked, DeletingByPathTakesOnlyThatDocumentAndReleasesItsDuplicates) {
    const std::string a = indexed("a.txt", "H");
    const std::string b = indexed("b.txt", "B");
    const std::string dup = upsert_duplicate(file("copie.txt", "M"), "H", a, limits).value();
    // This call takes the open Db, so it runs inside a cycle that the caller opens on the store.
    ASSERT_TRUE(store.with_context_db([](Db& db) { return delete_link_document_by_path(db, "L", "a.txt"); }));
    EXPECT_EQ(count("FROM documents WHERE id = '" + a + "'"), 0);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + a + "'"), 0);
    EXPECT_EQ(count("FROM documents WHERE id = '" + b + "'"), 1);
    EXPECT_EQ(get_document(store, dup).value().canonical_document_id, std::nullopt);
    // The filter matters: releasing the duplicate is logged under the action 'index', so only the
    // deletion is counted here.
    auto audit = list_audit_entries(store, 10, "delete").value();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].target_id, a);
    EXPECT_EQ(audit[0].details, R"({"filename":"a.txt","knowledgeBaseId":")" + kb + R"(","sourceType":"linked"})");
    // A path without a row is a success, so deleting twice does no harm.
    EXPECT_TRUE(store.with_context_db([](Db& db) { return delete_link_document_by_path(db, "L", "absent.txt"); }));
}

TEST_F(Linked, ListLinkDocumentsReadsFullRowsAndFailsOnABadOne) {
    const std::string a = indexed("a.txt", "A");
    auto docs = list_link_documents(store, "L");
    ASSERT_TRUE(docs) << docs.error();
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0].id, a);
    EXPECT_EQ((*docs)[0].content_hash, "A");
    // A negative size cannot be read as a valid row, and one such row fails the whole listing
    // instead of being left out of it.
    exec("UPDATE documents SET source_size = -1 WHERE id = '" + a + "'");
    EXPECT_FALSE(list_link_documents(store, "L"));
}

// The text must match exactly, so upper-case hex digits would fail. Empty input has a digest like
// any other.
TEST(ContentHash, Sha256InLowerHex) {
    EXPECT_EQ(compute_content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(compute_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileStamp, WholeSecondsSince1970) {
    tolvaranix::testing::TempDir t;
    const fs::path f = t / "f.txt";
    tolvaranix::testing::write_text(f, "x");
    // Access time first, then modification time, both 1.9 seconds after the epoch. The stamp must
    // be 1: the fraction is cut off, where rounding would give 2.
    const struct timeval times[2] = {{1, 900000}, {1, 900000}};
    ASSERT_EQ(::utimes(f.c_str(), times), 0);
    EXPECT_EQ(read_file_stamp(f).value(), 1u);
    EXPECT_FALSE(read_file_stamp(t / "missing"));
    const struct timeval before[2] = {{-5, 0}, {-5, 0}};
    // A time before 1970 is reported as a failure, not wrapped round to a huge number of seconds.
    ASSERT_EQ(::utimes(f.c_str(), before), 0);
    EXPECT_FALSE(read_file_stamp(f));
}

// An uploaded duplicate of a linked file is not changed into nothing when
// its canonical goes: whether the canonical's file changes, goes stale or its
// link is removed, the upload keeps its row and takes a copy of the content
// it shared (a document of its own, still searchable), the linked copy names
// it, and the release is audited.
TEST_F(Linked, DuplicatesOutliveTheirCanonical) {
    enum class Event { file_changed, file_gone, link_removed };
    // The three rounds share one store, so each has to leave the base and its links as it found
    // them.
    for (Event event : {Event::file_changed, Event::file_gone, Event::link_removed}) {
        exec("DELETE FROM audit_log");
        const std::string canonical = indexed("c.txt", "H");
        const fs::path kept = tmp.path() / "upload.txt";
        const std::string upload = insert_uploaded_document(store, kb, "upload.txt", kept, limits).value();
        // The upload becomes a duplicate before the linked copy does, and it is the one expected
        // to take over the content.
        ASSERT_TRUE(mark_ready(upload, "H", canonical));
        const std::string copy = upsert_duplicate(file("copy.txt", "M"), "H", canonical, limits).value();

        switch (event) {
            case Event::file_changed:
                ASSERT_TRUE(upsert_linked(file("c.txt"), limits));
                break;
            case Event::file_gone:
                ASSERT_TRUE(remove_stale_linked_documents(store, "L", {}));
                break;
            case Event::link_removed:
                ASSERT_TRUE(delete_context_link(store, "L"));
                break;
        }
        auto up = get_document(store, upload);
        ASSERT_TRUE(up) << static_cast<int>(event) << ": " << up.error();
        EXPECT_EQ(up->canonical_document_id, std::nullopt);
        EXPECT_EQ(up->content_hash, "H");
        EXPECT_EQ(up->status, "ready");
        // The join counts a chunk only if it has its vector, so copying the text alone would give
        // 0.
        EXPECT_EQ(count("FROM chunks c JOIN embeddings e ON e.chunk_id = c.id WHERE c.document_id = '" + upload + "'"),
                  1);
        EXPECT_EQ(count("FROM audit_log WHERE action = 'index' AND target_id = '" + upload +
                        "' AND details LIKE '%duplicate_released%'"),
                  1);
        // Gone with its link's other rows but when only the canonical's file changed.
        if (event == Event::file_changed) {
            auto c = get_document(store, copy);
            ASSERT_TRUE(c) << static_cast<int>(event) << ": " << c.error();
            EXPECT_EQ(c->canonical_document_id, upload);
            EXPECT_EQ(c->status, "ready");
        }
        // Ready for the next round.
        exec("DELETE FROM documents");
        // Removing the link took its row too. Putting it back lets the events stand in any order,
        // since a later round needs L to insert documents.
        if (event == Event::link_removed) {
            exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path) VALUES ('L', '" + kb +
                 "', 'folder', '/src')");
        }
    }
}

}  // namespace
}  // namespace tolvaranix::store
