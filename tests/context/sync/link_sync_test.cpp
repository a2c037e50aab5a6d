#include "context/sync/link_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "context/indexing/indexing_fixture.hpp"
#include "context/pdf_ocr/scan_pdfs.hpp"
#include "context/store/documents.hpp"
#include "context/store/links.hpp"
#include "context/sync/interrupted_work.hpp"
#include "base/nlohmann_json.hpp"
#include "platform/seal/keyring_seal_key.hpp"
#include "support/memory_credential_store.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::sync {
namespace {

namespace fs = std::filesystem;
using indexing::testing::IndexingTest;

TEST(SyncSummary, FirstRuleThatAppliesGivesTheText) {
    struct Case {
        std::uint32_t indexed, skipped, failed, collected;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "Aucun fichier indexable trouvé (documents, code, PDF, images…). Les dossiers système sont ignorés."},
        {0, 0, 0, 4, "Scan terminé : 0 fichier(s) ignoré(s) (format non indexable ou vide)."},
        {0, 3, 0, 3, "Scan terminé : 3 fichier(s) ignoré(s) (format non indexable ou vide)."},
        {2, 0, 1, 4, "2 indexé(s), 0 ignoré(s), 1 en erreur."},
        {0, 1, 2, 3, "0 indexé(s), 1 ignoré(s), 2 en erreur."},
        {2, 1, 0, 3, "2 fichier(s) indexé(s), 1 ignoré(s)."},
        {5, 0, 0, 5, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sync_summary_message(c.indexed, c.skipped, c.failed, c.collected), c.text) << c.indexed << c.failed;
}

// Files past the size limit are told apart from files that cannot be indexed.
TEST(SyncSummary, FilesPastTheSizeLimitAreNamedAsSuch) {
    struct Case {
        std::uint32_t indexed, skipped, oversized, failed, collected;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {0, 1, 1, 0, 1, "Scan terminé : 1 fichier(s) ignoré(s) car trop volumineux (max 10 Mo)."},
        {0, 3, 1, 0, 3,
         "Scan terminé : 2 fichier(s) ignoré(s) (format non indexable ou vide). "
         "1 fichier(s) ignoré(s) car trop volumineux (max 10 Mo)."},
        {2, 1, 1, 0, 3, "1 fichier(s) ignoré(s) car trop volumineux (max 10 Mo)."},
        {2, 2, 1, 1, 5, "2 indexé(s), 1 ignoré(s), 1 en erreur. 1 fichier(s) ignoré(s) car trop volumineux (max 10 Mo)."},
        {2, 1, 0, 0, 3, "2 fichier(s) indexé(s), 1 ignoré(s)."},
    };
    for (const Case& c : cases) {
        SyncReport report;
        report.indexed = c.indexed;
        report.skipped = c.skipped;
        report.oversized = c.oversized;
        report.failed = c.failed;
        report.collected = c.collected;
        EXPECT_EQ(sync_summary_text(report, 10), c.text) << c.indexed << c.skipped << c.oversized << c.failed;
    }
}

class LinkSync : public IndexingTest {
protected:
    LinkSync() {
        settings.context_limits = limits;
        index = services();
        sync_services = SyncServices::with_index(index);
        sync_services.data_dir = [this] { return data_dir; };
    }

    Result<SyncReport> sync() { return run_link_sync(store, link, sync_services); }

    records::ContextLink link_row() { return store::get_context_link(store, link).value(); }
    records::ContextLink link_row_of(const std::string& id) { return store::get_context_link(store, id).value(); }

    void expect_ready(const std::optional<std::string>& summary) {
        const auto l = link_row();
        EXPECT_EQ(l.last_sync_status, "ready");
        EXPECT_EQ(l.last_sync_error, summary);
        EXPECT_NE(l.last_sync_at, std::nullopt);
    }

    std::optional<std::string> doc_status(const std::string& rel) {
        return text("SELECT status FROM documents WHERE relative_path = '" + rel + "'");
    }

