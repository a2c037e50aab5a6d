// The synchronous window commands over real stores in a temp folder, a real
// git repository and the fixture's job registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "commands/command_fixture.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/links.hpp"

namespace tolvaranix::commands {
namespace {

using nlohmann::json;
using testing::err;
using testing::ok;

// Adds two builders to the shared fixture. The tests read answers in two ways: call gives the ok
// flag with the raw text, to compare with ok(...) or err(...), while value gives JSON to index
// into.
class SyncCommands : public testing::CommandFixture {
protected:
    // Returns the new base's id. The JSON member converts to a string on return, so an answer
    // without an id throws here instead of passing an empty id on to the test.
    std::string make_base(const std::string& name = "Docs") {
        return value("create_knowledge_base", {{"name", name}, {"description", "d"}})["id"];
    }

    // A repository with one commit of a.txt, then a.txt changed in the tree.
    std::filesystem::path make_repo() {
        // The folder name is fixed, so this works once per test: a second call would rewrite the
        // committed content, leave git nothing to commit and fail the check on the exit code.
        auto repo = tmp.path() / "repo";
        std::filesystem::create_directories(repo);
        testing::write_text(repo / "a.txt", "un\n");
        // The identity is given on the command line, so the commit does not depend on a git
        // configuration on the machine. The single quotes keep a path with spaces whole in the
        // shell.
        std::string git = fmt::format("git -C '{}' -c user.email=t@t -c user.name=t ", repo.string());
        EXPECT_EQ(std::system((git + "init -q && " + git + "add a.txt && " + git + "commit -qm init").c_str()), 0);
        // Written after the commit and never staged: a diff against the last commit shows "-un"
        // and "+deux", and a staged diff is empty.
        testing::write_text(repo / "a.txt", "deux\n");
        return repo;
    }
};

TEST_F(SyncCommands, KnowledgeBasesAndDocuments) {
    EXPECT_EQ(value("list_knowledge_bases"), json::array());
    json base = value("create_knowledge_base", {{"name", "Docs"}, {"description", "Mes notes"}});
    EXPECT_EQ(base["name"], "Docs");
    EXPECT_EQ(base["status"], "ready");
    // Declared order, not byte order.
    auto in_order = nlohmann::ordered_json::parse(call("list_knowledge_bases").text)[0];
    // ordered_json keeps the members as the text lists them. Plain json sorts its keys and would
    // put "createdAt" first whatever the command wrote.
    std::vector<std::string> keys;
    for (auto it = in_order.begin(); it != in_order.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>({"id", "name", "description", "systemInstruction", "docCount", "status", "createdAt"}));
    EXPECT_EQ(value("list_knowledge_bases").size(), 1u);
    EXPECT_EQ(value("list_context_documents", {{"kbId", base["id"]}}), json::array());

    auto dest = tmp.path() / "export.zip";
    // A command with nothing to return answers the JSON text null, which is a success.
    EXPECT_EQ(call("export_knowledge_base", {{"kbId", base["id"]}, {"destPath", dest.string()}}), ok("null"));
    EXPECT_TRUE(std::filesystem::exists(dest));

    EXPECT_EQ(call("delete_knowledge_base", {{"id", base["id"]}}), ok("null"));
    EXPECT_EQ(value("list_knowledge_bases"), json::array());
}

TEST_F(SyncCommands, BaseLimitComesFromTheSettingsOrTheDefault) {
    ASSERT_EQ(call("save_host_settings", {{"settings", {{"contextLimits", {{"maxBases", 1}}}}}}), ok("null"));
    // Takes the one place that the saved limit allows, so the next creation is refused.
    make_base("A");
    EXPECT_EQ(call("create_knowledge_base", {{"name", "B"}, {"description", ""}}), err("Limite de 1 bases atteinte"));
    // Settings that cannot be read: the default limit of 10.
    testing::write_text(lib::settings_path(), "{cassé");
    // "A" already exists, so these nine bring the count to 10. The next creation would be the
    // eleventh base and meets the default limit.
    for (int i = 0; i < 9; ++i) make_base(fmt::format("B{}", i));
    EXPECT_EQ(call("create_knowledge_base", {{"name", "C"}, {"description", ""}}), err("Limite de 10 bases atteinte"));
}

TEST_F(SyncCommands, LinksDrivesAndUnlinking) {
    std::string kb = make_base();
    // Written straight to the store, so the row is there without running a link command.
    auto link = store::insert_context_link(store, kb, "folder", tmp.path().string(), true, std::nullopt);
    ASSERT_TRUE(link) << link.error();
    json links = value("list_context_links", {{"kbId", kb}});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["id"], link->id);
    EXPECT_EQ(call("unlink_context_link", {{"linkId", link->id}}), ok("null"));
    EXPECT_EQ(value("list_context_links", {{"kbId", kb}}), json::array());
    // Compared as text, so the order of the drives and of the members within each one counts.
    EXPECT_EQ(call("list_windows_drives"),
              ok(R"([{"path":"/","label":"Disque /"},{"path":"/mnt/d","label":"Disque /mnt/d"}])"));
}

// The listing works out the status it shows: a stored "syncing" with no sync running in this
// process is answered as "error" with a message, and the row itself is not rewritten.
TEST_F(SyncCommands, ALinkLeftSyncingByAnEarlierRunIsNotShownAsSyncing) {
    std::string kb = make_base();
    auto link = store::insert_context_link(store, kb, "folder", tmp.path().string(), true, std::nullopt);
    ASSERT_TRUE(link) << link.error();
    // As a crash leaves it: "syncing", with no sync of this process.
    ASSERT_TRUE(store::record_link_sync_result(store, link->id, "syncing", std::nullopt));
    json links = value("list_context_links", {{"kbId", kb}});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["lastSyncStatus"], "error");
    EXPECT_EQ(links[0]["lastSyncError"], "Synchronisation interrompue");
    // A read: the stored row is left for the recovery.
    EXPECT_EQ(store::get_context_link(store, link->id).value().last_sync_status, "syncing");
}

