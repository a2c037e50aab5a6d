// The sync and import commands: jobs queued once per link (or once for all
// links) and answered by id, nothing queued without the embedding model, and
// an archive made by `zip -r` imported and indexed before the answer.
#include <gtest/gtest.h>

#include "commands/served_fixture.hpp"
#include "context/indexing/upload_indexing.hpp"
#include "context/sync/interrupted_work.hpp"

namespace tolvaranix::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::Answer;
using testing::ok;
using testing::Answer;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class SyncImportCommands : public testing::ServedFixture {
protected:
    std::string job_status(const std::string& id) {
        for (const auto& job : registry->list_jobs())
            if (job.id == id) return job.status;
        return {};
    }
    std::string job_id(const Answer& a) {
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? json::parse(a.text).get<std::string>() : std::string();
    }

    // A folder of one file linked to a new base.
    std::string linked_folder() {
        const fs::path folder = tmp.path() / "dossier";
        testing::write_text(folder / "note.txt", "Une note à garder à jour.");
        json link = value("link_context_folder", {{"kbId", new_base()}, {"path", folder.string()}, {"recursive", true}});
        return link.value("id", "");
    }

    // `zip -r` of `folder`'s content into `archive`.
    void zip_folder(const fs::path& folder, const fs::path& archive) {
        process::SpawnOptions o;
        o.program = "zip";
        o.search_path = true;
        o.cwd = folder.string();
        o.args = {"-q", "-r", archive.string(), "."};
        auto run = process::run_captured(o);
        ASSERT_TRUE(run && run->exit.success()) << (run ? run->err : run.error());
    }
};

// A sync asked for while its link syncs is queued once, after the running
// one (which has already passed the file that changed); further asks while
// it waits answer that queued job.
TEST_F(SyncImportCommands, ASyncAskedForWhileItsLinkSyncsIsQueuedOnceAfterIt) {
    const std::string link = linked_folder();
    hold_syncs = true;
    const std::string first = job_id(call("sync_context_link", {{"linkId", link}}));
    ASSERT_TRUE(testing::wait_until_true([&] { return job_status(first) == "running"; }, 60s));
    const std::string second = job_id(call("sync_context_link", {{"linkId", link}}));
    EXPECT_NE(second, first);
    EXPECT_EQ(job_id(call("sync_context_link", {{"linkId", link}})), second);
    EXPECT_EQ(registry->list_jobs().size(), 2u);
    hold_syncs = false;
    for (const auto& id : {first, second}) {
        auto ended = ended_job(id);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, "done");
        EXPECT_EQ(ended->kind, "context.sync");
    }
    // Once both ended, the next sync is a new job.
    const std::string next = job_id(call("sync_context_link", {{"linkId", link}}));
    EXPECT_NE(next, first);
    EXPECT_NE(next, second);
}

// "Réindexer" on a link is the user's word that its folder was emptied: the
// sync of all links keeps the documents of an empty folder put in place of
// the link's and says so; the link's own sync then removes them.
TEST_F(SyncImportCommands, ALinksOwnSyncConfirmsThatItsFolderWasEmptied) {
    const std::string base = new_base();
    const fs::path folder = tmp.path() / "dossier";
    testing::write_text(folder / "note.txt", "Une note qui s'en ira.");
    const std::string link =
        value("link_context_folder", {{"kbId", base}, {"path", folder.string()}, {"recursive", true}}).value("id", "");
    const auto link_row = [&] {
        for (const json& l : value("list_context_links", {{"kbId", base}}))
            if (l.value("id", "") == link) return l;
        return json::object();
    };
    ASSERT_EQ(link_row().value("docCount", -1), 1) << link_row().dump();
    fs::rename(folder, tmp.path() / "dossier-rangé");
    fs::create_directories(folder);

    auto all = ended_job(job_id(call("sync_all_context_links")));
    ASSERT_TRUE(all);
    json row = link_row();
    EXPECT_EQ(row.value("lastSyncStatus", ""), "error") << row.dump();
    EXPECT_NE(row.value("lastSyncError", "").find("Son disque est-il branché et monté ?"), std::string::npos)
        << row.dump();
    EXPECT_EQ(row.value("docCount", -1), 1) << row.dump();

    auto own = ended_job(job_id(call("sync_context_link", {{"linkId", link}})));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, "done");
    row = link_row();
    EXPECT_EQ(row.value("lastSyncStatus", ""), "ready") << row.dump();
    EXPECT_EQ(row.value("docCount", -1), 0) << row.dump();
}

TEST_F(SyncImportCommands, ASyncOfAnUnknownLinkIsQueuedAndEndsInError) {
    const std::string id = job_id(call("sync_context_link", {{"linkId", "lien-inconnu"}}));
    auto ended = ended_job(id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, "error");
}