    indexing::IndexServices index;
    SyncServices sync_services;
};

TEST_F(LinkSync, NewUnchangedAndBrokenFilesAreCountedInTheSummary) {
    write("a.txt", "Premier fichier.");
    ASSERT_TRUE(sync());
    expect_ready(std::nullopt);
    EXPECT_EQ(doc_status("a.txt"), "ready");

    write("b.md", "Deuxième fichier.");
    write("sous/c.txt", "Troisième fichier.");
    write("casse.pdf", "%PDF-1.4 rien de lisible");
    embedded.clear();
    // A PDF read failing for a cause not known to lie in the file keeps no
    // stamp: the link tells it waits, and is not "ready".
    auto report = sync();
    ASSERT_FALSE(report);
    const std::string told = "2 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1);
    EXPECT_EQ(report.error().text(), told);
    EXPECT_EQ(link_row().last_sync_status, "error");
    EXPECT_EQ(link_row().last_sync_error, told);
    EXPECT_EQ(embedded.size(), 2u);
    EXPECT_EQ(doc_status("casse.pdf"), "error");
}

TEST_F(LinkSync, AnEmptyFileIsSkippedAndLeavesNoDocument) {
    write("a.txt", "Un.");
    write("b.txt", "Deux.");
    write("vide.txt", "  \n\t ");
    ASSERT_TRUE(sync());
    expect_ready("2 fichier(s) indexé(s), 1 ignoré(s).");
    EXPECT_EQ(count("FROM documents WHERE relative_path = 'vide.txt'"), 0);

    // A file indexed before that can no longer be read as text loses its document.
    write("a.txt", std::string("\xFF\xFE invalide"));
    ASSERT_TRUE(sync());
    EXPECT_EQ(count("FROM documents WHERE relative_path = 'a.txt'"), 0);
    EXPECT_EQ(count("FROM documents"), 1);
}

TEST_F(LinkSync, UnchangedFilesCostNothingAndAnEditIsIndexedOnce) {
    write("a.txt", "Version un.");
    write("b.txt", "Autre fichier.");
    ASSERT_TRUE(sync());
    embedded.clear();
    ASSERT_TRUE(sync());
    EXPECT_TRUE(embedded.empty());
    expect_ready("Scan terminé : 0 fichier(s) ignoré(s) (format non indexable ou vide).");

    write("a.txt", "Version deux, plus longue.");
    ASSERT_TRUE(sync());
    EXPECT_EQ(embedded, (std::vector<std::string>{"Version deux, plus longue."}));
    expect_ready(std::nullopt);
    EXPECT_EQ(count("FROM chunks"), 2);
    EXPECT_EQ(text("SELECT CAST(source_size AS TEXT) FROM documents WHERE relative_path = 'a.txt'"), "26");
    embedded.clear();
    ASSERT_TRUE(sync());
    EXPECT_TRUE(embedded.empty());
}

// A sync looks a file up in the store only when its path or its bytes may
// already be there: duplicates of the base's documents, and of files this
// sync wrote in an earlier batch, are still found.
TEST_F(LinkSync, DuplicatesOfTheBaseAndOfEarlierBatchesAreFound) {
    const fs::path other = tmp.path() / "autre";
    tolvaranix::testing::write_text(other / "original.txt", "Texte partagé entre deux dossiers.");
    const std::string other_link =
        store::insert_context_link(store, kb, "folder", other.string(), true, std::nullopt).value().id;
    ASSERT_TRUE(run_link_sync(store, other_link, sync_services));
    const auto original = text("SELECT id FROM documents WHERE relative_path = 'original.txt'");
    ASSERT_TRUE(original);

    sync_services.batch = indexing::BatchLimits{1, std::chrono::milliseconds(0)};
    write("copie.txt", "Texte partagé entre deux dossiers.");
    write("a1.txt", "Répété dans deux fichiers.");
    write("a2.txt", "Répété dans deux fichiers.");
    write("seul.txt", "Un fichier sans double.");
    embedded.clear();
    ASSERT_TRUE(sync());
    expect_ready(std::nullopt);
    EXPECT_EQ(text("SELECT canonical_document_id FROM documents WHERE relative_path = 'copie.txt'"), original);
    EXPECT_EQ(count("FROM documents WHERE relative_path IN ('a1.txt', 'a2.txt') AND canonical_document_id IS NULL"), 1);
    EXPECT_EQ(count("FROM documents d JOIN documents c ON d.canonical_document_id = c.id "
                     "WHERE d.relative_path IN ('a1.txt', 'a2.txt') AND c.relative_path IN ('a1.txt', 'a2.txt')"),
              1);
    EXPECT_EQ(embedded.size(), 2u);  // one of the pair and the single file

    // Edited in place, the copy is indexed on its own again.
    write("copie.txt", "Texte désormais propre à ce dossier.");
    ASSERT_TRUE(sync());
    EXPECT_EQ(text("SELECT canonical_document_id FROM documents WHERE relative_path = 'copie.txt'"), std::nullopt);
    EXPECT_EQ(count("FROM documents WHERE status = 'ready'"), 5);
}

TEST_F(LinkSync, StaleDocumentsGoBeforeNewFilesComeIn) {
    settings.context_limits.max_docs_per_base = 1;
    write("ancien.txt", "Ancien contenu.");
    ASSERT_TRUE(sync());
    fs::remove(files / "ancien.txt");
    write("nouveau.txt", "Nouveau contenu.");
    ASSERT_TRUE(sync());
    expect_ready(std::nullopt);
    EXPECT_EQ(count("FROM documents WHERE relative_path = 'ancien.txt'"), 0);
    EXPECT_EQ(doc_status("nouveau.txt"), "ready");
}

TEST_F(LinkSync, FilesRefusedByTheBaseLimitCarryTheLimitToTheLinkAndTheJournal) {
    settings.context_limits.max_docs_per_base = 2;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) write(name, std::string("Contenu ") + name);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;
    sync_services.on_progress = [&](std::uint32_t done, std::uint32_t total) { steps.emplace_back(done, total); };
    auto report = sync();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->failed, 3u);
    EXPECT_EQ(count("FROM documents"), 2);
    const auto summary = link_row().last_sync_error.value_or("");
    EXPECT_EQ(link_row().last_sync_status, "ready");
    EXPECT_THAT(summary, ::testing::MatchesRegex("2 indexé\\(s\\), 0 ignoré\\(s\\), 3 en erreur\\. Limite de 2 documents par base "
                                                 "atteinte : 3 fichier\\(s\\), dont 3 TXT \\(par exemple [a-e]\\.txt\\)"));
    // One journal error for the link, whatever the number of files.
    EXPECT_EQ(count("FROM audit_log WHERE action = 'index_error' AND target_type = 'link' AND target_id = '" + link + "'"),
              1);
    const auto details = text("SELECT details FROM audit_log WHERE action = 'index_error' AND target_type = 'link'");
    ASSERT_TRUE(details);
    const auto parsed = nlohmann::json::parse(*details);
    EXPECT_EQ(parsed.value("error", ""), "Limite de 2 documents par base atteinte");
    EXPECT_EQ(parsed.value("count", 0), 3);
    // Before each file and once at the end, out of the five collected.
    ASSERT_EQ(steps.size(), 6u);
    for (std::uint32_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], std::make_pair(i, 5u));
}

