/*
 * Puts real files and texts through Ingestor, reingest_document and index_document on a real store
 * with scripted model answers, then reads back the rows: documents, chunks, vectors, symbols,
 * full-text and audit entries. Ingest::ingest() follows the link route and folds the outcome of
 * taking the file and that of writing it into one result. The other two calls work on a document
 * by its id, from its file or from a given text. The last two tests queue writes in a
 * DocumentBatch themselves, to show that one refused document leaves its neighbours in.
 */
#include "context/indexing/ingestor.hpp"

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include <chrono>

#include "context/indexing/document_batch.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/chunks.hpp"
#include "context/store/dedup.hpp"
#include "context/store/documents.hpp"
#include "context/store/retrieval.hpp"
#include "indexing_fixture.hpp"

namespace tolvaranix::indexing {
namespace {

using testing::IndexingTest;
namespace fs = std::filesystem;

class Ingest : public IndexingTest {
protected:
    // One file of a link, taken as the link sync takes it, its batch written
    // at every document: the id, or why it was not taken or its write was refused.
    Result<std::string> ingest(const std::string& rel, const std::string& base = "", const std::string& via = "") {
        const IndexServices s = services();
        // One write and no waiting time: the batch is due as soon as it holds a document.
        DocumentBatch batch(store, {1, std::chrono::milliseconds(0)});
        Ingestor ingestor(store, s, batch);
        // ingest_file can return an id for a document whose write is refused afterwards, so the
        // refusal is kept apart and wins over the id at the end.
        std::optional<Error> refused;
        // An empty `base` or `via` stands for the fixture's own base and link.
        auto id = ingestor.ingest_file(base.empty() ? kb : base, files / rel, via.empty() ? link : via, rel, limits,
                                       [&](const Status& written) {
                                           // Keeps the first refusal, the cause; a later one would
                                           // hide it.
                                           if (!written && !refused) refused = written.error();
                                       });
        // An error of the flush itself counts when no write was told of a refusal.
        if (auto flushed = batch.flush(); !flushed && !refused) refused = flushed.error();
        // A refused write queued the record of its failure.
        (void)batch.flush();
        if (refused) return fail(*refused);
        return id;
    }

    // The newest entry comes first, so index 0 is the latest file handled. An entry without
    // details becomes a JSON null and still counts in the size.
    std::vector<nlohmann::json> audit(const std::string& action) {
        std::vector<nlohmann::json> out;
        const auto entries = store::list_audit_entries(store, 500, action).value();
        for (const auto& e : entries)
            out.push_back(nlohmann::json::parse(e.details.value_or("null")));
        return out;
    }

    std::vector<std::string> chunk_texts(const std::string& id) {
        std::vector<std::string> out;
        const auto chunks = store::list_document_chunks(store, id).value();
        // These are previews, so the tests compare them with short texts and use count() on the
        // content for long ones.
        for (const auto& c : chunks) out.push_back(c.preview);
        return out;
    }

