// Readers and a model server that fail for a cause outside the file, then
// come back: the file is never recorded as done nor as unreadable, and the
// next sync indexes it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "context/indexing/indexing_fixture.hpp"
#include "context/pdf_ocr/document_extractor.hpp"
#include "context/pdf_ocr/scan_pdfs.hpp"
#include "context/sync/link_sync.hpp"
#include "support/fake_model_server.hpp"
#include "support/pdf_builder.hpp"
#include "support/test_model_runtime.hpp"

namespace tolvaranix::sync {
namespace {

using indexing::testing::IndexingTest;

constexpr std::string_view kReaderEnded =
    "Lecture du document interrompue : le lecteur de documents s'est arrêté sans répondre.";

class ReaderOutage : public IndexingTest {
protected:
    Result<SyncReport> sync_with(const indexing::IndexServices& index) {
        SyncServices services = SyncServices::with_index(index);
        services.data_dir = [this] { return data_dir; };
        return run_link_sync(store, link, services);
    }

    // A sync whose files wait for a reader or the server says so: an error of
    // a kind that is not the file's own, naming how many wait.
    static void expect_waiting(const Result<SyncReport>& sync, std::uint32_t files) {
        ASSERT_FALSE(sync) << "la synchronisation se dit réussie";
        EXPECT_FALSE(fails_for_the_input(sync.error().kind())) << sync.error();
        EXPECT_NE(sync.error().text().find(waiting_files_note(files)), std::string::npos) << sync.error();
    }

    std::optional<std::string> row(const std::string& rel, const std::string& columns) {
        return text("SELECT " + columns + " FROM documents WHERE relative_path = '" + rel + "'");
    }

    std::optional<std::string> chunk_text(const std::string& rel) {
        return text("SELECT group_concat(c.content, ' ') FROM chunks c JOIN documents d ON d.id = c.document_id "
                    "WHERE d.relative_path = '" + rel + "'");
    }
};

// The OCR reader killed on the second image of a scanned PDF: the document is
// not "ready" with pages 1 and 3, its file is read again by the next sync,
// which has every page.
TEST_F(ReaderOutage, AnOcrReaderKilledMidDocumentLeavesItToTheNextSyncWhichHasEveryPage) {
    indexing::IndexServices index = services();
    index.reading.ocr.recognize =
        pdf_ocr::ocr_reader_recognizer(pdf_ocr::test::misbehaving_ocr_reader((tmp.path() / "starts").string(), "die"));
    write("scan.pdf", pdf_ocr::test::jpeg_pages({"\xFF\xD8 un \xFF\xD9", "\xFF\xD8 deux \xFF\xD9",
                                                 "\xFF\xD8 trois \xFF\xD9"}));

    expect_waiting(sync_with(index), 1);
    EXPECT_EQ(row("scan.pdf", "status || '|' || error_message"),
              "error|OCR interrompu : le lecteur de documents s'est arrêté sans répondre.");
    EXPECT_EQ(row("scan.pdf", "COALESCE(CAST(source_mtime AS TEXT), 'none')"), "none") << "no stamp for a reader's failure";
    EXPECT_EQ(count("FROM chunks"), 0);

    auto next = sync_with(index);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->indexed, 1u);
    EXPECT_EQ(row("scan.pdf", "status"), "ready");
    EXPECT_EQ(chunk_text("scan.pdf"),
              "[page 1] texte de l'image 1 [page 2] texte de l'image 2 [page 3] texte de l'image 3");
}

// The text layer's reader killed before it answers: no false reason on the
// document, and the next sync reads it again.
TEST_F(ReaderOutage, ATextLayerReaderKilledBeforeItAnswersIsReadAgainWithoutAFalseReason) {
    const std::string killed = (tmp.path() / "tue").string();
    indexing::IndexServices index = services();
    index.reading.text_layer.reader = {
        "/bin/sh", "-c",
        "cat > /dev/null; [ -e \"$0\" ] || { : > \"$0\"; kill -9 $$; }; printf 'tLe rapport annuel est validé.'",
        killed};
    write("rapport.pdf", tolvaranix::testing::text_pdf({"Court"}));

    expect_waiting(sync_with(index), 1);
    EXPECT_EQ(row("rapport.pdf", "status || '|' || error_message"), "error|" + std::string(kReaderEnded));
    EXPECT_EQ(row("rapport.pdf", "COALESCE(CAST(source_mtime AS TEXT), 'none')"), "none");

    auto next = sync_with(index);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->indexed, 1u);
    EXPECT_EQ(row("rapport.pdf", "status"), "ready");
    EXPECT_EQ(chunk_text("rapport.pdf"), "Le rapport annuel est validé.");
}

// A model server that answers 200 with no vector, or with another model's
// length, fails the file without storing a vector; the next sync with a
// right server indexes it.
TEST_F(ReaderOutage, AnEmptyOrShortEmbeddingFailsTheFileAndARightServerIndexesItNext) {
    tolvaranix::testing::FakeModelServer server;
    const auto runtime = tolvaranix::testing::make_test_model_runtime(server.url(), data_dir, {"nomic-embed-text"});
    const indexing::IndexServices index = indexing::IndexServices::for_runtime(*runtime);
    const std::vector<float> right(768, 0.25f);

    server.set_embedding(right);
    write("a.txt", "Un premier fichier déjà indexé.");
    ASSERT_TRUE(sync_with(index));
    ASSERT_EQ(row("a.txt", "status"), "ready");

    struct Case {
        const char* what;
        std::vector<float> answer;
        std::string error;
    };
    const Case cases[] = {
        {"empty", {}, "Échec embedding : le serveur de modèles a répondu un vecteur vide."},
        {"short", std::vector<float>(384, 0.5f),
         "Échec embedding : vecteur de 384 valeurs, la base en attend 768 (modèle nomic-embed-text)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string(c.what) + ".txt";
        write(name, std::string("Le fichier ") + c.what + " arrive pendant la panne.");
        server.set_embedding(c.answer);
        expect_waiting(sync_with(index), 1);
        EXPECT_EQ(row(name, "status || '|' || error_message"), "error|" + c.error);
        EXPECT_EQ(count("FROM embeddings WHERE length(vector) != 768 * 4"), 0) << "never stored";

        server.set_embedding(right);
        auto next = sync_with(index);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->indexed, 1u);
        EXPECT_EQ(row(name, "status"), "ready");
        EXPECT_EQ(count("FROM embeddings e JOIN chunks c ON c.id = e.chunk_id JOIN documents d ON d.id = "
                        "c.document_id WHERE d.relative_path = '" + name + "' AND length(e.vector) = 768 * 4"),
                  1);
    }
}

// The vectors of one document agree with each other even in a base that holds
// none yet: the first sets the length.
TEST_F(ReaderOutage, TheFirstVectorsOfABaseSetItsLength) {
    indexing::IndexServices index = services();
    int calls = 0;
    index.embed = [&calls](std::string_view) -> Result<std::vector<float>> {
        return std::vector<float>(++calls == 1 ? 4 : 3, 1.0f);
    };
    write("a.txt", "Un fichier.");
    write("b.txt", "Un autre fichier.");
    expect_waiting(sync_with(index), 1);
    EXPECT_EQ(count("FROM documents WHERE status = 'ready'"), 1);
    EXPECT_EQ(count("FROM documents WHERE status = 'error'"), 1);
    EXPECT_EQ(count("FROM embeddings WHERE length(vector) != 16"), 0);
}

}  // namespace
}  // namespace tolvaranix::sync