// The limit's note says what was left out by kind, documents first, beside
// the first file refused; the files kept are those the collection met first.
TEST_F(LinkSync, TheLimitsNoteCountsTheRefusedFilesByKind) {
    settings.context_limits.max_docs_per_base = 2;
    ASSERT_TRUE(store::update_link_allowed_extensions(store, link, {"*"}));
    write("a.txt", "Premier.");
    write("b.txt", "Deuxième.");
    ASSERT_TRUE(sync());
    for (const char* name : {"rapport.pdf", "annexe.PDF", "contrat.docx", "README.md", "src/main.rs", "schema.png"})
        write(name, std::string("Contenu de ") + name);
    auto report = sync();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->failed, 6u);
    EXPECT_THAT(link_row().last_sync_error.value_or(""),
                ::testing::MatchesRegex("0 indexé\\(s\\), 0 ignoré\\(s\\), 6 en erreur\\. Limite de 2 documents par base "
                                        "atteinte : 6 fichier\\(s\\), dont 2 PDF, 1 DOCX, 1 Markdown, 1 image\\(s\\), "
                                        "1 fichier\\(s\\) de code \\(par exemple "
                                        "(rapport\\.pdf|annexe\\.PDF|contrat\\.docx|README\\.md|src/main\\.rs|schema\\.png)\\)"));
    EXPECT_EQ(doc_status("a.txt"), "ready");
    EXPECT_EQ(doc_status("b.txt"), "ready");
}