    // Text of `n` chunks of the default size (1 600 bytes a window).
    static std::string long_text(int n, const std::string& word) {
        // Stops just past (n - 1) * 1440 + 300 bytes. For n = 3 that is 3 180: windows stepping by
        // 1 440 start at 0, 1 440 and 2 880, and the last still has some 300 bytes to hold.
        std::string t;
        while (t.size() < static_cast<std::size_t>(n - 1) * 1440 + 300) t += word + " ";
        return t;
    }
};

TEST_F(Ingest, NewFileBecomesAReadyDocumentWithVectorsHashAndOneAuditEntry) {
    write("notes.md", "Le budget du projet Orion.");
    auto id = ingest("notes.md");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(column("status", *id), "ready");
    // The stored hash is that of the file's text, which is what later finds duplicates.
    EXPECT_EQ(column("content_hash", *id), store::compute_content_hash("Le budget du projet Orion."));
    EXPECT_EQ(column("source_type", *id), "linked");
    EXPECT_EQ(chunk_texts(*id), (std::vector<std::string>{"Le budget du projet Orion."}));
    EXPECT_EQ(count("FROM embeddings"), 1);
    EXPECT_EQ(embedded, (std::vector<std::string>{"Le budget du projet Orion."}));
    auto entries = audit("index");
    ASSERT_EQ(entries.size(), 1u);
    // The whole object is compared, so a key too many fails as much as a missing one; the order of
    // keys does not matter.
    EXPECT_EQ(entries[0], (nlohmann::json{{"chunkCount", 1}, {"filename", "notes.md"}, {"knowledgeBaseId", kb},
                                          {"sourceType", "linked"}}));
}

TEST_F(Ingest, FileChecksComeBeforeAnythingIsStored) {
    // The limit is inclusive: exactly 1 048 576 bytes are taken and one byte more is refused.
    limits.max_file_mb = 1;
    write("juste.txt", std::string(1024 * 1024, 'a'));
    write("trop.txt", std::string(1024 * 1024 + 1, 'a'));
    fs::create_directories(files / "dossier");
    EXPECT_TRUE(ingest("juste.txt"));
    EXPECT_EQ(ingest("trop.txt").error(), "Fichier trop volumineux (max 1 Mo) : " + (files / "trop.txt").string());
    EXPECT_TRUE(ingest("trop.txt").error().is(ErrorKind::too_large));  // what a sync tells it by
    // A folder is answered like a missing file, though the path exists.
    EXPECT_EQ(ingest("dossier").error(), "Fichier introuvable : " + (files / "dossier").string());
    EXPECT_EQ(ingest("absent.txt").error(), "Fichier introuvable : " + (files / "absent.txt").string());
    // The one row is that of "juste.txt": files refused by these checks leave no row in error
    // behind them, unlike a file whose text cannot be extracted.
    EXPECT_EQ(count("FROM documents"), 1);
}

TEST_F(Ingest, SameBytesInOneBaseMakeADuplicateButAnotherBaseIndexesThemAgain) {
    write("a.txt", "Contenu partagé entre deux fichiers.");
    write("b.txt", "Contenu partagé entre deux fichiers.");
    const std::string a = ingest("a.txt").value();
    const std::string b = ingest("b.txt").value();
    // The second file gets its own ready row that points at the first, with no chunks, no
    // embedding call and no "index" entry.
    EXPECT_EQ(column("canonical_document_id", b), a);
    EXPECT_EQ(column("status", b), "ready");
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + b + "'"), 0);
    EXPECT_EQ(audit("index").size(), 1u);
    EXPECT_EQ(embedded.size(), 1u);

    // A second base with its own link on the same folder: the same file is read, so what changes
    // the result is the base alone.
    const std::string other = store::insert_knowledge_base(store, "Autre", "", limits).value().id;
    const std::string other_link =
        store::insert_context_link(store, other, "folder", files.string(), true, std::nullopt).value().id;
    const std::string c = ingest("b.txt", other, other_link).value();
    EXPECT_EQ(column("canonical_document_id", c), std::nullopt);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + c + "'"), 1);
}

TEST_F(Ingest, OnlyAReadyDocumentCanBeCanonical) {
    // Both files hold the same bytes, so the second would be a duplicate of the first if a
    // document in error could be canonical.
    write("vide.txt", "   \n ");
    write("aussi.txt", "   \n ");
    const std::string empty = "Aucun texte extractible dans ce fichier";
    auto nothing = ingest("vide.txt");
    EXPECT_EQ(nothing.error(), empty);
    EXPECT_TRUE(nothing.error().is(ErrorKind::cannot_index));  // what a sync passes over by
    EXPECT_EQ(ingest("aussi.txt").error(), empty);
    // Here the rows do stay, in error and unlinked: pointing the second at the first would tie it
    // to a document without content.
    EXPECT_EQ(count("FROM documents WHERE status = 'error' AND canonical_document_id IS NULL"), 2);
    auto entries = audit("index_error");
    ASSERT_EQ(entries.size(), 2u);
    // "aussi.txt" was taken last and comes first.
    EXPECT_EQ(entries[0], (nlohmann::json{{"error", empty}, {"filename", "aussi.txt"}, {"knowledgeBaseId", kb}}));
}

TEST_F(Ingest, DocumentLimitRefusesNewRowsBeforeAnyModelCall) {
    limits.max_docs_per_base = 1;
    write("a.txt", "Premier document de la base.");
    write("b.txt", "Deuxième document de la base.");
    write("copie.txt", "Premier document de la base.");
    ASSERT_TRUE(ingest("a.txt"));
    EXPECT_EQ(ingest("b.txt").error(), "Limite de 1 documents par base atteinte");
    // This copy would need no chunks or vectors, but it would still add a row, and rows are what
    // the limit counts.
    EXPECT_EQ(ingest("copie.txt").error(), "Limite de 1 documents par base atteinte");
    // The single call is that of "a.txt": the refusals came before any embedding was asked for.
    EXPECT_EQ(embedded.size(), 1u);
    // The existing row is refreshed, not counted again.
    write("a.txt", "Premier document, revu.");
    EXPECT_TRUE(ingest("a.txt"));
}

