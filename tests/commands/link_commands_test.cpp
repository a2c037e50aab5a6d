// The linking commands over real folders, a real git repository and the fake
// model server's embeddings: which link each makes and what it answers, the
// paths refused before any link, the extension rules, the embedding model
// made present first, and an extension change during a running sync.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/served_fixture.hpp"

namespace tolvaranix::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::Answer;
using testing::ok;
using testing::Answer;
namespace fs = std::filesystem;
using nlohmann::json;

class LinkCommands : public testing::ServedFixture {
protected:
    LinkCommands() {
        base_id = new_base();
        testing::write_text(files / "a.txt", "Le compte rendu de la réunion de lundi.");
        testing::write_text(files / "b.md", "# Plan\n\nLes étapes du projet.");
        testing::write_text(files / "sub" / "c.txt", "Une note rangée plus bas.");
    }

    // Lists the links of the fixture's own base only; a test that makes a second base has to query
    // that one itself.
    json links() { return value("list_context_links", {{"kbId", base_id}}); }

    // Set before the constructor's body runs, which writes the files into this folder.
    fs::path files = tmp.path() / "files";
    std::string base_id;
};

// One bad path does not fail the command: the answer is still a success with one link per path, in
// the order given, and the failure is found in the status and error text of its own link.
TEST_F(LinkCommands, FileLinksAreMadeForEveryPathAndRecordTheirOwnFailure) {
    const std::string missing = (files / "absent.txt").string();
    json list = value("link_context_file", {{"kbId", base_id}, {"paths", {(files / "a.txt").string(), missing}}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["linkType"], "file");
    EXPECT_EQ(list[0]["path"], (files / "a.txt").string());
    EXPECT_EQ(list[0]["recursive"], false);
    EXPECT_EQ(list[0]["lastSyncStatus"], "ready");
    EXPECT_EQ(list[0]["docCount"], 1);
    EXPECT_EQ(list[1]["lastSyncStatus"], "error");
    EXPECT_EQ(list[1]["lastSyncError"], "Chemin introuvable : " + missing);
    EXPECT_EQ(links().size(), 2u);

    // The same path twice makes two links; an empty list makes none.
    EXPECT_EQ(value("link_context_file", {{"kbId", base_id}, {"paths", {missing, missing}}}).size(), 2u);
    EXPECT_EQ(call("link_context_file", {{"kbId", base_id}, {"paths", json::array()}}), ok("[]"));
    // Two links from the first call, two from the repeated path and none from the empty list make
    // 4.
    EXPECT_EQ(links().size(), 4u);
}

TEST_F(LinkCommands, AFileLinkIntoABaseThatDoesNotExistIsRefusedByTheStore) {
    const Answer a = call("link_context_file", {{"kbId", "base-inconnue"}, {"paths", {(files / "a.txt").string()}}});
    EXPECT_FALSE(a.ok);
    // The fixture's own base must stay untouched by a link meant for another one.
    EXPECT_TRUE(links().empty());
}

TEST_F(LinkCommands, FolderLinksFollowTheRecursiveFlag) {
    json flat = value("link_context_folder", {{"kbId", base_id}, {"path", files.string()}, {"recursive", false}});
    EXPECT_EQ(flat["linkType"], "folder");
    EXPECT_EQ(flat["recursive"], false);
    EXPECT_EQ(flat["lastSyncStatus"], "ready");
    // a.txt and b.md; sub/c.txt is left out because the link is not recursive. The deep link below
    // reaches it and counts 3.
    EXPECT_EQ(flat["docCount"], 2);
    const std::string other = new_base("Autre");
    json deep = value("link_context_folder", {{"kbId", other}, {"path", files.string()}, {"recursive", true}});
    EXPECT_EQ(deep["docCount"], 3);
    // A path that names a file still makes a folder link, whose sync fails
    // and is answered; the link stays, marked "error".
    EXPECT_FALSE(
        call("link_context_folder", {{"kbId", other}, {"path", (files / "a.txt").string()}, {"recursive", true}}).ok);
    json kept = value("list_context_links", {{"kbId", other}});
    // This base already holds the recursive link, so the failed one comes second and is read at
    // index 1 below.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1]["path"], (files / "a.txt").string());
    EXPECT_EQ(kept[1]["linkType"], "folder");
    EXPECT_EQ(kept[1]["lastSyncStatus"], "error");
}

TEST_F(LinkCommands, ADriveIsItsMountPointAndItsSyncKeepsOutTheDataFolderAndSecrets) {
    // The whole home as a mounted drive: the data folder, ~/.ssh and
    // ~/.gnupg lie on it and must not be read.
    const fs::path home = tmp.path() / "home";
    testing::write_text(home / "Documents" / "notes.txt", "Les notes du trimestre.");
    testing::write_text(home / ".ssh" / "cle.txt", "secret");
    testing::write_text(home / ".gnupg" / "trousseau.txt", "secret");
    testing::write_text(data_dir() / "interne.txt", "fichier du programme");
    // The capture copies the present override before the assignment replaces it, and the new one
    // calls that copy first. Without this chain, whatever the fixture had set up in the services
    // would be lost.
    services_override = [this, home, inner = services_override](CommandServices& s) {
        inner(s);
        s.drives = [home] { return std::vector<lib::WindowsDrive>{{home.string(), "Disque " + home.string()}}; };
    };
    // services() is read when a dispatcher is built, so a new one is needed for the list of drives
    // to take effect. The base made through the earlier dispatcher remains usable.
    dispatcher = std::make_unique<Dispatcher>(services());

    // The path comes with a space at each end and two trailing slashes, and must still match the
    // mount point: " /x/home// " is stored as "/x/home".
    json drive = value("link_context_drive", {{"kbId", base_id}, {"drivePath", " " + home.string() + "// "}});
    EXPECT_EQ(drive["linkType"], "drive");
    EXPECT_EQ(drive["path"], home.string());
    EXPECT_EQ(drive["recursive"], true);
    // The command takes no extension list; a drive link starts out with the wildcard.
    EXPECT_EQ(drive["allowedExtensions"], json::array({"*"}));
    EXPECT_EQ(drive["lastSyncStatus"], "ready") << drive.dump();
    std::vector<std::string> names;
    for (const auto& d : value("list_context_documents", {{"kbId", base_id}})) names.push_back(d["filename"]);
    // All four files written above end in .txt, so their extension cannot be what keeps three of
    // them out: it is the place where they lie.
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});

    // Nor through a link of their own.
    const std::string key = (home / ".ssh" / "cle.txt").string();
    // The exclusion is recorded on the link, as a missing path is, so the command itself succeeds
    // and the link exists with no document.
    json file = value("link_context_file", {{"kbId", base_id}, {"paths", {key}}});
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["lastSyncStatus"], "error");
    EXPECT_EQ(file[0]["lastSyncError"], "Chemin exclu de l'indexation : " + key);
    EXPECT_EQ(file[0]["docCount"], 0);
}