TEST_F(SyncCommands, GitDiffsOfALinkedRepository) {
    auto repo = make_repo();
    std::string kb = make_base();
    // The link names a file inside the repository, not its folder. The listing below must still
    // answer the repository's root, together with the base that holds the link.
    ASSERT_TRUE(store::insert_context_link(store, kb, "repo", (repo / "a.txt").string(), false, std::nullopt));
    json repos = value("list_git_repos");
    ASSERT_EQ(repos.size(), 1u) << repos;
    EXPECT_EQ(repos[0]["path"], repo.string());
    EXPECT_EQ(repos[0]["knowledgeBaseId"], kb);

    json diff = value("collect_git_diff", {{"repoPath", repo.string()}, {"mode", "head"}});
    EXPECT_NE(diff.get<std::string>().find("+deux"), std::string::npos) << diff;
    EXPECT_EQ(value("collect_git_diff", {{"repoPath", repo.string()}, {"mode", "staged"}}), "");
    // An unknown mode is not refused. It gives a diff with the unstaged change in it, where
    // "staged" gave an empty text.
    EXPECT_NE(value("collect_git_diff", {{"repoPath", repo.string()}, {"mode", "quelconque"}}).get<std::string>().find("-un"),
              std::string::npos);
    // This is the folder above the repository: having one below it does not make it a repository.
    EXPECT_EQ(call("collect_git_diff", {{"repoPath", tmp.path().string()}, {"mode", "head"}}),
              err("Le chemin indiqué n'est pas un dépôt Git."));

    // Whether gh is installed depends on the machine, so either answer is accepted and decides
    // which error is expected next. The type is asserted first because converting a JSON value
    // that is not a boolean would throw.
    json gh = value("is_gh_available");
    ASSERT_TRUE(gh.is_boolean());
    // 4294967295 is the largest 32-bit unsigned number. It must pass as an argument, so that the
    // error is about gh or the folder. Without gh, that error comes before the one about the
    // folder.
    auto pr = call("collect_gh_pr_diff", {{"repoPath", tmp.path().string()}, {"prNumber", 4294967295u}});
    EXPECT_EQ(pr, err(gh ? "Le chemin indiqué n'est pas un dépôt Git."
                         : "GitHub CLI (gh) n'est pas installé ou accessible depuis le PATH."));
}