TEST_F(Ingest, SourceFilesGetTheirSymbolsWithTheirChunks) {
    write("src/app.ts", "export function demarrer() {}\nclass Moteur {}\n");
    const std::string id = ingest("src/app.ts").value();
    // The symbols carry the path relative to the link's folder, not the file name alone.
    EXPECT_EQ(count("FROM code_symbols WHERE document_id = '" + id + "' AND relative_path = 'src/app.ts'"), 2);
    EXPECT_EQ(text("SELECT name FROM code_symbols WHERE kind = 'class'"), "Moteur");
    // Bytes that are not UTF-8 are no source text: nothing is indexed for them.
    write("src/latin.ts", std::string("function caf\xE9() {}\n"));
    // 0xE9 opens a three-byte sequence in UTF-8 and "(" cannot continue it, so the text is
    // invalid.
    EXPECT_EQ(ingest("src/latin.ts").error(), "Fichier texte invalide (UTF-8 requis)");
    // Still the two symbols of "src/app.ts".
    EXPECT_EQ(count("FROM code_symbols"), 2);
}

TEST_F(Ingest, AnEditedLinkedFileIngestedAgainReplacesItsContentAndReleasesItsDuplicates) {
    write("src/app.ts", "export function demarrer() {}\nclass Moteur {}\n");
    write("copie.ts", "export function demarrer() {}\nclass Moteur {}\n");
    const std::string id = ingest("src/app.ts").value();
    const std::string copy = ingest("copie.ts").value();
    // The release checked further down means nothing unless the copy first depends on the
    // original, hence ASSERT.
    ASSERT_EQ(column("canonical_document_id", copy), id);

    // The same path again with new bytes: one row, its new chunks, vector and
    // symbols only; the duplicate no longer names content that is gone.
    write("src/app.ts", "export function arreter() {}\n");
    // The path keeps its document id, so whatever refers to the document still finds it after an
    // edit.
    EXPECT_EQ(ingest("src/app.ts").value(), id);
    EXPECT_EQ(count("FROM documents WHERE relative_path = 'src/app.ts'"), 1);
    EXPECT_EQ(column("status", id), "ready");
    EXPECT_EQ(column("content_hash", id), store::compute_content_hash("export function arreter() {}\n"));
    EXPECT_EQ(chunk_texts(id), std::vector<std::string>{"export function arreter() {}"});
    EXPECT_EQ(count("FROM embeddings e JOIN chunks c ON c.id = e.chunk_id WHERE c.document_id = '" + id + "'"), 1);
    EXPECT_EQ(count("FROM code_symbols WHERE document_id = '" + id + "'"), 1);
    EXPECT_EQ(text("SELECT name FROM code_symbols WHERE document_id = '" + id + "'"), "arreter");
    // The filter on the file name matters: the copy keeps "Moteur" searchable, so an unfiltered
    // search would find it.
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'Moteur' AND filename = 'app.ts'"), 0);
    // The copy keeps the old bytes' content as its own, searchable under its name.
    EXPECT_EQ(column("canonical_document_id", copy), std::nullopt);
    EXPECT_EQ(column("status", copy), "ready");
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'Moteur' AND filename = 'copie.ts'"), 1);
    // The released copy needs a vector of its own, since the original's went with its old chunks.
    EXPECT_EQ(count("FROM embeddings e JOIN chunks c ON c.id = e.chunk_id WHERE c.document_id = '" + copy + "'"), 1);
    EXPECT_EQ(audit("index").size(), 3u);  // two indexings and the release
}

TEST_F(Ingest, AnEditedFileReplacesItsContentAndAFailureKeepsTheEarlierOne) {
    write("rapport.txt", long_text(3, "ancien"));
    const std::string id = ingest("rapport.txt").value();
    ASSERT_EQ(count("FROM chunks WHERE document_id = '" + id + "'"), 3);

    // Re-read twice: the chunks are replaced, never doubled.
    write("rapport.txt", long_text(5, "nouveau"));
    const IndexServices s = services();
    ASSERT_TRUE(reingest_document(store, s, id));
    // The file has not changed since the call above; five chunks afterwards show that a repeat
    // adds nothing.
    ASSERT_TRUE(reingest_document(store, s, id));
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "'"), 5);
    // Counted over the whole store, so vectors left behind by the three old chunks would show up
    // here.
    EXPECT_EQ(count("FROM embeddings"), 5);
    EXPECT_EQ(count("FROM chunks WHERE content LIKE '%ancien%'"), 0);

    // The fourth embedding fails: the document says why and keeps what it had.
    write("rapport.txt", long_text(6, "troisieme"));
    // Restarts the call numbers, so that 3 means the fourth chunk of this version and not a call
    // made earlier in the test.
    embedded.clear();
    fail_embed_at = 3;
    const IndexServices failing = services();
    EXPECT_EQ(reingest_document(store, failing, id).error(), "Échec embedding : panne");
    // Three answers and the failing call: the remaining chunks are not sent once one has failed.
    EXPECT_EQ(embedded.size(), 4u);
    EXPECT_EQ(column("status", id), "error");
    EXPECT_EQ(column("error_message", id), "Échec embedding : panne");
    // The five chunks of the version before are all there, although the row now says "error": the
    // failure changes the status, not the content.
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "' AND content LIKE 'nouveau%'"), 5);
    EXPECT_EQ(count("FROM embeddings"), 5);
    EXPECT_EQ(audit("index_error").size(), 1u);
}