// One journal row per refusal: syncs that refuse the same files again (a new
// file's creation, then its first write) write none; a change in what is
// refused, or a refusal after a sync that refused nothing, writes one.
TEST_F(LinkSync, TheJournalTellsARefusalOnceWhileTheSameFilesAreRefused) {
    settings.context_limits.max_docs_per_base = 2;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(name, std::string("Contenu ") + name);
    const auto rows = [&] {
        return count("FROM audit_log WHERE action = 'index_error' AND target_type = 'link' AND target_id = '" + link + "'");
    };
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows(), 1);
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows(), 1);

    write("nouveau.txt", "");
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows(), 2);  // two files refused now
    write("nouveau.txt", "Le contenu arrive.");
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows(), 2);

    settings.context_limits.max_docs_per_base = 50;
    ASSERT_TRUE(sync());
    EXPECT_TRUE(refused_files_of(link).empty());
    settings.context_limits.max_docs_per_base = 4;
    write("dernier.txt", "Un de trop.");
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows(), 3);
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows(), 3);
}

// Each refused file is told with its reason, by the link's last sync only; the
// limit still counts document rows alone.
TEST_F(LinkSync, EachFileRefusedByTheBaseLimitIsToldWithItsReasonUntilASyncAdmitsIt) {
    settings.context_limits.max_docs_per_base = 2;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) write(name, std::string("Contenu ") + name);
    ASSERT_TRUE(sync());
    const auto refused_paths = [&] {
        std::set<std::string> out;
        const std::string reason =
            "Limite de " + std::to_string(settings.context_limits.max_docs_per_base) + " documents par base atteinte";
        for (const RefusedFile& f : refused_files_of(link)) {
            EXPECT_EQ(f.reason, reason);
            out.insert(f.relative_path);
        }
        return out;
    };
    auto refused = refused_paths();
    ASSERT_EQ(refused.size(), 3u);
    for (const std::string& path : refused)
        EXPECT_EQ(count("FROM documents WHERE relative_path = '" + path + "'"), 0) << path;
    // A second sync refuses them again and no document row appears for them.
    ASSERT_TRUE(sync());
    EXPECT_EQ(refused_paths(), refused);
    EXPECT_EQ(count("FROM documents"), 2);

    settings.context_limits.max_docs_per_base = 4;
    ASSERT_TRUE(sync());
    EXPECT_EQ(refused_paths().size(), 1u);
    EXPECT_EQ(count("FROM documents"), 4);

    settings.context_limits.max_docs_per_base = 50;
    ASSERT_TRUE(sync());
    EXPECT_TRUE(refused_files_of(link).empty());
    forget_refused_files(link);
    EXPECT_TRUE(refused_files_of(link).empty());
}