TEST_F(SyncImportCommands, SyncAllAnswersTheQueuedSyncOfAllLinks) {
    (void)linked_folder();
    hold_syncs = true;
    const std::string first = job_id(call("sync_all_context_links"));
    ASSERT_TRUE(testing::wait_until_true([&] { return job_status(first) == "running"; }, 60s));
    const std::string second = job_id(call("sync_all_context_links"));
    EXPECT_NE(second, first);
    EXPECT_EQ(job_id(call("sync_all_context_links")), second);
    hold_syncs = false;
    for (const auto& id : {first, second}) {
        auto ended = ended_job(id);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind, "context.syncAll");
        EXPECT_EQ(ended->status, "done");
    }
}

// The model's download is the job's: a sync is answered with its job at
// once, even when the model cannot be had here (no program to pull it).
TEST_F(SyncImportCommands, WithoutTheEmbeddingModelASyncIsAnsweredWithItsJobAndAnImportToo) {
    use_models({"llama3.2:3b"});
    const std::string one = job_id(call("sync_context_link", {{"linkId", "l"}}));
    const std::string all = job_id(call("sync_all_context_links"));
    EXPECT_NE(one, all);
    for (const auto& id : {one, all}) EXPECT_TRUE(ended_job(id)) << id;

    const fs::path pkg = tmp.path() / "pkg";
    testing::write_text(pkg / "files" / "a.txt", "Un texte importé.");
    zip_folder(pkg, tmp.path() / "kb.zip");
    json base = value("import_knowledge_base", {{"zipPath", (tmp.path() / "kb.zip").string()}});
    EXPECT_EQ(base["name"], "Import");
}

TEST_F(SyncImportCommands, AnArchiveMadeByZipIsImportedAndEveryFileIndexedBeforeTheAnswer) {
    const fs::path pkg = tmp.path() / "pkg";
    testing::write_text(pkg / "meta.json", R"({"name":"Ancienne base"})");
    testing::write_text(pkg / "files" / "rapport.txt", "Le rapport annuel de l'association.");
    testing::write_text(pkg / "files" / "plans" / "plan.md", "# Plan\n\nLes trois étapes du chantier.");
    const fs::path archive = tmp.path() / "export.zip";
    zip_folder(pkg, archive);

    json base = value("import_knowledge_base", {{"zipPath", archive.string()}});
    EXPECT_EQ(base["name"], "Import");
    EXPECT_EQ(base["description"], "Base importée");
    json documents = value("list_context_documents", {{"kbId", base["id"]}});
    ASSERT_EQ(documents.size(), 2u) << documents.dump();
    for (const auto& d : documents) {
        EXPECT_EQ(d["sourceType"], "upload");
        EXPECT_EQ(d["status"], "ready") << d.dump();
        EXPECT_GE(d["chunkCount"].get<int>(), 1);
    }
    EXPECT_GE(server.count("/api/embeddings"), 2u);
}

// An archive imported while the model server fails: its documents wait
// instead of failing for good, and the next start indexes them once it
// answers again.
TEST_F(SyncImportCommands, AnArchiveImportedWhileTheServerFailsIsIndexedAtTheNextStart) {
    const fs::path pkg = tmp.path() / "pkg";
    testing::write_text(pkg / "files" / "rapport.txt", "Le rapport annuel de l'association.");
    testing::write_text(pkg / "files" / "plan.md", "# Plan\n\nLes trois étapes du chantier.");
    const fs::path archive = tmp.path() / "export.zip";
    zip_folder(pkg, archive);

    server.set_behaviour("/api/embeddings", {.status = 500, .body = R"({"error":"model runner stopped"})"});
    json base = value("import_knowledge_base", {{"zipPath", archive.string()}});
    json documents = value("list_context_documents", {{"kbId", base["id"]}});
    ASSERT_EQ(documents.size(), 2u) << documents.dump();
    for (const auto& d : documents) EXPECT_EQ(d["status"], "pending") << d.dump();

    server.clear_behaviour("/api/embeddings");
    ASSERT_TRUE(sync::recover_interrupted_work(store, lib::resolve_data_dir()));
    ASSERT_TRUE(indexing::index_waiting_uploads(store, sync_services->index));
    documents = value("list_context_documents", {{"kbId", base["id"]}});
    for (const auto& d : documents) {
        EXPECT_EQ(d["status"], "ready") << d.dump();
        EXPECT_GE(d["chunkCount"].get<int>(), 1);
    }
}

TEST_F(SyncImportCommands, AnArchiveWithoutFilesGivesAnEmptyBaseAndAMissingOneItsError) {
    const fs::path pkg = tmp.path() / "vide";
    testing::write_text(pkg / "meta.json", "{}");
    zip_folder(pkg, tmp.path() / "vide.zip");
    json base = value("import_knowledge_base", {{"zipPath", (tmp.path() / "vide.zip").string()}});
    EXPECT_EQ(base["name"], "Import");
    EXPECT_TRUE(value("list_context_documents", {{"kbId", base["id"]}}).empty());

    const Answer missing = call("import_knowledge_base", {{"zipPath", (tmp.path() / "absente.zip").string()}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(value("list_knowledge_bases").size(), 1u);
}

}  // namespace
}  // namespace tolvaranix::commands