// Numbered words, so every chunk of `n` differs from the others.
std::string numbered_text(int n, const std::string& word) {
    std::string t;
    // Same stopping rule as long_text(): for n = 70 the text passes 69 * 1440 + 300 = 99 660
    // bytes. The numbers let a misplaced chunk, vector or full-text row be told from its
    // neighbours.
    for (int i = 0; t.size() < static_cast<std::size_t>(n - 1) * 1440 + 300; ++i) t += word + std::to_string(i) + " ";
    return t;
}

TEST_F(Ingest, AManyChunkDocumentLandsWholeOrNotAtAll) {
    write("long.txt", numbered_text(70, "mot"));
    const std::string id = ingest("long.txt").value();
    // Every chunk in order, with its own vector ([its length, 1]) and its full-text row on its rowid.
    auto rows = store.with_context_db_read([&](store::Db& db) -> Result<std::vector<std::string>> {
        // length() counts characters in a text but bytes in a blob; the cast makes it agree with
        // the byte length that the scripted embedding puts in the vector. The inner joins drop a
        // chunk that lacks its vector or its full-text row, which shifts the indexes checked
        // below.
        auto stmt = db.prepare(
            "SELECT c.chunk_index, length(CAST(c.content AS BLOB)), e.vector, f.content = c.content FROM chunks c "
            "JOIN embeddings e ON e.chunk_id = c.id JOIN chunks_fts f ON f.rowid = c.rowid "
            "WHERE c.document_id = ?1 ORDER BY c.rowid");
        if (!stmt) return fail(stmt.error());
        if (auto b = stmt->bind_all(id); !b) return fail(b.error());
        std::vector<std::string> bad;
        // `expected` counts the rows read and must equal each chunk_index, so a gap or a wrong
        // order lands in `bad`.
        for (std::int64_t expected = 0;; ++expected) {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            if (!*more) break;
            const auto blob = stmt->get_blob(2).value();
            const auto vector = store::decode_embedding_blob(blob);
            // Four things per row: its position, a vector of two values, the first of them equal
            // to this chunk's length, and full-text content equal to the chunk's.
            if (stmt->get_int64(0).value() != expected || vector.size() != 2 ||
                vector[0] != static_cast<float>(stmt->get_int64(1).value()) || stmt->get_int64(3).value() != 1)
                bad.push_back(std::to_string(expected));
            // Marks that the 70th row, index 69, was reached. A result cut short would otherwise
            // leave `bad` empty and pass.
            if (expected == 69) bad.push_back("fin");
        }
        return bad;
    });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::string>{"fin"}));
    // Rules out extra rows, which the joined query above would not show.
    EXPECT_EQ(count("FROM chunks_fts"), 70);

    // A new version refused by the store at its 41st chunk (past the first
    // statements) leaves the document as it was.
    ASSERT_TRUE(store.with_context_db([](store::Db& db) {
        // ABORT undoes the statement that fired the trigger and nothing before it in the
        // transaction. Rows from earlier statements are left for the writer to take back, which
        // the counts below check.
        return db.exec("CREATE TRIGGER refuse_41 AFTER INSERT ON chunks WHEN NEW.chunk_index = 40 "
                       "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    }));
    write("long.txt", numbered_text(50, "nouveau"));
    const IndexServices s = services();
    EXPECT_FALSE(reingest_document(store, s, id));
    // Back to the 70 old chunks, neither the 40 new ones that came before the refusal nor a mix of
    // both.
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "'"), 70);
    EXPECT_EQ(count("FROM chunks WHERE content LIKE '%nouveau%'"), 0);
    EXPECT_EQ(count("FROM embeddings"), 70);
    EXPECT_EQ(count("FROM chunks_fts"), 70);
    // The full-text table is searched by word as well, since a right number of rows could still
    // hold the new text.
    EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'nouveau1'"), 0);
}

TEST_F(Ingest, ReReadingFollowsTheFileAndItsDuplicateState) {
    write("a.txt", "Texte commun aux deux.");
    write("b.txt", "Texte propre à b.");
    const std::string a = ingest("a.txt").value();
    const std::string b = ingest("b.txt").value();
    const IndexServices s = services();

    // b now holds a's bytes: it becomes its duplicate and loses its own chunks.
    write("b.txt", "Texte commun aux deux.");
    // The file of "b" changed from its own text to that of "a", so a re-read has to look for
    // duplicates again and not just refresh the chunks.
    ASSERT_TRUE(reingest_document(store, s, b));
    EXPECT_EQ(column("canonical_document_id", b), a);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + b + "'"), 0);

    // A duplicate is left alone, even when its file is gone.
    fs::remove(files / "b.txt");
    // Success with the file gone shows that the duplicate state is looked at before the file.
    EXPECT_TRUE(reingest_document(store, s, b));
    EXPECT_EQ(column("status", b), "ready");

    fs::remove(files / "a.txt");
    // The original has no such exemption: its missing file is an error, kept in the row as well as
    // returned.
    EXPECT_EQ(reingest_document(store, s, a).error(), "Fichier source introuvable");
    EXPECT_EQ(column("status", a), "error");
    EXPECT_EQ(column("error_message", a), "Fichier source introuvable");
    // An unknown id gives the store's own message, as there is no row to put an error in.
    EXPECT_EQ(reingest_document(store, s, "inconnu").error(), "Query returned no rows");
}