TEST_F(SyncCommands, OpeningAndDeletingProjectsKeepsTheActiveIdRight) {
    std::string a = value("create_project", {{"name", "A"}, {"description", ""}, {"knowledgeBaseIds", json::array()}})["id"];
    std::string b = value("create_project", {{"name", "B"}, {"description", ""}, {"knowledgeBaseIds", json::array()}})["id"];
    EXPECT_EQ(value("open_project", {{"id", a}})["isActive"], true);
    EXPECT_EQ(lib::get_active_project_id().value(), a);
    EXPECT_FALSE(call("open_project", {{"id", "inconnu"}}).ok);

    // B is not the active project, so deleting it leaves A active. The check that follows also
    // shows that the failed open of an unknown id did not change the active project.
    EXPECT_EQ(call("delete_project", {{"id", b}}), ok("null"));
    EXPECT_EQ(lib::get_active_project_id().value(), a);
    EXPECT_EQ(call("delete_project", {{"id", a}}), ok("null"));
    // Deleting the active project clears the id: the read itself succeeds and holds an empty
    // optional.
    EXPECT_EQ(lib::get_active_project_id().value(), std::nullopt);
    EXPECT_EQ(value("list_projects"), json::array());
}

TEST_F(SyncCommands, AuditLogLimitAndFilter) {
    ASSERT_TRUE(store.ensure_context_db());
    ASSERT_TRUE(store.with_context_db([](store::Db& db) -> Status {
        // Even numbers are deletes and odd ones are index entries, 60 of each. The newest entry is
        // d119, an index entry, so the newest delete is d118.
        for (int i = 0; i < 120; ++i) {
            auto action = i % 2 ? store::AuditAction::Index : store::AuditAction::Delete;
            // The first failed insert ends the loop, and its status reaches the assertion around
            // the call.
            if (auto s = store::insert_audit_entry(db, action, "document", fmt::format("d{}", i), std::nullopt); !s) return s;
        }
        return {};
    }));
    // Without a limit the answer stops at 100 of the 120 entries.
    EXPECT_EQ(value("list_audit_log").size(), 100u);
    // An explicit null counts as a missing argument, for the limit and for the filter.
    EXPECT_EQ(value("list_audit_log", {{"limit", nullptr}, {"actionFilter", nullptr}}).size(), 100u);
    // Zero is a real limit and does not fall back to 100.
    EXPECT_EQ(value("list_audit_log", {{"limit", 0}}), json::array());
    json deletes = value("list_audit_log", {{"limit", 500}, {"actionFilter", "delete"}});
    EXPECT_EQ(deletes.size(), 60u);
    EXPECT_EQ(deletes[0]["targetId"], "d118");  // newest first
    // The filter is matched by exact case, and a value that matches nothing gives an empty list,
    // not an error.
    EXPECT_EQ(value("list_audit_log", {{"actionFilter", "Delete"}}), json::array());
}