TEST_F(LinkSync, AFailedCollectionMarksTheLinkAndKeepsItsDocuments) {
    write("a.txt", "Contenu.");
    ASSERT_TRUE(sync());
    fs::remove_all(files);
    const std::string expected = "Chemin introuvable : " + files.string();
    EXPECT_EQ(sync().error(), expected);
    EXPECT_EQ(link_row().last_sync_status, "error");
    EXPECT_EQ(link_row().last_sync_error, expected);
    EXPECT_EQ(count("FROM documents"), 1);
}

TEST_F(LinkSync, ADisabledLinkIsLeftAsItIs) {
    write("a.txt", "Contenu.");
    ASSERT_TRUE(store::update_context_link_enabled(store, link, false));
    auto report = sync();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->run, SyncRun::disabled);
    EXPECT_EQ(link_row().last_sync_status, "pending");
    EXPECT_EQ(count("FROM documents"), 0);
}

TEST_F(LinkSync, ASecondSyncOfTheSameLinkSaysItDidNothing) {
    write("a.txt", "Contenu.");
    tolvaranix::testing::TestGate gate;
    on_embed = [&](std::size_t) { gate.pass(); };
    auto first = std::async(std::launch::async, [&] { return sync(); });
    ASSERT_TRUE(gate.wait_waiting(1));
    auto second = sync();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->run, SyncRun::already_running);
    EXPECT_EQ(sync_link(store, link, sync_services).error(), kSyncAlreadyRunning);
    EXPECT_EQ(link_row().last_sync_status, "syncing");
    gate.release();
    ASSERT_TRUE(first.get());
    EXPECT_EQ(embedded.size(), 1u);
    expect_ready(std::nullopt);
    // The link is free again.
    EXPECT_TRUE(sync_link(store, link, sync_services));
}