TEST_F(Ingest, ImagesAreIndexedThroughTheirDescription) {
    // The extension is in capitals and the bytes are no real picture; the scripted describe_image
    // ignores what it is given.
    write("photo.JPEG", "\xFF\xD8 pas vraiment une image");
    const std::string id = ingest("photo.JPEG").value();
    // The stored text opens with the file's name, so an image can be found by its name as well as
    // by its description.
    EXPECT_EQ(chunk_texts(id), (std::vector<std::string>{"[Image: photo.JPEG]\nUn chat roux sur un canapé."}));
    auto entries = audit("index");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (nlohmann::json{{"chunkCount", 1}, {"filename", "photo.JPEG"}, {"knowledgeBaseId", kb},
                                          {"mediaType", "image"}, {"visionModel", "llava:7b"}}));

    // The description fails: logged with its media type, its kind kept.
    image_answer = fail(ErrorKind::cannot_index, "Le modèle vision « moondream:1.8b » n'est pas installé.");
    write("autre.png", "png");
    auto undescribed = ingest("autre.png");
    ASSERT_FALSE(undescribed);
    EXPECT_EQ(undescribed.error(), "Le modèle vision « moondream:1.8b » n'est pas installé.");
    // The kind has to survive the way up, as a caller tells this refusal from others by it and not
    // by its text.
    EXPECT_TRUE(undescribed.error().is(ErrorKind::cannot_index));
    EXPECT_EQ(column("error_message", text("SELECT id FROM documents WHERE relative_path = 'autre.png'").value()),
              "Le modèle vision « moondream:1.8b » n'est pas installé.");
    auto errors = audit("index_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["mediaType"], "image");

    // The description's vector is refused: an error without an entry.
    image_answer = ImageText{"llava:7b", "Un paysage."};
    write("troisieme.png", "png 3");
    // The size of `embedded` is the number of the next call. One description has been embedded so
    // far, the failed one never got there, so call 1 is the one to fail.
    fail_embed_at = embedded.size();
    auto third = ingest("troisieme.png");
    EXPECT_EQ(third.error(), "Échec embedding : panne");
    // Still the entry of "autre.png"; the refused vector shows in the row's status alone.
    EXPECT_EQ(audit("index_error").size(), 1u);
    EXPECT_EQ(text("SELECT status FROM documents WHERE relative_path = 'troisieme.png'"), "error");
}

