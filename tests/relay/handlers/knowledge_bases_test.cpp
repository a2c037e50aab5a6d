#include "relay/handlers/knowledge_bases.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/fs.hpp"
#include "context/indexing/ingestor.hpp"
#include "context/ingest/upload.hpp"
#include "context/store/chunks.hpp"
#include "context/indexing/upload_indexing.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/sync/interrupted_work.hpp"
#include "relay/handlers/handler_fixture.hpp"
#include "support/rerun_in_child.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::relay_handlers {
namespace {

namespace fs = std::filesystem;
using testing::HandlerTest;
using testing::request;

class KnowledgeBaseHandlers : public HandlerTest {
protected:
    std::string create_base(const std::string& name = "Docs") {
        auto base = store::insert_knowledge_base(store, name, "", {});
        EXPECT_TRUE(base) << base.error();
        return base ? base->id : std::string();
    }
    std::vector<std::string> upload(const std::string& base, const std::string& name, std::string_view bytes) {
        return call(handle_context_upload,
                    request("context.upload",
                            {{"knowledgeBaseId", base}, {"filename", name}, {"data", base::base64_encode(bytes)}}));
    }
    std::vector<fs::path> files_under(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        if (!fs::exists(dir, ec)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
        return out;
    }
};

constexpr const char* progress_10 =
    R"({"type":"context.upload.progress","payload":{"message":"Réception du fichier…","percent":10},"requestId":"req-1"})";
constexpr const char* progress_40 =
    R"({"type":"context.upload.progress","payload":{"message":"Extraction et indexation…","percent":40},"requestId":"req-1"})";
constexpr const char* progress_100 =
    R"({"type":"context.upload.progress","payload":{"message":"Terminé","percent":100},"requestId":"req-1"})";

std::string context_error(std::string_view message) {
    return fmt::format(R"({{"type":"context.error","payload":{{"message":"{}"}},"requestId":"req-1"}})", message);
}

TEST_F(KnowledgeBaseHandlers, ListAndCreateAnswerSortedRecords) {
    EXPECT_EQ(call_one(handle_context_list, request("context.list", nullptr, std::nullopt)),
              R"({"type":"context.list","payload":{"bases":[]},"requestId":null})");

    model_installed = false;
    const auto created = nlohmann::json::parse(call_one(handle_context_create, request("context.create", {{"name", 7}})));
    EXPECT_EQ(pulls, std::vector<std::string>{"nomic-embed-text"});
    const auto base = created["payload"]["base"];
    EXPECT_EQ(call_one(handle_context_list, request("context.list", {})),
              fmt::format(R"({{"type":"context.list","payload":{{"bases":[{{"createdAt":"{}","description":"","docCount":0,"id":"{}","name":"Nouvelle base","status":"ready","systemInstruction":""}}]}},"requestId":"req-1"}})",
                          base["createdAt"].get<std::string>(), base["id"].get<std::string>()));
    EXPECT_EQ(created["type"], "context.created");

    // An empty name stays empty; a description is kept as sent.
    const auto named = payload_of(handle_context_create,
                                  request("context.create", {{"name", ""}, {"description", " note "}}));
    EXPECT_EQ(named["base"]["name"], "");
    EXPECT_EQ(named["base"]["description"], " note ");
}

TEST_F(KnowledgeBaseHandlers, CreateAnswersTheLimitAndUnreadableSettingsMeanDefaults) {
    write_settings(R"({"contextLimits":{"maxBases":1}})");
    (void)call(handle_context_create, request("context.create", {}));
    EXPECT_EQ(call_one(handle_context_create, request("context.create", {})),
              context_error("Limite de 1 bases atteinte"));
    write_settings("{ pas du json");
    for (int i = 0; i < 9; ++i) (void)call(handle_context_create, request("context.create", {}));
    EXPECT_EQ(call_one(handle_context_create, request("context.create", {})),
              context_error("Limite de 10 bases atteinte"));
}

TEST_F(KnowledgeBaseHandlers, DeleteTakesTheDocumentFirstAndNeedsAnId) {
    const auto kb = create_base();
    ASSERT_EQ(upload(kb, "a.txt", "Bonjour").size(), 4u);
    const auto doc = store::list_documents(store, kb).value().at(0).id;

    for (const auto& payload : {nlohmann::json::object(), nlohmann::json{{"id", ""}}, nlohmann::json{{"id", 3}},
                                nlohmann::json::array()}) {
        EXPECT_EQ(call_one(handle_context_delete, request("context.delete", payload)), context_error("ID requis"));
    }
    EXPECT_EQ(call_one(handle_context_delete, request("context.delete", {{"documentId", doc}, {"id", kb}})),
              R"({"type":"context.deleted","payload":{},"requestId":"req-1"})");
    EXPECT_EQ(store::load_knowledge_bases(store).value().size(), 1u);
    EXPECT_TRUE(store::list_documents(store, kb).value().empty());
    // An empty documentId still goes to the document deletion: the base stays.
    (void)call(handle_context_delete, request("context.delete", {{"documentId", ""}, {"id", kb}}));
    EXPECT_EQ(store::load_knowledge_bases(store).value().size(), 1u);

    EXPECT_EQ(call_one(handle_context_delete, request("context.delete", {{"id", kb}})),
              R"({"type":"context.deleted","payload":{},"requestId":"req-1"})");
    EXPECT_TRUE(store::load_knowledge_bases(store).value().empty());
}

TEST_F(KnowledgeBaseHandlers, StatusAndChunksOfUnknownIdsAreEmpty) {
    EXPECT_EQ(call_one(handle_context_status, request("context.status", {{"knowledgeBaseId", "nope"}})),
              R"({"type":"context.status","payload":{"documents":[],"links":[]},"requestId":"req-1"})");
    EXPECT_EQ(call_one(handle_context_chunks, request("context.chunks", {{"documentId", 5}})),
              R"({"type":"context.chunks","payload":{"chunks":[]},"requestId":"req-1"})");

    const auto kb = create_base();
    ASSERT_EQ(upload(kb, "notes.md", "# Titre\n\nUn paragraphe.").size(), 4u);
    const auto status = payload_of(handle_context_status, request("context.status", {{"knowledgeBaseId", kb}}));
    ASSERT_EQ(status["documents"].size(), 1u);
    const auto& d = status["documents"][0];
    EXPECT_EQ(d["filename"], "notes.md");
    EXPECT_EQ(d["status"], "ready");
    EXPECT_EQ(d["sourceType"], "upload");
    const auto chunks = payload_of(handle_context_chunks, request("context.chunks", {{"documentId", d["id"]}}));
    ASSERT_EQ(chunks["chunks"].size(), 1u);
    EXPECT_EQ(chunks["chunks"][0]["index"], 0);
    EXPECT_EQ(chunks["chunks"][0]["documentId"], d["id"]);
}

TEST_F(KnowledgeBaseHandlers, StoreErrorsOfListingsKeepTheirReplyAndGoToStderr) {
    // A data folder that is a file: every cycle of this store fails.
    tolvaranix::testing::write_text(tmp.path() / "blocked", "x");
    store::ContextStore broken{tmp.path() / "blocked", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(1)};
    auto s = services();
    s.store = &broken;
    const auto run = [&](auto handler, records::WsEnvelope e) {
        auto rec = tolvaranix::testing::make_recording_sink();
        ::testing::internal::CaptureStderr();
        handler(e, rec.sink, s);
        const auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(e.type), std::string::npos) << err;
        return rec.writer->frames();
    };
    EXPECT_EQ(run(handle_context_list, request("context.list", {})),
              std::vector<std::string>{R"({"type":"context.list","payload":{"bases":[]},"requestId":"req-1"})"});
    EXPECT_EQ(run(handle_context_status, request("context.status", {{"knowledgeBaseId", "k"}})),
              std::vector<std::string>{
                  R"({"type":"context.status","payload":{"documents":[],"links":[]},"requestId":"req-1"})"});
    EXPECT_EQ(run(handle_context_chunks, request("context.chunks", {{"documentId", "d"}})),
              std::vector<std::string>{R"({"type":"context.chunks","payload":{"chunks":[]},"requestId":"req-1"})"});
}

TEST_F(KnowledgeBaseHandlers, UploadStoresIndexesAndAnswersInOrder) {
    const auto kb = create_base();
    model_installed = false;
    const auto frames = call(handle_context_upload,
                             request("context.upload", {{"knowledgeBaseId", kb}, {"data", base::base64_encode("Salut")}}));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(pulls, std::vector<std::string>{"nomic-embed-text"});
    const auto docs = store::list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].filename, "document.txt");
    EXPECT_EQ(docs[0].status, "ready");
    EXPECT_EQ(frames, (std::vector<std::string>{
                          progress_10, progress_40, progress_100,
                          fmt::format(R"({{"type":"context.upload.done","payload":{{"documentId":"{}"}},"requestId":"req-1"}})",
                                      docs[0].id)}));
    EXPECT_EQ(base::read_file(data_dir / "context" / kb / "document.txt").value(), "Salut");
}