TEST_F(SyncCommands, UserMemory) {
    EXPECT_EQ(call("get_user_memory"), ok(R"({"enabled":false,"facts":[]})"));
    json fact = value("add_user_memory_fact", {{"content", "  J'aime le thé.  "}});
    EXPECT_EQ(fact["content"], "J'aime le thé.");
    // Blank once trimmed, so refused. The count of one fact further down shows that nothing was
    // stored for it.
    EXPECT_EQ(call("add_user_memory_fact", {{"content", "   "}}), err("Le fait ne peut pas être vide"));
    EXPECT_EQ(call("set_user_memory_enabled", {{"enabled", true}}), ok("null"));
    json state = value("get_user_memory");
    EXPECT_EQ(state["enabled"], true);
    ASSERT_EQ(state["facts"].size(), 1u);
    EXPECT_EQ(call("delete_user_memory_fact", {{"id", "inconnu"}}), err("Fait introuvable"));
    EXPECT_EQ(call("delete_user_memory_fact", {{"id", fact["id"]}}), ok("null"));
    EXPECT_EQ(value("get_user_memory")["facts"], json::array());
}

TEST_F(SyncCommands, BackgroundJobsStartListAndCancel) {
    EXPECT_EQ(call("list_background_jobs"), ok("[]"));
    // Tabs and line breaks count as blank too, not just spaces.
    EXPECT_EQ(call("start_agent_job", {{"prompt", " \n\t "}}), err("Prompt requis"));
    json id = value("start_agent_job", {{"prompt", "  résume le dossier"}});
    ASSERT_TRUE(id.is_string());
    json jobs = value("list_background_jobs");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["id"], id);
    EXPECT_EQ(jobs[0]["kind"], "agent.run");
    // The agent is let go further down, through release_agent, so this job is still there to
    // cancel. The answer does not wait for the job to end, which is why the test then polls the
    // registry.
    EXPECT_EQ(call("cancel_background_job", {{"jobId", id}}), ok("null"));
    // Ended, the job stays in the list with its outcome, for a page that
    // missed its end events.
    ASSERT_TRUE(testing::wait_until_true([&] { return registry->list_jobs().empty(); }));
    // The registry's own list is empty by now, while the command still shows the ended job, so the
    // two lists must not be taken for the same thing.
    jobs = value("list_background_jobs");
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0]["id"], id);
    EXPECT_EQ(jobs[0]["status"], "cancelled");
    EXPECT_EQ(jobs[0]["message"], "Tâche annulée");
    // A job that has ended is refused with the same text as an id that never existed.
    EXPECT_EQ(call("cancel_background_job", {{"jobId", id}}), err("Tâche introuvable ou déjà terminée"));
    // The ended jobs stay oldest first.
    release_agent = true;
    // With the agent released, this job runs to its own end and reports "done" instead of
    // "cancelled".
    json next = value("start_agent_job", {{"prompt", "encore"}});
    ASSERT_TRUE(testing::wait_until_true([&] { return registry->list_jobs().empty(); }));
    jobs = value("list_background_jobs");
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    EXPECT_EQ(jobs[0]["id"], id);
    EXPECT_EQ(jobs[1]["id"], next);
    EXPECT_EQ(jobs[1]["status"], "done");
    EXPECT_EQ(jobs[1]["message"], "fini");
    EXPECT_EQ(call("cancel_background_job", {{"jobId", "inconnu"}}), err("Tâche introuvable ou déjà terminée"));
}

TEST_F(SyncCommands, ProviderKeys) {
    // Provider ids are matched exactly: neither the capitals here nor the trailing space in
    // "anthropic " below is forgiven, and the error quotes the id as it was received.
    EXPECT_EQ(call("save_cloud_provider_key", {{"providerId", "OpenAI"}, {"apiKey", "sk-1"}}),
              err("Fournisseur inconnu : OpenAI"));
    EXPECT_EQ(call("save_cloud_provider_key", {{"providerId", "openai"}, {"apiKey", "   "}}),
              err("La clé API ne peut pas être vide"));
    // Entry 0 is openai, as its flag follows the saving and deleting of that key. Reordering the
    // providers would break these checks.
    EXPECT_EQ(value("get_cloud_providers_status")[0]["configured"], false);
    EXPECT_EQ(call("save_cloud_provider_key", {{"providerId", "openai"}, {"apiKey", " sk-1 "}}), ok("null"));
    // Read back from the secret store, because the status tells whether a key is set but not its
    // text. The spaces around the key are gone.
    EXPECT_EQ(lib::get_cloud_provider_key(secrets, lib::CloudProviderKind::openai).value(), "sk-1");
    EXPECT_EQ(value("get_cloud_providers_status")[0]["configured"], true);
    EXPECT_EQ(call("delete_cloud_provider_key", {{"providerId", "anthropic "}}), err("Fournisseur inconnu : anthropic "));
    EXPECT_EQ(call("delete_cloud_provider_key", {{"providerId", "openai"}}), ok("null"));
    EXPECT_EQ(value("get_cloud_providers_status")[0]["configured"], false);
}