TEST_F(LinkCommands, ARepositoryIsLinkedAtItsRoot) {
    const fs::path repo = tmp.path() / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    // The file is neither added nor committed: a folder with a .git in it is enough to be linked
    // as a repository.
    testing::write_text(repo / "README.md", "# Dépôt\n\nUn fichier.");
    json link = value("link_context_repo", {{"kbId", base_id}, {"path", repo.string()}});
    EXPECT_EQ(link["linkType"], "repo");
    EXPECT_EQ(link["path"], repo.string());
    EXPECT_EQ(link["recursive"], true);
    EXPECT_EQ(link["lastSyncStatus"], "ready");
}

TEST_F(LinkCommands, PathsThatCannotBeLinkedAreRefusedBeforeAnyLink) {
    const std::string missing = (tmp.path() / "nulle-part").string();
    const std::string no_git = files.string();
    // Each row gives a command, its arguments and the exact error. The folder without .git exists,
    // so it passes the path check and fails on the next one. link_context_file has no row because
    // it makes a link even for a missing path.
    struct Case {
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"link_context_folder",
         {{"kbId", base_id}, {"path", missing}, {"recursive", true}},
         "Chemin introuvable : " + missing},
        {"link_context_drive", {{"kbId", base_id}, {"drivePath", missing}}, "Chemin introuvable : " + missing},
        {"link_context_repo", {{"kbId", base_id}, {"path", missing}}, "Chemin introuvable : " + missing},
        {"link_context_repo",
         {{"kbId", base_id}, {"path", no_git}},
         "Ce dossier n'est pas un dépôt Git (.git introuvable). Choisissez la racine du repo."},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), err(c.error)) << c.command;
    // Checked once after all the rows, so a link left behind by any one of them shows up here.
    EXPECT_TRUE(links().empty());
}