TEST_F(KnowledgeBaseHandlers, UploadRefusalsBeforeTheProgressMessages) {
    const auto kb = create_base();
    struct Case {
        nlohmann::json payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"knowledgeBaseId", kb}}, "knowledgeBaseId et data requis"},
        {{{"knowledgeBaseId", ""}, {"data", "U2FsdXQ="}}, "knowledgeBaseId et data requis"},
        {{{"data", "U2FsdXQ="}}, "knowledgeBaseId et data requis"},
        {{{"knowledgeBaseId", kb}, {"data", 12}}, "knowledgeBaseId et data requis"},
        {{{"knowledgeBaseId", kb}, {"data", "U2Fs\ndXQ="}},
         "Base64 invalide : longueur 9 (un multiple de 4 est attendu)"},
        {{{"knowledgeBaseId", kb}, {"data", "U2FsdXQ"}}, "Base64 invalide : longueur 7 (un multiple de 4 est attendu)"},
        {{{"knowledgeBaseId", kb}, {"data", "U2Fs dXQ"}}, "Base64 invalide : caractère 0x20 à la position 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(handle_context_upload, request("context.upload", c.payload)),
                  std::vector<std::string>{context_error(c.error)})
            << c.payload.dump();
    }
    EXPECT_TRUE(files_under(data_dir / "context").empty());
}

