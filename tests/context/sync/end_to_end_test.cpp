// A folder of mixed files linked and synced through the real model-server
// client, against the fake server on 127.0.0.1; then found again by a
// full-text and a vector query.
#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "context/indexing/indexing_fixture.hpp"
#include "context/indexing/ingestor.hpp"
#include "context/ingest/zip_fixture.hpp"
#include "context/pdf_ocr/scan_pdfs.hpp"
#include "context/pdf_ocr/ocr_test_environment.hpp"
#include "context/store/retrieval.hpp"
#include "context/sync/link_sync.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "support/pdf_builder.hpp"
#include "support/vector_ranking.hpp"

namespace tolvaranix::sync {
namespace {

namespace fs = std::filesystem;
using indexing::testing::IndexingTest;
using tolvaranix::testing::FakeModelServer;
using tolvaranix::testing::HttpReply;
using tolvaranix::testing::HttpRequest;

// One dimension per theme word: what the fake embedder knows of a text.
const std::vector<std::string> themes = {"budget", "moteur", "contrat", "facture", "chat", "amélie"};

// Serves both the fake embeddings route and the test's own queries, so stored and query vectors
// share the same seven dimensions. "Le budget annuel" gives {1, 0, 0, 0, 0, 0, 0.01}. Lowering
// goes byte by byte: in the default C locale it leaves the bytes of "é" alone, so "Amélie" still
// matches "amélie".
std::vector<float> theme_vector(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<float> v;
    for (const auto& t : themes) v.push_back(text.find(t) != std::string::npos ? 1.0f : 0.0f);
    // Keeps the vector of a text without any theme word from being all zeros.
    v.push_back(0.01f);
    return v;
}

// Joins the indexing fixture's store and folders to a real runtime whose base URL is the fake
// server, so requests pass through the actual HTTP client.
class EndToEnd : public IndexingTest {
protected:
    EndToEnd() {
        server.http().route("POST", "/api/embeddings", [](const HttpRequest& r) {
            const auto body = nlohmann::json::parse(r.body);
            return HttpReply::json(nlohmann::json{{"embedding", theme_vector(body.at("prompt"))}}.dump());
        });
        // The same answer whatever image is sent. Its "chat" is a theme word found in none of the
        // files' written text, so a hit on it proves the description was indexed.
        server.set_behaviour("/api/chat", {.body = R"({"model":"llava:7b","message":{"role":"assistant",)"
                                                   R"("content":"Un chat noir dort au soleil."},"done":true})"});
        ollama::Environment env;
        env.base_url = server.url();
        env.data_dir = [this] { return data_dir; };
        env.candidates = [] { return std::vector<fs::path>{}; };
        env.is_paired = [] { return false; };
        env.emit_host_status = [] {};
        runtime = std::make_unique<ollama::OllamaRuntime>(env);
        // Sets by hand the status the runtime works from, naming the embedding model and the image
        // model as present.
        runtime->cache_ollama_status({.installed = true, .running = true, .models = {"nomic-embed-text", "llava:7b"}});
    }

    // Declared before runtime, so it is destroyed after it and the runtime never outlives the
    // server it points to.
    FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> runtime;
};

TEST_F(EndToEnd, MixedFolderIsFoundByFullTextAndVectorQueries) {
    write("budget.txt", "Le budget annuel de l'équipe est validé.");
    write("src/moteur.rs", "pub struct Moteur {}\nfn demarrer_moteur() {}\n");
    write("contrat.docx", ingest::test::docx("<w:p><w:r><w:t>Le contrat de location est signé.</w:t></w:r></w:p>"));
    write("facture.pdf", tolvaranix::testing::text_pdf({"La facture du mois de mars est payée."}));
    write("lettre.pdf", pdf_ocr::test::jpeg_pages({tolvaranix::testing::read_text(
                            std::string(TLX_SOURCE_DIR) + "/tests/context/pdf_ocr/data/lettre.jpg")}));
    // Only the PNG signature is real; what gets indexed for this file is the chat reply.
    write("photo.png", "\x89PNG\r\n\x1a\n fausse image");

    SyncServices services = SyncServices::with_index(indexing::IndexServices::for_runtime(*runtime));
    services.data_dir = [this] { return data_dir; };
    // Linked as a repository, the type that also takes source files such as src/moteur.rs.
    auto linked = link_and_sync_path(store, files.string(), kb, "repo", true, services);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->last_sync_status, "ready");
    EXPECT_EQ(linked->last_sync_error, std::nullopt);
    EXPECT_EQ(linked->doc_count, 6u);
    // The struct Moteur and the function demarrer_moteur.
    EXPECT_EQ(linked->symbol_count, 2u);
    EXPECT_EQ(count("FROM documents WHERE status = 'ready'"), 6);
    // Only photo.png is described by the image model; the JPEG page of lettre.pdf must get its
    // text without a chat request.
    EXPECT_EQ(server.count("/api/chat"), 1u);