TEST_F(Ingest, IndexDocumentReplacesTheContentOfAnExistingRow) {
    // Creates the row without content; index_document fills it in and does not create rows itself.
    const std::string id =
        store::insert_uploaded_document(store, kb, "note.txt", data_dir / "note.txt", limits).value();
    const IndexServices s = services();
    ASSERT_TRUE(index_document(store, s, id, "note.txt", "Première version."));
    ASSERT_TRUE(index_document(store, s, id, "note.txt", "Seconde version."));
    // The second text replaces the first and is not added after it.
    EXPECT_EQ(chunk_texts(id), (std::vector<std::string>{"Seconde version."}));
    EXPECT_EQ(column("status", id), "ready");
    // An uploaded document is logged as "upload", where a file taken through a link is logged as
    // "linked".
    EXPECT_EQ(audit("index")[0]["sourceType"], "upload");
    // No row: the chunk has nothing to belong to, and the store says so.
    EXPECT_FALSE(index_document(store, s, "absent", "x.txt", "Du texte."));
}

// A duplicate owns no content of its own: a write of content for it is
// refused, and what its canonical holds stays as it is.
TEST_F(Ingest, ContentForADuplicateIsRefused) {
    const std::string original =
        store::insert_uploaded_document(store, kb, "a.txt", data_dir / "a.txt", limits).value();
    const std::string copy = store::insert_uploaded_document(store, kb, "b.txt", data_dir / "b.txt", limits).value();
    const IndexServices s = services();
    ASSERT_TRUE(index_document(store, s, original, "a.txt", "Le texte de l'original."));
    // Sets the link between the two rows directly, so the copy is a duplicate before any content
    // is offered for it.
    ASSERT_TRUE(store.with_context_db([&](store::Db& db) -> Status {
        auto n = db.execute("UPDATE documents SET canonical_document_id = ?1 WHERE id = ?2", original, copy);
        return n ? Status{} : fail(n.error());
    }));
    const std::string refusal = "Document en double : son contenu est celui de l'original";
    // The text differs from the original's, so the refusal comes from the row's canonical id and
    // not from equal content.
    EXPECT_EQ(index_document(store, s, copy, "b.txt", "Un autre texte.").error(), refusal);
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + copy + "'"), 0);
    EXPECT_EQ(chunk_texts(original), (std::vector<std::string>{"Le texte de l'original."}));
    // The refused write must not turn the copy into a document of its own.
    EXPECT_EQ(column("canonical_document_id", copy), original);
    // Not left "indexing": the row says why.
    EXPECT_EQ(column("status", copy), "error");
    EXPECT_EQ(column("error_message", copy), refusal);
}