TEST_F(KnowledgeBaseHandlers, UploadNamesAndMissingBasesLeaveNothingOnDisk) {
    const auto kb = create_base();
    struct Case {
        std::string base;
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {kb, "..", "Nom de fichier invalide : .."},
        {kb, ".", "Nom de fichier invalide : ."},
        {kb, "a/..", "Nom de fichier invalide : a/.."},
        {kb, "dossier\\", "Nom de fichier invalide : dossier\\\\"},
        {kb, "", "Nom de fichier invalide : "},
        {kb, "a\x01" "b", "Nom de fichier invalide : a\\u0001b"},
        {"..", "a.txt", "Identifiant de base invalide : .."},
        {".", "a.txt", "Identifiant de base invalide : ."},
        {kb + "/x", "a.txt", fmt::format("Identifiant de base invalide : {}/x", kb)},
        {"base-inconnue", "a.txt", "Base de contexte introuvable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload(c.base, c.name, "contenu"),
                  (std::vector<std::string>{progress_10, progress_40, context_error(c.error)}))
            << c.base << " " << c.name;
    }
    EXPECT_TRUE(files_under(data_dir / "context").empty());
    EXPECT_TRUE(store::list_documents(store, kb).value().empty());
}

TEST_F(KnowledgeBaseHandlers, UploadNamesKeepTheirFinalComponent) {
    const auto kb = create_base();
    struct Case {
        std::string sent;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"dossier/notes.md", "notes.md"},
        {"..\\..\\rapport.txt", "rapport.txt"},
        {"/tmp/journal.log", "journal.log"},
        {"C:\\Users\\moi\\c:x.txt", "c:x.txt"},
    };
    for (const auto& c : cases) {
        const auto frames = upload(kb, c.sent, "contenu de " + c.stored);
        ASSERT_EQ(frames.size(), 4u) << c.sent << ": " << frames.back();
        EXPECT_EQ(frames[2], progress_100) << c.sent;
        // Directly in the base's folder, under the final component.
        EXPECT_EQ(base::read_file(data_dir / "context" / kb / c.stored).value_or(""), "contenu de " + c.stored)
            << c.sent;
    }
    std::vector<std::string> names;
    const auto docs = store::list_documents(store, kb).value();
    for (const auto& d : docs) names.push_back(d.filename);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"c:x.txt", "journal.log", "notes.md", "rapport.txt"}));
    std::vector<fs::path> files;
    for (const auto& f : files_under(data_dir / "context")) files.push_back(f.lexically_relative(data_dir / "context"));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{kb, fs::path(kb) / "c:x.txt", fs::path(kb) / "journal.log",
                                            fs::path(kb) / "notes.md", fs::path(kb) / "rapport.txt"}));
}

