// A link sync while the model server is away, then back: a file whose
// indexing failed for a cause outside it keeps no stamp and is indexed by the
// next sync, the link tells the files that wait, a file that cannot be
// indexed is still passed over, a same-size edit in the second of its stamp
// is seen, and duplicates whose original changes stay searchable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/nlohmann_json.hpp"
#include "context/indexing/indexing_fixture.hpp"
#include "context/scheduled_sync/scheduled_sync.hpp"
#include "context/store/documents.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::sync {
// Named: the folder's tests may be built as one unit.
namespace outage_test {

namespace fs = std::filesystem;

class Outage : public indexing::testing::IndexingTest {
protected:
    Outage() {
        settings.context_limits = limits;
        indexing::IndexServices index = services();
        // While `down`, every embedding fails with `down_error`.
        index.embed = [this, up = index.embed](std::string_view text) -> Result<std::vector<float>> {
            if (down) {
                ++refused;
                return fail(down_error);
            }
            return up(text);
        };
        sync_services = SyncServices::with_index(std::move(index));
        sync_services.data_dir = [this] { return data_dir; };
    }

    Result<SyncReport> sync(const std::string& which) { return run_link_sync(store, which, sync_services); }
    Result<SyncReport> sync() { return sync(link); }

    records::ContextLink link_row(const std::string& which) { return store::get_context_link(store, which).value(); }

    std::optional<std::string> of_file(const std::string& rel, const std::string& what) {
        return text("SELECT " + what + " FROM documents WHERE relative_path = '" + rel + "'");
    }

    // The documents whose chunks hold `word` in full text, by file name.
    std::vector<std::string> found(const std::string& word) {
        std::vector<std::string> names;
        auto rows = store.with_context_db_read([&](store::Db& db) -> Result<std::vector<std::string>> {
            auto stmt = db.prepare("SELECT filename FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY filename");
            if (!stmt) return fail(stmt.error());
            if (auto s = stmt->bind_all(word); !s) return fail(s.error());
            return store::collect_rows<std::string>(*stmt,
                                                    [](const store::Statement& r) { return r.get_text(0); });
        });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : names;
    }

    // Ready, with a vector for each of its chunks (at least one).
    bool searchable(const std::string& rel) {
        return of_file(rel, "status") == "ready" &&
               count("FROM chunks c JOIN documents d ON d.id = c.document_id WHERE d.relative_path = '" + rel +
                     "' AND d.canonical_document_id IS NULL") > 0 &&
               count("FROM chunks c JOIN documents d ON d.id = c.document_id WHERE d.relative_path = '" + rel +
                     "' AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.chunk_id = c.id)") == 0;
    }

    void clear_embedded() {
        std::lock_guard lock(mutex);
        embedded.clear();
    }

    // Sets the file's modification time, to the nanosecond.
    void set_mtime(const fs::path& path, timespec at) {
        const timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    timespec mtime_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mtim;
    }