TEST_F(SyncCommands, DataFolderModelsAndHardware) {
    json layout = value("get_host_data_layout");
    // The default root lies under the test's temporary home, so no real data folder is touched by
    // the move below.
    auto root = tmp.path() / "home/.local/share/Tolvaranix";
    EXPECT_EQ(layout, json({{"dataDir", root.string()},
                            {"modelsDir", (root / "models").string()},
                            {"contextDir", (root / "context").string()},
                            {"creativesDir", (root / "creatives").string()},
                            {"activityDir", (root / "activity").string()}}));
    auto moved = tmp.path() / "ailleurs";
    // Answers the updated settings instead of null, so the page can take the new folder from the
    // answer.
    json settings = value("save_host_data_dir", {{"dataDir", moved.string()}});
    EXPECT_EQ(settings["dataDir"], moved.string());
    // Saving the folder also creates its subfolders, so the move is usable at once.
    EXPECT_TRUE(std::filesystem::is_directory(moved / "context"));
    EXPECT_EQ(value("get_host_data_layout")["dataDir"], moved.string());
    // A folder under a file: refused with the step and the file in the way, the folder kept.
    testing::write_text(tmp.path() / "note.txt", "x");
    // note.txt is a plain file, so no folder can be made below it. The message names both the
    // folder asked for and the file that blocks it.
    EXPECT_EQ(call("save_host_data_dir", {{"dataDir", (tmp.path() / "note.txt" / "Données").string()}}),
              err("Dossier de données : impossible de créer " + (tmp.path() / "note.txt" / "Données").string() + " (" +
                  (tmp.path() / "note.txt").string() + " n'est pas un dossier)"));
    EXPECT_EQ(value("get_host_data_layout")["dataDir"], moved.string());

    EXPECT_EQ(value("list_installed_models"), json({"llama3.2:3b"}));
    json hw = value("get_hardware_info");
    EXPECT_TRUE(hw.is_object()) << hw;
    // The value depends on the machine. Null is accepted as well as a number, so a caller has to
    // handle both.
    json free_gb = value("get_disk_free_gb");
    EXPECT_TRUE(free_gb.is_number() || free_gb.is_null()) << free_gb;
}

TEST_F(SyncCommands, OpenUrlTakesOnlyWebAndMailAddresses) {
    EXPECT_EQ(call("open_url", {{"url", "https://example.org/a?b=1"}}), ok("null"));
    EXPECT_EQ(call("open_url", {{"url", "mailto:a@example.org"}}), ok("null"));
    // Covers two other schemes, a web address with a space in it, a text that starts with a dash
    // and an empty one.
    for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "https://a.example/ x", "-–help", ""}) {
        EXPECT_EQ(call("open_url", {{"url", bad}}),
                  err("Adresse refusée : seuls les liens http, https et mailto peuvent être ouverts"))
            << bad;
    }
    // The exact list proves that none of the five refused addresses was opened, and that the
    // accepted ones arrived unchanged and in order.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a?b=1", "mailto:a@example.org"}));
    // No chat was started in this test: cancelling with nothing to cancel is a success.
    EXPECT_EQ(call("cancel_local_chat"), ok("null"));
}

}  // namespace
}  // namespace tolvaranix::commands