TEST_F(LinkCommands, ExtensionListsAreNormalisedOrRefusedAndTheLinkSyncsWithTheNewOne) {
    json link = value("link_context_folder", {{"kbId", base_id}, {"path", files.string()}, {"recursive", false}});
    const std::string id = link["id"];
    ASSERT_EQ(link["docCount"], 2);
    // A row with a stored list expects success, and one with std::nullopt expects the error. The
    // rows run in turn on the same link, so the last accepted list is the one checked after the
    // loop.
    struct Case {
        json items;
        std::optional<json> stored;
        std::string error;
    } cases[] = {
        {{"*", "pdf"}, json::array({"*"}), ""},
        {{" .PDF", "pdf", "Md"}, json::array({"pdf", "md"}), ""},
        {{"rs"}, std::nullopt, "Extension non supportée : rs. Extensions acceptées : txt, md, pdf, docx, png, jpg, jpeg"},
        {{" ", "..", " . "}, std::nullopt, "Au moins une extension requise"},
    };
    // Entries are trimmed, stripped of dots and lowercased, then repeats are dropped with the
    // first kept in place: " .PDF", "pdf", "Md" become pdf, pdf, md and end as pdf, md. A wildcard
    // swallows the other entries. Blanks and bare dots leave nothing, which is refused as an empty
    // list.
    for (const Case& c : cases) {
        const Answer a = call("set_context_link_extensions", {{"linkId", id}, {"allowedExtensions", c.items}});
        if (c.stored) {
            ASSERT_TRUE(a.ok) << a.text;
            EXPECT_EQ(json::parse(a.text)["allowedExtensions"], *c.stored) << c.items.dump();
        } else {
            EXPECT_EQ(a, err(c.error));
        }
    }
    // The refused lists left the last good one, pdf and md: one document now.
    EXPECT_EQ(links()[0]["allowedExtensions"], json::array({"pdf", "md"}));
    // b.md is the one file that matches; a.txt loses its document because txt is no longer on the
    // list.
    EXPECT_EQ(links()[0]["docCount"], 1);
    EXPECT_EQ(call("set_context_link_extensions", {{"linkId", "lien-inconnu"}, {"allowedExtensions", {"txt"}}}),
              err("Lien introuvable"));
}

TEST_F(LinkCommands, ADisabledLinkTakesTheNewListWithoutASync) {
    json link = value("link_context_folder", {{"kbId", base_id}, {"path", files.string()}, {"recursive", false}});
    const std::string id = link["id"];
    ASSERT_EQ(call("set_context_link_enabled", {{"linkId", id}, {"enabled", false}}), ok("null"));
    // Taken after the first sync, which made requests of its own, so that only what the change of
    // list adds would show.
    const std::size_t embeddings = server.count("/api/embeddings");
    json changed = value("set_context_link_extensions", {{"linkId", id}, {"allowedExtensions", {"md"}}});
    EXPECT_EQ(changed["allowedExtensions"], json::array({"md"}));
    EXPECT_EQ(changed["enabled"], false);
    // Only b.md fits the new list, yet the count stays at the 2 of the first sync. With the
    // unchanged sync time and request count, it shows that the list was stored and nothing else
    // was done.
    EXPECT_EQ(changed["docCount"], 2);
    EXPECT_EQ(changed["lastSyncAt"], link["lastSyncAt"]);
    EXPECT_EQ(server.count("/api/embeddings"), embeddings);
}

TEST_F(LinkCommands, TheEmbeddingModelIsMadePresentBeforeTheFirstLink) {
    // Missing, with no program to pull it: nothing is linked or embedded.
    use_models({"llama3.2:3b"});
    EXPECT_EQ(call("link_context_folder", {{"kbId", base_id}, {"path", files.string()}, {"recursive", true}}),
              err("Binaire Ollama introuvable"));
    EXPECT_TRUE(links().empty());
    // The check of the model comes before both the link and its sync, so a failed check leaves no
    // half-made link to tidy up.
    EXPECT_EQ(server.count("/api/embeddings"), 0u);

    // With the program, it is pulled first (the window hears of it), even
    // for an empty list of files.
    install_fake_program({"llama3.2:3b"});
    EXPECT_EQ(call_in_window("link_context_file", {{"kbId", base_id}, {"paths", json::array()}}), ok("[]"));
    EXPECT_EQ(program_runs(), std::vector<std::string>{"pull nomic-embed-text"});
    EXPECT_FALSE(app->payloads("ollama-progress").empty());
    // Still zero for the whole test: the first call stopped before any sync, and the empty list
    // had no text to embed.
    EXPECT_EQ(server.count("/api/embeddings"), 0u);
}