    SyncServices sync_services;
    bool down = false;
    std::size_t refused = 0;
    Error down_error{ErrorKind::unreachable, "Connexion à 127.0.0.1:11434 impossible : connexion refusée"};
};

// An edit made while the server cannot be reached (or answers an error, or
// stops answering, or its reader dies) is not taken for done: the document
// keeps what it held and its stamp, the link says a file waits, and the next
// sync with the server back embeds the new text, once.
TEST_F(Outage, AnEditMadeWhileTheServerIsAwayIsIndexedOnceItAnswers) {
    const Error failures[] = {
        {ErrorKind::unreachable, "Connexion à 127.0.0.1:11434 impossible : connexion refusée"},
        {ErrorKind::general, "Échec embedding : model is loading"},
        {ErrorKind::not_found, "Modèle nomic-embed-text introuvable"},
        {ErrorKind::reader_failed, "Le lecteur de documents s'est arrêté sans répondre"},
        {ErrorKind::timed_out, "Le serveur de modèles ne répond plus (délai dépassé)"},
    };
    int round = 0;
    for (const Error& failure : failures) {
        SCOPED_TRACE(failure.text());
        ++round;
        const std::string before = fmt::format("Première version numéro{} du carnet.", round);
        const std::string edited = fmt::format("Seconde version numéro{} écrite pendant la panne, plus longue.", round);
        write("carnet.txt", before);
        write("autre.txt", fmt::format("Un autre fichier {}.", round));
        down = false;
        ASSERT_TRUE(sync());
        const auto size_before = of_file("carnet.txt", "CAST(source_size AS TEXT)");

        write("carnet.txt", edited);
        down = true;
        down_error = failure;
        auto during = sync();
        ASSERT_FALSE(during) << "la synchronisation se dit réussie";
        const records::ContextLink shown = link_row(link);
        EXPECT_EQ(shown.last_sync_status, "error");
        EXPECT_EQ(shown.last_sync_error, during.error().text());
        if (!failure.is(ErrorKind::timed_out)) {
            EXPECT_EQ(during.error().kind(), failure.kind());
            EXPECT_EQ(shown.last_sync_error, "0 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1));
        }
        // What the document held stays, with the stamp of that.
        EXPECT_EQ(of_file("carnet.txt", "status"), "error");
        EXPECT_EQ(of_file("carnet.txt", "CAST(source_size AS TEXT)"), size_before);
        EXPECT_EQ(found(fmt::format("numéro{}", round)), std::vector<std::string>{"carnet.txt"});

        // A second sync while it is still away tells the same, not "Scan terminé".
        if (!failure.is(ErrorKind::timed_out)) {
            ASSERT_FALSE(sync());
            EXPECT_EQ(link_row(link).last_sync_error, "0 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1));
        }

        down = false;
        clear_embedded();
        ASSERT_TRUE(sync());
        EXPECT_EQ(embedded, std::vector<std::string>{edited});
        EXPECT_EQ(link_row(link).last_sync_status, "ready");
        EXPECT_EQ(link_row(link).last_sync_error, std::nullopt);
        EXPECT_TRUE(searchable("carnet.txt"));
        EXPECT_EQ(of_file("carnet.txt", "CAST(source_size AS TEXT)"), std::to_string(edited.size()));
        clear_embedded();
        ASSERT_TRUE(sync());
        EXPECT_TRUE(embedded.empty());
    }
}

// The first sync of a link while the server cannot be reached leaves every
// file waiting, with no stamp; once it answers, every file is indexed.
TEST_F(Outage, AFirstSyncWhileTheServerIsAwayIndexesEveryFileOnceItAnswers) {
    write("a.txt", "Premier fichier.");
    write("b.md", "Deuxième fichier.");
    write("sous/c.txt", "Troisième fichier.");
    down = true;
    auto first = sync();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(ErrorKind::unreachable)) << first.error();
    EXPECT_EQ(link_row(link).last_sync_error, "0 indexé(s), 0 ignoré(s), 3 en erreur. " + waiting_files_note(3));
    EXPECT_EQ(count("FROM documents WHERE status = 'error' AND source_mtime IS NULL AND source_size IS NULL"), 3);

    // A first link made while the server is away: the same, told as the link's error.
    const fs::path other = tmp.path() / "autre";
    tolvaranix::testing::write_text(other / "d.txt", "Quatrième fichier.");
    auto linked = link_and_sync_path(store, other.string(), kb, "folder", true, sync_services);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(), "0 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1));
    const auto links = store::list_all_context_links(store).value();
    ASSERT_EQ(links.size(), 2u);

    down = false;
    ASSERT_TRUE(sync());
    for (const auto& l : links) {
        if (l.id == link) continue;
        ASSERT_TRUE(sync(l.id));
    }
    for (const char* rel : {"a.txt", "b.md", "sous/c.txt", "d.txt"}) EXPECT_TRUE(searchable(rel)) << rel;
    EXPECT_EQ(link_row(link).last_sync_status, "ready");
    EXPECT_EQ(link_row(link).last_sync_error, std::nullopt);
}

// Only a failure of the file itself keeps it out until it changes: a text
// file that is not UTF-8 is passed over at every sync, the server up or not,
// and indexed once it is mended.
TEST_F(Outage, AFileThatCannotBeIndexedIsPassedOverUntilItChanges) {
    write("bon.txt", "Un fichier lisible.");
    write("casse.txt", std::string("\xFF\xFE illisible"));
    ASSERT_TRUE(sync());
    EXPECT_EQ(link_row(link).last_sync_error, "1 fichier(s) indexé(s), 1 ignoré(s).");
    for (bool away : {true, false}) {
        down = away;
        clear_embedded();
        ASSERT_TRUE(sync()) << away;
        EXPECT_TRUE(embedded.empty()) << away;
        EXPECT_EQ(link_row(link).last_sync_status, "ready");
        EXPECT_EQ(count("FROM documents WHERE relative_path = 'casse.txt'"), 0);
    }
    write("casse.txt", "Réparé, lisible.");
    ASSERT_TRUE(sync());
    EXPECT_EQ(embedded, std::vector<std::string>{"Réparé, lisible."});
}

// A row left "error" with a stamp (by a build that stored the stamp of a
// failure) is taken up again, whatever its stamp says.
TEST_F(Outage, ARowLeftInErrorWithItsStampIsTakenUpAgain) {
    const fs::path note = write("note.txt", "Texte de la note.");
    set_mtime(note, {1'600'000'000, 0});
    ASSERT_TRUE(sync());
    EXPECT_EQ(of_file("note.txt", "CAST(source_mtime AS TEXT)"), "1600000000");
    ASSERT_TRUE(store.with_context_db([](store::Db& db) {
        return db.exec("UPDATE documents SET status = 'error', error_message = 'connexion refusée'");
    }));
    clear_embedded();
    ASSERT_TRUE(sync());
    EXPECT_EQ(embedded, std::vector<std::string>{"Texte de la note."});
    EXPECT_EQ(of_file("note.txt", "status"), "ready");
}

// A same-size edit within the second of the stored stamp is seen by the next
// sync: a stamp not older than the second of its read is checked again by the
// file's hash; a file merely touched is not embedded again, nor counted.
TEST_F(Outage, ASameSizeEditInTheSecondOfTheStampIsIndexedByTheNextSync) {
    const fs::path note = write("note.txt", "Version A.");
    const timespec at = mtime_of(note);
    ASSERT_TRUE(sync());
    write("note.txt", "Version B.");
    set_mtime(note, at);  // the same second, the same size
    clear_embedded();
    ASSERT_TRUE(sync());
    EXPECT_EQ(embedded, std::vector<std::string>{"Version B."});
    EXPECT_EQ(found("B"), std::vector<std::string>{"note.txt"});

    // Touched, not changed: read and hashed, not embedded, counted nowhere.
    set_mtime(note, {at.tv_sec + 7, 0});
    clear_embedded();
    ASSERT_TRUE(sync());
    EXPECT_TRUE(embedded.empty());
    EXPECT_EQ(link_row(link).last_sync_error, "Scan terminé : 0 fichier(s) ignoré(s) (format non indexable ou vide).");

    // A stamp well in the past is stored whole.
    set_mtime(note, {1'600'000'000, 0});
    ASSERT_TRUE(sync());
    EXPECT_EQ(of_file("note.txt", "CAST(source_mtime AS TEXT)"), "1600000000");
}

// Two identical files, the original edited: after that one sync both are
// searchable, each with its own text, whether the edit is indexed or fails
// while the server is away; the copy never answers under the original's
// name alone.
TEST_F(Outage, TwoIdenticalFilesOneEditedAreBothSearchableWithTheirOwnText) {
    for (bool away : {false, true}) {
        SCOPED_TRACE(away ? "serveur absent" : "serveur présent");
        const std::string first = fmt::format("jumeau-{}-1.txt", int(away));
        const std::string second = fmt::format("jumeau-{}-2.txt", int(away));
        const std::string word = fmt::format("jumeaux{}", int(away));
        down = false;
        write(first, "Texte commun des " + word + ".");
        ASSERT_TRUE(sync());
        write(second, "Texte commun des " + word + ".");
        ASSERT_TRUE(sync());
        ASSERT_EQ(of_file(second, "canonical_document_id"), of_file(first, "id"));

        write(first, fmt::format("Texte propre au premier, désormais{} différent.", int(away)));
        down = away;
        (void)sync();
        EXPECT_TRUE(searchable(second));
        EXPECT_EQ(of_file(second, "canonical_document_id"), std::nullopt);
        const std::vector<std::string> common = found(word);
        EXPECT_NE(std::find(common.begin(), common.end(), second), common.end());
        if (!away) {
            EXPECT_TRUE(searchable(first));
            EXPECT_EQ(common, std::vector<std::string>{second});
            EXPECT_EQ(found(fmt::format("désormais{}", int(away))), std::vector<std::string>{first});
        }
    }
}

// A copy in another link of the base is searchable after its original's
// link alone was synced, with its own name.
TEST_F(Outage, ACopyInAnotherLinkOfTheBaseStaysSearchable) {
    write("original.txt", "Texte partagé entre deux dossiers.");
    ASSERT_TRUE(sync());
    const fs::path other = tmp.path() / "autre";
    tolvaranix::testing::write_text(other / "copie.txt", "Texte partagé entre deux dossiers.");
    const std::string other_link =
        store::insert_context_link(store, kb, "folder", other.string(), true, std::nullopt).value().id;
    ASSERT_TRUE(sync(other_link));
    ASSERT_EQ(of_file("copie.txt", "canonical_document_id"), of_file("original.txt", "id"));

    write("original.txt", "Texte changé du seul original.");
    ASSERT_TRUE(sync());
    EXPECT_TRUE(searchable("copie.txt"));
    EXPECT_EQ(found("partagé"), std::vector<std::string>{"copie.txt"});
    // Its own link's next sync has nothing to do for it.
    clear_embedded();
    ASSERT_TRUE(sync(other_link));
    EXPECT_TRUE(embedded.empty());
}

// A scheduled run over a link whose files wait for the server is no "all up
// to date": its notice counts the link's error and its log the link in
// error; once the server answers, the next run is.
TEST_F(Outage, AScheduledRunWithWaitingFilesSaysSoInItsNoticeAndLog) {
    write("a.txt", "Une note du soir.");
    const fs::path log = tmp.path() / "sync-schedule.log";
    std::vector<std::string> notices;
    scheduled_sync::ScheduledSyncServices s;
    s.get_scheduled_sync = [] { return lib::ScheduledSyncSettings{.enabled = true, .cron = "* * * * *"}; };
    s.log_path = [&] { return log; };
    s.list_all_context_links = [&] { return store::list_all_context_links(store); };
    s.sync_link = [&](std::string_view id) { return sync_link(store, id, sync_services); };
    s.notify = [&](std::string_view body) { notices.emplace_back(body); };
    s.warn = [](std::string_view) {};
    s.now = [] { return std::chrono::system_clock::now(); };
    scheduled_sync::ScheduledSync schedule(std::move(s));
    auto last_run = [&] {
        const std::string text = base::read_file(log).value_or("");
        const auto end = text.rfind('\n', text.size() - 2);
        return nlohmann::json::parse(text.substr(end == std::string::npos ? 0 : end + 1));
    };

    down = true;
    schedule.run_once();
    EXPECT_EQ(notices, std::vector<std::string>{"Synchronisation terminée avec 1 erreur(s)."});
    EXPECT_EQ(last_run()["linksOk"], 0);
    EXPECT_EQ(last_run()["linksError"], 1);
    EXPECT_EQ(last_run()["links"][0]["error"], "0 indexé(s), 0 ignoré(s), 1 en erreur. " + waiting_files_note(1));

    down = false;
    schedule.run_once();
    EXPECT_EQ(notices.back(), "Toutes les sources liées sont à jour.");
    EXPECT_EQ(last_run()["linksOk"], 1);
    EXPECT_EQ(last_run()["linksError"], 0);
    EXPECT_TRUE(searchable("a.txt"));
}

}  // namespace outage_test
}  // namespace tolvaranix::sync