TEST_F(KnowledgeBaseHandlers, UploadSizeLimitIsTheDecodedLength) {
    const auto kb = create_base();
    // An image is described, not chunked: the boundary file stays cheap to index.
    const std::string at_limit(10 * 1024 * 1024, 'x');
    const auto accepted = upload(kb, "limite.png", at_limit);
    ASSERT_EQ(accepted.size(), 4u) << accepted.back();
    EXPECT_EQ(accepted[2], progress_100);
    EXPECT_EQ(fs::file_size(data_dir / "context" / kb / "limite.png"), at_limit.size());

    EXPECT_EQ(upload(kb, "trop.png", at_limit + "x"),
              (std::vector<std::string>{progress_10, progress_40, context_error("Fichier trop volumineux (max 10 Mo)")}));
    EXPECT_FALSE(fs::exists(data_dir / "context" / kb / "trop.png"));

    write_settings(R"({"contextLimits":{"maxFileMb":1}})");
    EXPECT_EQ(upload(kb, "petit.txt", std::string(1024 * 1024 + 1, 'y')).back(),
              context_error("Fichier trop volumineux (max 1 Mo)"));
}

TEST_F(KnowledgeBaseHandlers, SameNameUploadsKeepFilesOfTheirOwn) {
    const auto kb = create_base();
    ASSERT_EQ(upload(kb, "a.txt", "premier").size(), 4u);
    ASSERT_EQ(upload(kb, "a.txt", "second").size(), 4u);
    auto docs = store::list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].filename, "a.txt");
    EXPECT_EQ(docs[1].filename, "a.txt");
    const auto folder = data_dir / "context" / kb;
    EXPECT_EQ(base::read_file(folder / "a.txt").value(), "premier");
    EXPECT_EQ(base::read_file(folder / "a-2.txt").value(), "second");

    // Deleting the first takes its own file only; the second still re-indexes.
    const auto first = store::get_document(store, docs[0].id).value();
    const auto second_id = first.filepath == (folder / "a.txt").string() ? docs[1].id : docs[0].id;
    const auto first_id = second_id == docs[1].id ? docs[0].id : docs[1].id;
    ASSERT_EQ(call_one(handle_context_delete, request("context.delete", {{"documentId", first_id}})),
              R"({"type":"context.deleted","payload":{},"requestId":"req-1"})");
    EXPECT_FALSE(fs::exists(folder / "a.txt"));
    EXPECT_TRUE(fs::exists(folder / "a-2.txt"));
    auto again = indexing::reingest_document(store, services().index, second_id);
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(store::list_documents(store, kb).value().at(0).status, "ready");
}

TEST_F(KnowledgeBaseHandlers, RefusedInsertRemovesTheFileAndFailedSendsWriteNothing) {
    write_settings(R"({"contextLimits":{"maxDocsPerBase":1}})");
    const auto kb = create_base();
    ASSERT_EQ(upload(kb, "un.txt", "1").size(), 4u);
    EXPECT_EQ(upload(kb, "deux.txt", "2").back(), context_error("Limite de 1 documents par base atteinte"));
    EXPECT_EQ(files_under(data_dir / "context" / kb), std::vector<fs::path>{data_dir / "context" / kb / "un.txt"});

    const auto other = create_base("Autre");
    for (std::size_t fail_at : {1u, 2u}) {
        auto rec = tolvaranix::testing::make_recording_sink();
        rec.writer->fail_from(fail_at);
        handle_context_upload(request("context.upload", {{"knowledgeBaseId", other}, {"data", "U2FsdXQ="}}), rec.sink,
                              services());
        EXPECT_EQ(rec.writer->frames().size(), fail_at - 1);
    }
    EXPECT_FALSE(fs::exists(data_dir / "context" / other));
}