TEST_F(LinkCommands, AnExtensionChangeDuringARunningSyncIsSyncedOnceThatSyncEnds) {
    // Set before the call starts, so that the sync cannot finish before the test has changed the
    // list under it.
    hold_embeddings = true;
    // The command answers only when its sync ends, so it needs a thread of its own;
    // std::launch::async rules out a deferred call that would not start until get().
    auto folder = std::async(std::launch::async, [&] {
        return call("link_context_folder", {{"kbId", base_id}, {"path", files.string()}, {"recursive", false}});
    });
    std::string id;
    // The link is in the store before its sync is over, which lets the test learn its id while the
    // command is still running. The id is taken in the same look that sees "syncing".
    ASSERT_TRUE(testing::wait_until_true([&] {
        json l = links();
        if (l.empty() || l[0]["lastSyncStatus"] != "syncing") return false;
        id = l[0]["id"];
        return true;
    }));
    // The change does not wait for the running sync: it stores the new list and answers at once,
    // with the status still "syncing".
    json changed = value("set_context_link_extensions", {{"linkId", id}, {"allowedExtensions", {"md"}}});
    EXPECT_EQ(changed["lastSyncStatus"], "syncing");
    EXPECT_EQ(changed["allowedExtensions"], json::array({"md"}));

    // The running sync ends with the list it started with…
    hold_embeddings = false;
    // The embeddings have to be released first, since get() waits for a command that waits for
    // them.
    const Answer first = folder.get();
    ASSERT_TRUE(first.ok) << first.text;
    // Both a.txt and b.md are counted although the stored list already says md alone.
    EXPECT_EQ(json::parse(first.text)["docCount"], 2);
    // …then a job of the link syncs with the new one.
    ASSERT_TRUE(testing::wait_until_true([&] {
        // The events are recorded from another thread. The lock is taken anew at each look, so the
        // job can report between two of them.
        std::lock_guard lock(threads_mutex);
        for (const auto& [event, job] : job_events)
            if (job.link_id == id && job.status == "done") return true;
        return false;
    }));
    // The second sync has removed the document of a.txt and kept that of b.md.
    EXPECT_EQ(links()[0]["docCount"], 1);
}

// What the window heard of one link's sync: its updates in order.
struct HeardSync {
    std::vector<json> updates;
    // Counted apart from the updates because a sync that fails sends its last update but no done
    // event.
    std::size_t done_events = 0;
};

// The window hears the jobs of all links on the same two events, so each payload is parsed and
// kept only if it carries this link's id, in the order it was sent. A job without a linkId reads
// as "" and matches no real link.
HeardSync heard_for(const testing::RecordingApp& app, const std::string& link_id) {
    HeardSync out;
    for (const std::string& p : app.payloads("background-job-update")) {
        json job = json::parse(p);
        if (job.value("linkId", "") == link_id) out.updates.push_back(std::move(job));
    }
    for (const std::string& p : app.payloads("background-job-done"))
        if (json::parse(p).value("linkId", "") == link_id) ++out.done_events;
    return out;
}

// The updates of a sync that collected `total` files and ended well: the
// start, counts that never go back from 0 / total to total / total, the end.
void expect_told_like_a_job(const HeardSync& heard, std::uint32_t total, const std::string& what) {
    // Several links go through this helper; the trace names the one being checked in every
    // failure.
    SCOPED_TRACE(what);
    // The least possible is four: the start, 0 / total, total / total and the end, as for a single
    // file. Stopping here also keeps the fixed positions read below within the list.
    ASSERT_GE(heard.updates.size(), 4u) << json(heard.updates).dump();
    const std::string id = heard.updates.front()["id"];
    for (const json& u : heard.updates) {
        EXPECT_EQ(u["id"], id);
        EXPECT_EQ(u["kind"], "context.sync");
    }
    EXPECT_EQ(heard.updates.front()["status"], "running");
    EXPECT_EQ(heard.updates.front()["message"], "Indexation en cours…");
    EXPECT_EQ(heard.updates[1]["message"], fmt::format("Indexation : 0 / {}", total));
    EXPECT_EQ(heard.updates[heard.updates.size() - 2]["message"], fmt::format("Indexation : {} / {}", total, total));
    int last_progress = -1;
    // The first and last updates are left out, as they carry no file count. Starting from -1
    // accepts a first progress of 0, and equal neighbours pass; only a step back fails.
    for (std::size_t i = 1; i + 1 < heard.updates.size(); ++i) {
        EXPECT_EQ(heard.updates[i]["status"], "running");
        EXPECT_GE(heard.updates[i]["progress"].get<int>(), last_progress);
        last_progress = heard.updates[i]["progress"];
    }
    EXPECT_EQ(heard.updates.back()["status"], "done");
    EXPECT_EQ(heard.updates.back()["progress"], 100);
    EXPECT_EQ(heard.done_events, 1u);
}