// A content write the store refuses part-way leaves the document "error"
// with the refusal's text, none of the new rows, and what it held before,
// whichever call wrote it (a long document shows "indexing" before its
// write); the next write that lands makes it ready again.
TEST_F(Ingest, AWriteTheStoreRefusesLeavesTheDocumentInError) {
    const IndexServices s = services();
    // Shared by reference with the closures below, which fill it in; empty means that the case has
    // not made its document yet.
    std::string id;  // the case's document, once it has a row
    auto upload = [&](const std::string& name) {
        // `name` is copied because the parameter may be bound to a temporary that is gone when the
        // closure runs; the rest lives as long as the test body.
        return [&, name](const std::string& content) -> Status {
            // The first call creates the row and later ones reuse it, so the earlier, the refused
            // and the final content all go to one document.
            if (id.empty()) id = store::insert_uploaded_document(store, kb, name, data_dir / name, limits).value();
            auto indexed = index_document(store, s, id, name, content);
            if (!indexed) return fail(indexed.error());
            return {};
        };
    };
    auto linked = [&](const std::string& name) {
        return [&, name](const std::string& content) -> Status {
            write(name, content);
            auto indexed = ingest(name);
            // Looked up even when the ingest failed, since the refused document's row is what the
            // checks read.
            id = text("SELECT id FROM documents WHERE relative_path = '" + name + "'").value_or("");
            if (!indexed) return fail(indexed.error());
            return {};
        };
    };
    // Indexed once through a link, then read again from its file.
    auto read_again = [&](const std::string& name) {
        return [&, name, first = linked(name)](const std::string& content) -> Status {
            // An empty id means a first call, which goes through the link; later ones rewrite the
            // file and re-read the document.
            if (id.empty()) return first(content);
            write(name, content);
            return reingest_document(store, s, id);
        };
    };
    struct Case {
        const char* name;
        std::optional<std::string> earlier;  // content indexed before the refused write
        std::function<Status(const std::string& content)> index;
        std::string word;  // of the refused content, one per case so no content is another's duplicate
    };
    const Case cases[] = {
        {"a new upload", std::nullopt, upload("a.txt"), "alpha"},
        {"an upload indexed before", "Version d'avant b.", upload("b.txt"), "beta"},
        {"a new linked file", std::nullopt, linked("c.txt"), "gamma"},
        {"a linked file indexed before", "Version d'avant d.", linked("d.txt"), "delta"},
        {"a linked file read again", "Version d'avant e.", read_again("e.txt"), "epsilon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the closures start on a new document instead of writing to the previous case's.
        id.clear();
        if (c.earlier) {
            ASSERT_TRUE(c.index(*c.earlier));
        }
        // The store refuses the write at its second chunk.
        ASSERT_TRUE(store.with_context_db([](store::Db& db) {
            // Created after the earlier content is in. It fires on index 1, so the chunk of index
            // 0 has already been accepted and has to be taken back.
            return db.exec("CREATE TRIGGER refuse_second AFTER INSERT ON chunks WHEN NEW.chunk_index = 1 "
                           "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END");
        }));
        // Three chunks, so the write does reach the one that is refused.
        const std::string fresh = long_text(3, c.word);
        auto refused = c.index(fresh);
        ASSERT_FALSE(refused);
        // A document without a row would make the checks below look at nothing.
        ASSERT_FALSE(id.empty());
        EXPECT_NE(refused.error().find("écriture refusée"), std::string::npos) << refused.error();
        EXPECT_EQ(column("status", id), "error");
        EXPECT_EQ(column("error_message", id), refused.error().text());
        EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "' AND content LIKE '" + c.word + "%'"), 0);
        // The earlier content in full where there was some, otherwise no chunk at all, not even
        // the first of the refused text.
        EXPECT_EQ(chunk_texts(id), c.earlier ? std::vector<std::string>{*c.earlier} : std::vector<std::string>{});
        EXPECT_EQ(count("FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = '" + id + "')"),
                  c.earlier ? 1 : 0);

        ASSERT_TRUE(store.with_context_db([](store::Db& db) { return db.exec("DROP TRIGGER refuse_second"); }));
        // The very content that was refused: nothing left from the failure, such as a stored hash,
        // may keep it from landing.
        ASSERT_TRUE(c.index(fresh));
        EXPECT_EQ(column("status", id), "ready");
        // Becoming ready also clears the old message, so a ready document does not show a past
        // error.
        EXPECT_EQ(column("error_message", id), std::nullopt);
        // Three, not four: the earlier content's single chunk is replaced.
        EXPECT_EQ(count("FROM chunks WHERE document_id = '" + id + "'"), 3);
    }
}

TEST_F(Ingest, ALongDocumentShowsIndexingWhileItsVectorsAreMade) {
    write("long.txt", long_text(3, "mot"));
    // Well in the past: its stamp is stored whole.
    fs::last_write_time(files / "long.txt", fs::last_write_time(files / "long.txt") - std::chrono::hours(1));
    // A clock moved by hand, one second per embedding, and given to the batch below; the time that
    // passes does not depend on the machine.
    auto t = std::chrono::steady_clock::time_point{};
    std::optional<std::string> status_during, stamp_during;
    on_embed = [&](std::size_t call) {
        t += std::chrono::seconds(1);
        // The third and last chunk's call, when the clock has moved three seconds. The content
        // cannot be written yet, so these reads show what others see of a document in progress.
        if (call == 2) {
            status_during = text("SELECT status FROM documents WHERE relative_path = 'long.txt'");
            stamp_during = text("SELECT CAST(source_mtime AS TEXT) FROM documents WHERE relative_path = 'long.txt'");
        }
    };
    const IndexServices s = services();
    DocumentBatch batch(store, {}, [&] { return t; });
    Ingestor ingestor(store, s, batch);
    auto id = ingestor.ingest_file(kb, files / "long.txt", link, "long.txt", limits);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(status_during, "indexing");
    // No stamp yet: a sync cut short here would index the file again.
    EXPECT_EQ(stamp_during, std::nullopt);
    // Status and stamp are read after this flush, which writes what the batch still holds.
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(column("status", *id), "ready");
    EXPECT_NE(column("CAST(source_mtime AS TEXT)", *id), std::nullopt);
}