// A host killed in the middle of an upload, then started again: the child
// process uploads into the parent's data folder and kills itself at the
// chosen step; the parent's start-up recovery leaves no "indexing" document
// and no partial file, and the base takes uploads again.
TEST_F(KnowledgeBaseHandlers, AnUploadCutByAKillLeavesNothingHalfDoneAfterTheNextStart) {
    enum class Cut { before_its_name, while_indexing };
    const char* const cut_names[] = {"before_its_name", "while_indexing"};
    if (tolvaranix::testing::in_child()) {
        const fs::path dir = std::getenv("TLX_UPLOAD_DATA");
        const std::string base_id = std::getenv("TLX_UPLOAD_BASE");
        const Cut cut = std::string(std::getenv("TLX_UPLOAD_CUT")) == "while_indexing" ? Cut::while_indexing
                                                                                      : Cut::before_its_name;
        store::ContextStore child_store{dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x2a)};
        const std::string bytes(4 << 20, 'z');
        if (cut == Cut::while_indexing) {
            RelayHandlerServices s = services();
            s.store = &child_store;
            s.data_dir = [dir] { return dir; };
            s.index.embed = [](std::string_view) -> Result<std::vector<float>> {
                ::kill(::getpid(), SIGKILL);
                return fail("tué");
            };
            auto rec = tolvaranix::testing::make_recording_sink();
            handle_context_upload(request("context.upload", {{"knowledgeBaseId", base_id},
                                                            {"filename", "gros.txt"},
                                                            {"data", base::base64_encode(bytes)}}),
                                  rec.sink, s);
        } else {
            ingest::UploadServices u;
            u.base_exists = [](std::string_view) -> Result<bool> { return true; };
            u.base_dir = [dir](std::string_view id) { return dir / "context" / std::string(id); };
            u.insert_document = [&](std::string_view id, std::string_view name, const fs::path& path) {
                auto row = store::insert_uploaded_document(child_store, id, name, path, {});
                ::kill(::getpid(), SIGKILL);
                return row;
            };
            (void)ingest::ingest_uploaded_file(base_id, "gros.txt", bytes, {}, u);
        }
        ADD_FAILURE() << "the child was not killed";
        return;
    }
    for (const Cut cut : {Cut::before_its_name, Cut::while_indexing}) {
        SCOPED_TRACE(cut_names[static_cast<int>(cut)]);
        const std::string kb = create_base(cut_names[static_cast<int>(cut)]);
        const auto run = tolvaranix::testing::rerun_in_child({{"TLX_UPLOAD_DATA", data_dir.string()},
                                                              {"TLX_UPLOAD_BASE", kb},
                                                              {"TLX_UPLOAD_CUT", cut_names[static_cast<int>(cut)]}});
        ASSERT_EQ(run.exit_code, -1) << run.output;
        auto left = store::list_documents(store, kb).value();
        ASSERT_EQ(left.size(), 1u);
        ASSERT_EQ(left[0].status, "indexing") << "the kill came before the row was made";
        const fs::path folder = data_dir / "context" / kb;
        if (cut == Cut::before_its_name) {
            EXPECT_FALSE(fs::exists(folder / "gros.txt"));
            ASSERT_EQ(files_under(folder).size(), 1u) << "the bytes sit under their partial name";
        }

        ASSERT_TRUE(sync::recover_interrupted_work(store, data_dir));
        left = store::list_documents(store, kb).value();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].status, "pending") << "it waits to be indexed again";
        EXPECT_EQ(left[0].error_message, sync::kUploadInterrupted);
        for (const fs::path& f : files_under(folder)) {
            EXPECT_EQ(f, folder / "gros.txt") << "a partial file is left";
            EXPECT_EQ(fs::file_size(f), 4u << 20) << "a named file is always whole";
        }
        // The base goes on: a new upload of the same name replaces the one that waits.
        ASSERT_EQ(upload(kb, "gros.txt", "Petit.").size(), 4u);
    }
    // A document's own file keeps its place at a start, whatever its name.
    const std::string kb = create_base("noms");
    ASSERT_EQ(upload(kb, ".upload-notes.part", "Mes notes.").size(), 3u) << "not an indexable kind";
    const auto before = store::list_documents(store, kb).value();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(sync::recover_interrupted_work(store, data_dir));
    EXPECT_TRUE(fs::exists(data_dir / "context" / kb / ".upload-notes.part"));
    EXPECT_EQ(store::list_documents(store, kb).value().at(0).error_message, before[0].error_message);
}

}  // namespace
// An upload whose indexing failed while the model server was away (or whose
// session ended during it) is not "error" for good: it waits, and the next
// start indexes it once the server answers. A re-send of the same name
// replaces a dead row, never adds "-2" beside it, and the dead row never
// counts against the base's limit.
TEST_F(KnowledgeBaseHandlers, AnUploadFailedForACauseOutsideItIsIndexedAtTheNextStartAndARe_sendReplacesIt) {
    write_settings(R"({"contextLimits":{"maxDocsPerBase":1}})");
    const auto kb = create_base();
    const fs::path folder = data_dir / "context" / kb;
    RelayHandlerServices away = services();
    away.index.embed = [](std::string_view) -> Result<std::vector<float>> {
        return fail(ErrorKind::unreachable, "Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré.");
    };
    auto rec = tolvaranix::testing::make_recording_sink();
    handle_context_upload(request("context.upload", {{"knowledgeBaseId", kb},
                                                    {"filename", "rapport.txt"},
                                                    {"data", base::base64_encode("Le rapport annuel.")}}),
                          rec.sink, away);
    ASSERT_EQ(rec.writer->frames().back(),
              context_error("Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré."));
    auto docs = store::list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].status, "pending");

    // A sync or a start while the server is still away leaves it waiting.
    ASSERT_TRUE(sync::recover_interrupted_work(store, data_dir));
    EXPECT_FALSE(indexing::index_waiting_uploads(store, away.index));
    EXPECT_EQ(store::list_documents(store, kb).value().at(0).status, "pending");

    // The next start, the server answering: indexed from its stored file.
    ASSERT_TRUE(sync::recover_interrupted_work(store, data_dir));
    bool started = false;
    ASSERT_TRUE(indexing::index_waiting_uploads(store, services().index, [&] { started = true; }));
    EXPECT_TRUE(started);
    docs = store::list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].status, "ready");
    EXPECT_EQ(docs[0].chunk_count, 1u);

    // A session ended during the indexing: a re-send replaces the dead row,
    // at the base's limit of one document, under the same name.
    ASSERT_TRUE(store::delete_document(store, data_dir, docs[0].id));
    RelayHandlerServices ending = services();
    ending.index.embed = [](std::string_view) -> Result<std::vector<float>> {
        return fail(ErrorKind::cancelled, std::string(kUploadSessionEnded));
    };
    auto ended = tolvaranix::testing::make_recording_sink();
    handle_context_upload(request("context.upload", {{"knowledgeBaseId", kb},
                                                    {"filename", "rapport.txt"},
                                                    {"data", base::base64_encode("Le rapport annuel.")}}),
                          ended.sink, ending);
    docs = store::list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].status, "pending");
    const std::string dead = docs[0].id;

    ASSERT_EQ(upload(kb, "rapport.txt", "Le rapport annuel, version deux.").size(), 4u);
    docs = store::list_documents(store, kb).value();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].id, dead);
    EXPECT_EQ(docs[0].filename, "rapport.txt");
    EXPECT_EQ(docs[0].status, "ready");
    EXPECT_EQ(files_under(folder), std::vector<fs::path>{folder / "rapport.txt"});
    EXPECT_EQ(tolvaranix::testing::read_text(folder / "rapport.txt"), "Le rapport annuel, version deux.");
}

}  // namespace tolvaranix::relay_handlers