// A sync that waits for the running one reads the disk after it: an edit
// made while the first one ran is indexed.
TEST_F(LinkSync, AWaitingSyncIndexesAnEditMadeDuringTheRunningOne) {
    write("a.txt", "Avant.");
    tolvaranix::testing::TestGate gate;
    on_embed = [&](std::size_t call) {
        if (call == 0) gate.pass();
    };
    auto first = std::async(std::launch::async, [&] { return sync(); });
    ASSERT_TRUE(gate.wait_waiting(1));
    write("a.txt", "Avant, puis un ajout fait pendant la synchronisation.");
    auto second = std::async(std::launch::async, [&] { return run_link_sync(store, link, sync_services, IfRunning::wait); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.release();
    ASSERT_TRUE(first.get());
    auto waited = second.get();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(waited->run, SyncRun::done);
    EXPECT_EQ(waited->indexed, 1u);
    EXPECT_EQ(text("SELECT content FROM chunks"), "Avant, puis un ajout fait pendant la synchronisation.");
}

TEST_F(LinkSync, ALinkLeftSyncingByAnEndedProcessIsSetBackAtStartUp) {
    write("a.txt", "Contenu.");
    ASSERT_TRUE(store::record_link_sync_result(store, link, "syncing", std::nullopt));
    // A link this process syncs right now keeps its state.
    auto other = store::insert_context_link(store, kb, "folder", files.string(), true, std::nullopt).value();
    tolvaranix::testing::TestGate gate;
    on_embed = [&](std::size_t) { gate.pass(); };
    auto running = std::async(std::launch::async, [&] { return run_link_sync(store, other.id, sync_services); });
    ASSERT_TRUE(gate.wait_waiting(1));
    ASSERT_TRUE(recover_interrupted_syncs(store));
    EXPECT_EQ(link_row().last_sync_status, "error");
    EXPECT_EQ(link_row().last_sync_error, kSyncInterrupted);
    EXPECT_EQ(store::get_context_link(store, other.id)->last_sync_status, "syncing");
    gate.release();
    ASSERT_TRUE(running.get());
    on_embed = nullptr;
    ASSERT_TRUE(sync());
    EXPECT_EQ(link_row().last_sync_status, "ready");
}

// The start's recovery on a home where nothing was ever stored makes neither
// the store nor its seal key; once the store exists, it sets back what an
// ended process left.
TEST(StartUpRecovery, AFreshHomeGetsNoStoreAndNoKeyAndAMadeStoreIsStillRecovered) {
    tolvaranix::testing::TempDir tmp;
    const fs::path home = tmp.path() / "données";
    fs::create_directories(home);
    platform::MemoryCredentialStore keyring;
    const fs::path key_file = tmp.path() / "config" / "seal.key";
    auto keys = std::make_shared<platform::KeyringSealKeyProvider>(
        platform::KeyringSealKeyOptions{.keyring = &keyring, .key_file = key_file});
    {
        store::ContextStore store(home, keys);
        ASSERT_TRUE(recover_interrupted_work(store, home));
        EXPECT_TRUE(fs::is_empty(home)) << "a file was made in the data folder";
        EXPECT_EQ(keyring.size(), 0u);
        EXPECT_FALSE(fs::exists(key_file));
    }
    std::string link;
    {
        store::ContextStore store(home, keys);
        auto kb = store::insert_knowledge_base(store, "Base", "", lib::ContextLimitsSettings{}).value();
        link = store::insert_context_link(store, kb.id, "folder", tmp.path().string(), true, std::nullopt).value().id;
        ASSERT_TRUE(store::record_link_sync_result(store, link, "syncing", std::nullopt));
        ASSERT_TRUE(store.close());
    }
    EXPECT_EQ(keyring.size(), 1u);
    store::ContextStore next(home, keys);
    ASSERT_TRUE(recover_interrupted_work(next, home));
    EXPECT_EQ(store::get_context_link(next, link)->last_sync_status, "error");
    EXPECT_EQ(store::get_context_link(next, link)->last_sync_error, kSyncInterrupted);
}

TEST_F(LinkSync, ANameThatIsNotUtf8IsIndexedAndAnUnreadableEntryOnlyNoted) {
    write("nom-\xe9t\xe9.txt", "Un nom en Latin-1.");
    write("b.md", "Un nom ordinaire.");
    fs::create_symlink(files / "absent", files / "cassé.txt");
    auto report = sync();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->collected, 2u);
    EXPECT_EQ(report->indexed, 2u);
    EXPECT_EQ(report->unreadable, 1u);
    EXPECT_EQ(doc_status("nom-\uFFFDt\uFFFD.txt"), "ready");
    expect_ready(unreadable_entries_note(1, (files / "cassé.txt").string()));
    EXPECT_EQ(link_row().last_sync_error, "1 élément(s) illisible(s) ignoré(s), dont : " + (files / "cassé.txt").string());
}

// A file that grows past the limit after the scan read its size is refused by
// the indexer, and the sync tells that refusal by its kind, not its words: the
// file is dropped as too large, not counted as failed.
TEST_F(LinkSync, AFileThatGrewAfterTheScanIsDroppedAsTooLarge) {
    settings.context_limits.max_file_mb = 1;
    const fs::path a = write("a.txt", "Premier fichier.");
    const fs::path b = write("b.txt", "Second fichier.");
    // The first file's embedding grows the other one, whichever the scan met first.
    std::string grown;
    on_embed = [&](std::size_t call) {
        if (call != 0) return;
        const bool a_first = embedded.at(0) == "Premier fichier.";
        grown = a_first ? "b.txt" : "a.txt";
        std::ofstream out(a_first ? b : a, std::ios::app);
        out << std::string((1u << 20) + 10, 'x');
    };
    auto report = sync();
    ASSERT_TRUE(report) << report.error();
    ASSERT_FALSE(grown.empty());
    EXPECT_EQ(report->collected, 2u);
    EXPECT_EQ(report->indexed, 1u);
    EXPECT_EQ(report->oversized, 1u);
    EXPECT_EQ(report->failed, 0u);
    EXPECT_EQ(count("FROM documents WHERE relative_path = '" + grown + "'"), 0);
}

// A file link whose file grew past the size limit is refused like any
// too-large file: its document goes, and the file is never read.
TEST_F(LinkSync, AFileLinkThatGrewPastTheLimitIsRefusedUnread) {
    settings.context_limits.max_file_mb = 1;
    const fs::path grown = write("journal.txt", "Petit au début.");
    auto file_link = store::insert_context_link(store, kb, "file", grown.string(), false, std::nullopt).value();
    ASSERT_TRUE(run_link_sync(store, file_link.id, sync_services));
    EXPECT_EQ(count("FROM documents WHERE link_id = '" + file_link.id + "'"), 1);
    {
        std::ofstream out(grown, std::ios::app);
        out << std::string((1u << 20) + 10, 'x');
    }
    embedded.clear();
    auto report = run_link_sync(store, file_link.id, sync_services);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->skipped, 1u);
    EXPECT_TRUE(embedded.empty());
    EXPECT_EQ(count("FROM documents WHERE link_id = '" + file_link.id + "'"), 0);
    EXPECT_EQ(report->oversized, 1u);
    EXPECT_EQ(link_row_of(file_link.id).last_sync_error,
              "Scan terminé : 1 fichier(s) ignoré(s) car trop volumineux (max 1 Mo).");
}