TEST_F(Ingest, ABatchKeepsEachDocumentWholeAndTheOthersIn) {
    // Room for ten writes and an hour: three queued writes leave it not due, so they go together
    // in the flush below.
    DocumentBatch batch(store, {10, std::chrono::hours(1)});
    auto insert = [&](const std::string& id) {
        // The id is captured by value because the closure runs at the flush, after this call has
        // returned.
        return [this, id](store::Db& db, std::vector<store::AuditEntryWrite>& audit) -> Status {
            auto n = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath) VALUES (?1, ?2, ?1, ?1)",
                                id, kb);
            if (!n) return fail(n.error());
            // Queued before the refusal on purpose: the entry of a failed write has to go with it,
            // which leaves 2 entries and not 3.
            audit.push_back({store::AuditAction::Index, "document", id, nlohmann::json{{"id", id}}});
            // Fails after its INSERT has succeeded, so leaving "b" out means undoing a row already
            // written.
            if (id == "b") return fail("refusé");
            return {};
        };
    };
    std::vector<std::string> outcomes;
    for (const char* id : {"a", "b", "c"})
        batch.add(insert(id), [&](const Status& s) { outcomes.push_back(s ? "ok" : s.error()); });
    EXPECT_FALSE(batch.due());
    // The flush succeeds though one write was refused: the refusal is told to that write's own
    // callback and does not fail the others.
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "refusé", "ok"}));
    EXPECT_EQ(count("FROM documents WHERE id IN ('a', 'b', 'c')"), 2);
    EXPECT_EQ(audit("index").size(), 2u);
    // The three went in one flush, so the neighbours were not saved by being written separately.
    EXPECT_EQ(batch.flushes(), 1u);
}

// Content writes share their chunk statements: a write that fails, or whose
// chunk rows the store refuses in the shared statement, still leaves only its
// own document out, the others whole with their chunks, vectors and
// full-text rows, and the entries of those alone.
TEST_F(Ingest, ContentWritesSharingStatementsStayWholeOneByOne) {
    struct Case {
        const char* name;
        bool write_fails;  // else its chunk rows are refused when the group's statement runs
    };
    for (const Case& c : {Case{"the write fails", true}, Case{"its chunk row is refused", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.with_context_db([](store::Db& db) {
            // Clears what the round before left, as the counts below cover the whole store. The
            // trigger stands in both rounds; in the first, hearing "refusé" shows that the write's
            // own failure is reported and not a refusal of its chunks.
            return db.exec("DELETE FROM documents; DELETE FROM audit_log; DROP TRIGGER IF EXISTS refuse_b; "
                           "CREATE TRIGGER refuse_b AFTER INSERT ON chunks WHEN NEW.document_id = 'b' "
                           "BEGIN SELECT RAISE(ABORT, 'ligne refusée'); END");
        }));
        DocumentBatch batch(store, {10, std::chrono::hours(1)});
        std::vector<std::string> outcomes;
        // One content for the three documents, captured by reference, so it must outlive the
        // flush. What sets "b" apart is its id alone.
        std::vector<store::ChunkWrite> content;
        for (std::uint32_t i = 0; i < 3; ++i) content.push_back({i, "texte commun " + std::to_string(i), std::vector<float>{1, 0}});
        for (const char* id : {"a", "b", "c"}) {
            batch.add_content(
                [&, id = std::string(id)](store::Db& db, std::vector<store::AuditEntryWrite>& audit) -> Status {
                    auto n = db.execute(
                        "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                        "VALUES (?1, ?2, ?1, ?1, 'ready')",
                        id, kb);
                    if (!n) return fail(n.error());
                    // Handed over before the failure below: chunks already queued for a write that
                    // then fails must not reach the store.
                    batch.defer_content(id, content);
                    audit.push_back({store::AuditAction::Index, "document", id, nlohmann::json{{"id", id}}});
                    if (id == "b" && c.write_fails) return fail("refusé");
                    return {};
                },
                [&](const Status& s) { outcomes.push_back(s ? "ok" : s.error()); });
        }
        ASSERT_TRUE(batch.flush());
        // In the second round the write itself returned success and its chunk rows were refused
        // later, yet its callback hears the store's message: outcomes are told once the chunks are
        // settled.
        EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", c.write_fails ? "refusé" : "ligne refusée", "ok"}));
        EXPECT_EQ(count("FROM documents WHERE id IN ('a', 'b', 'c')"), 2);
        EXPECT_EQ(count("FROM chunks WHERE document_id = 'a'"), 3);
        EXPECT_EQ(count("FROM chunks WHERE document_id = 'b'"), 0);
        EXPECT_EQ(count("FROM chunks WHERE document_id = 'c'"), 3);
        // Two documents of three chunks each; the full-text count below must agree.
        EXPECT_EQ(count("FROM embeddings"), 6);
        EXPECT_EQ(count("FROM chunks_fts WHERE chunks_fts MATCH 'commun'"), 6);
        EXPECT_EQ(audit("index").size(), 2u);
    }
}

}  // namespace
}  // namespace tolvaranix::indexing