    const std::vector<std::string> bases{kb};
    // An error and an empty result both give "", so the comparison below fails with a readable
    // value instead of reading a missing hit.
    auto first_source = [&](std::string_view query) -> std::string {
        auto hits = store::rag_fts_candidates(store, bases, query, 3, {}, {});
        if (!hits || hits->empty()) return "";
        return hits->front().source;
    };
    EXPECT_EQ(first_source("contrat"), "contrat.docx");
    EXPECT_EQ(first_source("facture"), "facture.pdf");
    // The word is in no text written above, so it can only come from the scanned letter.
    EXPECT_EQ(first_source("Genève"), "lettre.pdf");
    EXPECT_EQ(first_source("chat"), "photo.png");

    // Embeds the query locally with theme_vector and keeps the single best hit, without a request
    // to the server.
    auto nearest = [&](const std::string& text) -> std::string {
        const std::vector<float> q = theme_vector(text);
        auto hits = tolvaranix::testing::rank_vectors(store, bases, q, 1);
        if (!hits || hits->empty()) return "";
        return hits->front().second.source;
    };
    EXPECT_EQ(nearest("budget"), "budget.txt");
    // The file's "Moteur" and "demarrer_moteur" set the same dimension as the query.
    EXPECT_EQ(nearest("moteur"), "src/moteur.rs");
    EXPECT_EQ(nearest("amélie"), "lettre.pdf");
}

// The client's own time-out, of kind timed_out, reaches the sync through the
// model-server calls: the first file that runs out of time ends it.
TEST_F(EndToEnd, AServerThatStopsAnsweringLeavesTheLinkInError) {
    write("a.txt", "Premier fichier.");
    write("b.txt", "Deuxième fichier.");
    // Takes the place of the constructor's route. The reply comes after 5 s while the client below
    // waits 200 ms, so the time-out wins by a wide margin.
    server.http().route("POST", "/api/embeddings", [](const HttpRequest&) {
        HttpReply r = HttpReply::json(R"({"embedding":[1.0]})");
        r.delay = std::chrono::seconds(5);
        return r;
    });
    SyncServices services = SyncServices::with_index(
        indexing::IndexServices::for_runtime(*runtime, std::chrono::milliseconds(200)));
    services.data_dir = [this] { return data_dir; };
    auto linked = link_and_sync_path(store, files.string(), kb, "folder", true, services);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("Délai d'attente dépassé")) << linked.error();
    auto l = store::list_knowledge_base_links(store, kb).value();
    // The fixture already has a link of its own in this base, so the one just made is the one
    // whose id differs.
    auto it = std::find_if(l.begin(), l.end(), [&](const auto& x) { return x.id != link; });
    ASSERT_NE(it, l.end());
    EXPECT_EQ(it->last_sync_status, "error");
    // The request the client gave up on may reach a loaded server after it.
    for (int i = 0; i < 100 && server.count("/api/embeddings") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Exactly one request: the file that timed out is not tried again and the other one is never
    // sent.
    EXPECT_EQ(server.count("/api/embeddings"), 1u);
}

// An image description that runs out of time is the time-out too: one
// Ingestor sees it, and says so, from the real HTTP client's error.
TEST_F(EndToEnd, AnImageDescriptionThatRunsOutOfTimeIsTheServersTimeOut) {
    write("a.png", "\x89PNG\r\n\x1a\n une image");
    server.set_behaviour("/api/chat", {.header_delay = std::chrono::seconds(5)});
    // A copy with a shorter client time-out, given to a second runtime, so the fixture's own
    // runtime keeps its timings. The new runtime starts without the cached status and needs it set
    // again.
    ollama::Environment env = runtime->environment();
    env.timings.client_timeout = std::chrono::milliseconds(200);
    ollama::OllamaRuntime slow(env);
    slow.cache_ollama_status({.installed = true, .running = true, .models = {"nomic-embed-text", "llava:7b"}});
    const indexing::IndexServices index = indexing::IndexServices::for_runtime(slow);
    indexing::DocumentBatch batch(store);
    indexing::Ingestor ingestor(store, index, batch);
    // Calls the ingestor directly, without a sync around it, so the error seen is the one it
    // returns for this file.
    auto id = ingestor.ingest_file(kb, files / "a.png", link, "a.png", limits);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().is(ErrorKind::timed_out)) << id.error();
    // The ingestor also remembers the time-out, with the same text as the returned error, so a
    // caller can tell a silent server from a bad file.
    EXPECT_EQ(ingestor.server_timeout(), std::optional<std::string>(id.error().text()));
}

}  // namespace
}  // namespace tolvaranix::sync