// A 40 KB PDF whose one page inflates to 16 MiB of text operators is passed
// over at once, and the sync goes on with the other files.
TEST_F(LinkSync, APdfPastTheExtractionLimitsIsSkippedAndTheSyncGoesOn) {
    std::string content = "BT /F1 12 Tf ";
    while (content.size() < (16u << 20)) content += "1 0 0 1 72 720 Tm (ab) Tj ";
    content += "ET";
    tolvaranix::testing::PdfBuilder bomb;
    const int f = bomb.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int tree = bomb.reserve();
    const int stream = bomb.add_stream("/Filter /FlateDecode", pdf_ocr::test::flate(content));
    const int page = bomb.add("<< /Type /Page /Parent " + tolvaranix::testing::pdf_ref(tree) +
                              " /MediaBox [0 0 612 792] /Contents " + tolvaranix::testing::pdf_ref(stream) +
                              " /Resources << /Font << /F1 " + tolvaranix::testing::pdf_ref(f) + " >> >> >>");
    bomb.set(tree, "<< /Type /Pages /Kids [" + tolvaranix::testing::pdf_ref(page) + "] /Count 1 >>");
    write("bombe.pdf", bomb.finish(bomb.add("<< /Type /Catalog /Pages " + tolvaranix::testing::pdf_ref(tree) + " >>")));
    write("a.txt", "Un fichier ordinaire.");
    auto report = sync();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->indexed, 1u);
    EXPECT_EQ(report->skipped, 1u);
    expect_ready("1 fichier(s) indexé(s), 1 ignoré(s).");
    EXPECT_EQ(count("FROM documents WHERE relative_path = 'bombe.pdf'"), 0);
}