TEST_F(LinkCommands, EachFirstSyncIsToldToTheWindowAsAJobOfItsLink) {
    // Six files more than the fixture's three, so a recursive link to this folder collects 9.
    for (int i = 0; i < 6; ++i) testing::write_text(files / "lot" / fmt::format("n{}.txt", i), fmt::format("Note {}.", i));
    const fs::path repo = tmp.path() / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    testing::write_text(repo / "README.md", "# Dépôt\n\nUn fichier.");
    testing::write_text(repo / "notes.txt", "Deux fichiers.");
    services_override = [this, inner = services_override](CommandServices& s) {
        inner(s);
        s.drives = [this] { return std::vector<lib::WindowsDrive>{{files.string(), "Disque"}}; };
    };
    dispatcher = std::make_unique<Dispatcher>(services());

    const std::string missing = (files / "absent.txt").string();
    const Answer file_answer =
        call_in_window("link_context_file", {{"kbId", base_id}, {"paths", {(files / "a.txt").string(), missing}}});
    ASSERT_TRUE(file_answer.ok) << file_answer.text;
    const json file_links = json::parse(file_answer.text);
    expect_told_like_a_job(heard_for(*app, file_links[0]["id"]), 1, "fichier");
    // A link whose sync fails is told so, with the text the link keeps.
    const HeardSync absent = heard_for(*app, file_links[1]["id"]);
    // Just the start and the failure: with no file collected there is no count to tell.
    ASSERT_EQ(absent.updates.size(), 2u) << json(absent.updates).dump();
    EXPECT_EQ(absent.updates[1]["status"], "error");
    EXPECT_EQ(absent.updates[1]["message"], "Chemin introuvable : " + missing);
    EXPECT_EQ(absent.done_events, 0u);

    const json folder =
        json::parse(call_in_window("link_context_folder", {{"kbId", base_id}, {"path", files.string()}, {"recursive", true}}).text);
    expect_told_like_a_job(heard_for(*app, folder["id"]), 9, "dossier");
    const json drive = json::parse(call_in_window("link_context_drive", {{"kbId", base_id}, {"drivePath", files.string()}}).text);
    // The drive is the same folder, so it counts 9 again, although the folder link has already
    // indexed those files into the same base.
    expect_told_like_a_job(heard_for(*app, drive["id"]), 9, "disque");
    const json repo_link = json::parse(call_in_window("link_context_repo", {{"kbId", base_id}, {"path", repo.string()}}).text);
    // README.md and notes.txt; what git init wrote under .git is not counted.
    expect_told_like_a_job(heard_for(*app, repo_link["id"]), 2, "dépôt");

    // A folder link whose sync fails: the start, then the failure.
    const Answer refused =
        call_in_window("link_context_folder", {{"kbId", base_id}, {"path", (files / "a.txt").string()}, {"recursive", true}});
    EXPECT_EQ(refused, err("Dossier illisible : " + (files / "a.txt").string() + " (ce n'est pas un dossier)"));
    std::string refused_id;
    // The refusal carries no link id, so the link is looked up by its path. The type is needed
    // too, because a.txt was also linked as a file at the start of the test.
    for (const json& l : links())
        if (l["linkType"] == "folder" && l["path"] == (files / "a.txt").string()) refused_id = l["id"];
    const HeardSync failed = heard_for(*app, refused_id);
    ASSERT_FALSE(failed.updates.empty());
    EXPECT_EQ(failed.updates.back()["status"], "error");
    // The window and the caller are given the same text.
    EXPECT_EQ(failed.updates.back()["message"], refused.text);
}

}  // namespace
}  // namespace tolvaranix::commands