// A file is passed over by its error's kind, never by its words: a reason
// reworded still skips it, and the words of one on a failure of another kind
// count it as failed, its document kept with the reason.
TEST_F(LinkSync, AFileIsPassedOverByItsErrorsKindNotItsWords) {
    struct Case {
        const char* name;
        Error error;
        bool skipped;
    };
    const Case cases[] = {
        {"a.png", Error(ErrorKind::cannot_index, "Cette image ne se laisse pas décrire."), true},
        {"b.png", Error("Format non supporté : le modèle vision llava ne répond pas."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_answer = fail(c.error);
        write(c.name, "png");
        auto report = sync();
        if (c.skipped) {
            ASSERT_TRUE(report) << report.error();
            EXPECT_EQ(report->skipped, 1u);
            EXPECT_EQ(report->failed, 0u);
        } else {
            // Not the file's own failure: it waits for the next sync.
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().text(), "0 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1));
        }
        const std::string row = std::string("FROM documents WHERE relative_path = '") + c.name + "'";
        EXPECT_EQ(count(row), c.skipped ? 0 : 1);
        if (!c.skipped) {
            EXPECT_EQ(text("SELECT status || '|' || error_message " + row), "error|" + c.error.text());
        }
        fs::remove(files / c.name);
    }
}

// A model server that ran out of time is told by the error's kind, never its
// words: a time-out worded otherwise ends the sync, the time-out's words on
// an error of another kind only fail their file.
TEST_F(LinkSync, AnEmbeddingThatRunsOutOfTimeEndsTheSyncInError) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(name, std::string("Contenu de ") + name);
    struct Case {
        const char* name;
        Error error;
        bool ends_sync;
    };
    const Case cases[] = {
        {"timed_out, other words", Error(ErrorKind::timed_out, "Le serveur de modèles ne répond plus."), true},
        {"general, time-out's words",
         Error("Délai d'attente dépassé : POST http://127.0.0.1:11434/api/embeddings (pas de réponse complète en 10 s)"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.with_context_db([](store::Db& db) { return db.exec("DELETE FROM documents"); }));
        embedded.clear();
        fail_embed_at = 1;
        embed_error = c.error;
        sync_services = SyncServices::with_index(services());
        auto report = sync();
        if (c.ends_sync) {
            EXPECT_EQ(report.error(), c.error.text());
            EXPECT_EQ(link_row().last_sync_status, "error");
            EXPECT_EQ(link_row().last_sync_error, c.error.text());
            // No further file waits on the silent server; the file before it is kept.
            EXPECT_EQ(embedded.size(), 2u);
            EXPECT_EQ(count("FROM documents WHERE status = 'ready'"), 1);
        } else {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().text(), "2 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1));
            EXPECT_EQ(link_row().last_sync_status, "error");
            EXPECT_EQ(embedded.size(), 3u);
            EXPECT_EQ(count("FROM documents WHERE status = 'ready'"), 2);
            EXPECT_EQ(text("SELECT error_message FROM documents WHERE status = 'error'"), c.error.text());
        }
    }
}

TEST_F(LinkSync, LinkAndSyncPathStoresTheLinkAndAnswersItAfterItsSync) {
    const std::string missing = (tmp.path() / "absent").string();
    EXPECT_EQ(link_and_sync_path(store, missing, kb, "folder", true, sync_services).error(),
              "Chemin introuvable : " + missing);
    EXPECT_EQ(count("FROM context_links"), 1);

    fs::create_directories(tmp.path() / "disque");
    tolvaranix::testing::write_text(tmp.path() / "disque" / "notes.txt", "Des notes.");
    auto drive = link_and_sync_path(store, (tmp.path() / "disque").string(), kb, "drive", true, sync_services);
    ASSERT_TRUE(drive) << drive.error();
    EXPECT_EQ(drive->allowed_extensions, (std::vector<std::string>{"*"}));
    EXPECT_EQ(drive->last_sync_status, "ready");
    EXPECT_EQ(drive->doc_count, 1u);

    auto folder = link_and_sync_path(store, (tmp.path() / "disque").string(), kb, "folder", false, sync_services);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->allowed_extensions, (std::vector<std::string>{"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"}));

    // A sync that fails is the answer; the link stays, marked.
    auto odd = link_and_sync_path(store, (tmp.path() / "disque").string(), kb, "bizarre", true, sync_services);
    EXPECT_EQ(odd.error(), "Type de lien inconnu : bizarre");
    EXPECT_EQ(count("FROM context_links WHERE link_type = 'bizarre' AND last_sync_status = 'error'"), 1);
}

}  // namespace
}  // namespace tolvaranix::sync
