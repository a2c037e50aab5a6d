/*
 * Exercises the patch preview and apply handlers on a real file in a linked folder, and the review
 * handler on pasted diffs and a real git repository. The patch tests check the reply together with
 * the file on disk and the audit rows, so a refusal is shown to change neither. The review tests
 * use the fixture's services, replacing the fetch of a pull-request diff where they need to see
 * which source was used. A test that needs the repository must call make_repo first, since that is
 * what sets its path.
 */
#include <filesystem>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "context/store/audit_log.hpp"
#include "ollama/runtime.hpp"
#include "relay/handlers/patch_review.hpp"
#include "relay/handlers/tool_fixture.hpp"

namespace tolvaranix::relay_handlers {
namespace fs = std::filesystem;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::frame;
using testing::ToolHandler;
using testing::wire;
using testing::ToolHandlerTest;
using tolvaranix::testing::read_text;
using tolvaranix::testing::write_text;


class PatchHandlers : public ToolHandlerTest {
protected:
    PatchHandlers() { write_text(target, "un\ndeux\ntrois\n"); }

    // Reads at most 50 entries filtered on agent_access. A failed read marks the test as failed
    // and then yields an empty list, so it can't pass for an audit log without rows.
    std::vector<store::AuditLogEntry> audit() {
        auto entries = store::list_audit_entries(store, 50, std::string("agent_access"));
        EXPECT_TRUE(entries) << entries.error();
        return entries.value_or(std::vector<store::AuditLogEntry>{});
    }

    // Members are initialised before the constructor body runs, so the path is ready when the body
    // writes the three lines that the patch expects.
    fs::path target = folder / "notes.txt";
    const std::string patch = "--- a/notes.txt\n+++ b/notes.txt\n@@ -1,3 +1,3 @@\n un\n-deux\n+DEUX\n trois\n";
};

TEST_F(PatchHandlers, PreviewAnswersTheCountsAndChangesNothing) {
    // The patch and the path go through json's dump so that newlines and quotes are escaped as in
    // the reply. Replacing deux with DEUX counts as one line added and one removed, in a single
    // hunk.
    const std::string expected = fmt::format(
        R"({{"type":"patch.previewed","payload":{{"hunks":1,"linesAdded":1,"linesRemoved":1,"patch":{},"path":{}}},"requestId":"req-1"}})",
        json(patch).dump(), json(target.string()).dump());
    EXPECT_EQ(call_one(handle_patch_preview, wire("patch.preview", {{"patch", patch}, {"path", target.string()}})), expected);
    // An empty path takes the header, relative to the linked folder.
    EXPECT_EQ(call_one(handle_patch_preview, wire("patch.preview", {{"patch", patch}, {"path", ""}, {"contextIds", "kb"}})),
              expected);
    EXPECT_EQ(read_text(target), "un\ndeux\ntrois\n");
    EXPECT_TRUE(audit().empty());
}

TEST_F(PatchHandlers, ApplyRewritesTheFileAndWritesTheAuditRow) {
    EXPECT_EQ(call_one(handle_patch_apply, wire("patch.apply", {{"patch", patch}, {"path", target.string()}})),
              fmt::format(R"({{"type":"patch.applied","payload":{{"path":{}}},"requestId":"req-1"}})", json(target.string()).dump()));
    EXPECT_EQ(read_text(target), "un\nDEUX\ntrois\n");
    auto rows = audit();
    ASSERT_EQ(rows.size(), 1u);
    // The row ties the change to its request: the target id is the requestId and the details hold
    // the path as JSON.
    EXPECT_EQ(rows[0].target_type, "patch.apply");
    EXPECT_EQ(rows[0].target_id, "req-1");
    EXPECT_EQ(rows[0].details, json({{"path", target.string()}}).dump());

    // From the header alone, and without a requestId: the path echoed is empty, the details and id null.
    const std::string back = "--- a/notes.txt\n+++ b/notes.txt\n@@ -2 +2 @@\n-DEUX\n+deux\n";
    // This undoes the first patch, so it fits only because the file now holds DEUX. A hunk header
    // without counts, as in "@@ -2 +2 @@", means one line on each side.
    EXPECT_EQ(call_one(handle_patch_apply, frame(fmt::format(R"({{"type":"patch.apply","payload":{{"patch":{}}}}})", json(back).dump()))),
              R"({"type":"patch.applied","payload":{"path":""},"requestId":null})");
    EXPECT_EQ(read_text(target), "un\ndeux\ntrois\n");
    rows = audit();
    ASSERT_EQ(rows.size(), 2u);
    // The newest row comes first, so index 0 is the second apply.
    EXPECT_EQ(rows[0].target_id, std::nullopt);
    EXPECT_EQ(rows[0].details, std::nullopt);
}

TEST_F(PatchHandlers, RefusedPatchesLeaveTheFileByteIdenticalAndNoRow) {
    // CRLF endings and a missing final newline would both be lost by a rewrite that normalised the
    // text, so they reveal any write. The mode set next does the same for a file that was replaced
    // by a new one.
    write_text(target, "un\r\ndeux\r\ntrois");
    ::chmod(target.c_str(), 0640);
    // The contents outside the folder are ones the patch would fit, so the path check is the only
    // reason left to refuse it.
    write_text(root / "dehors.txt", "un\ndeux\ntrois\n");
    struct Case {
        json payload;
        std::string message;
        bool apply_only = false;  // the preview does not read the file's lines
    };
    const std::vector<Case> cases = {
        {json::object(), "Patch vide."},
        {{{"patch", "   \n"}, {"path", target.string()}}, "Patch vide."},
        {{{"patch", "+++ b/notes.txt\n"}}, "Format unified diff invalide (@@ manquant)."},
        {{{"patch", "--- a/notes.txt\n+++ b/notes.txt\n@@ -1,2 +1,2 @@\n zéro\n-deux\n+DEUX\n"}, {"path", target.string()}},
         "Contexte du patch incompatible à la ligne 1.", true},
        {{{"patch", patch}, {"path", (root / "dehors.txt").string()}},
         "Chemin hors périmètre autorisé : " + (root / "dehors.txt").string()},
        {{{"patch", patch}, {"path", "../dehors.txt"}}, "Chemin hors périmètre autorisé : ../dehors.txt"},
    };
    for (const auto& c : cases) {
        // Both handlers have the same signature and answer with patch.error, so one loop covers
        // them. The request type stays patch.apply even for the preview.
        for (auto* handler : {handle_patch_preview, handle_patch_apply}) {
            if (c.apply_only && handler == handle_patch_preview) continue;
            EXPECT_EQ(call_one(handler, wire("patch.apply", c.payload)),
                      fmt::format(R"({{"type":"patch.error","payload":{{"message":{}}},"requestId":"req-1"}})", json(c.message).dump()))
                << c.payload;
        }
    }
    EXPECT_EQ(read_text(target), "un\r\ndeux\r\ntrois");
    EXPECT_EQ(read_text(root / "dehors.txt"), "un\ndeux\ntrois\n");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(audit().empty());
}

class ReviewHandlers : public ToolHandlerTest {
protected:
    // A repository inside the linked folder with one committed file and a change.
    void make_repo() {
        repo = folder / "depot";
        fs::create_directories(repo);
        git({"init", "-q"});
        write_text(repo / "app.py", "print('a')\n");
        git({"add", "app.py"});
        // The identity is given on the command line so that the commit works on a machine without
        // any git configuration.
        git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"});
        // This edit stays uncommitted, so a git diff of the repository touches app.py.
        write_text(repo / "app.py", "print('b')\n");
    }
    // Runs in repo, which must already exist. A failed ASSERT returns from this helper alone: the
    // test is marked as failed, but the caller goes on.
    void git(std::vector<std::string> args) {
        process::SpawnOptions o;
        o.program = "git";
        o.search_path = true;
        o.args = std::move(args);
        o.cwd = repo.string();
        auto run = process::run_captured(o);
        ASSERT_TRUE(run && run->exit.success());
    }
    json review(const json& payload) { return json::parse(call_one(handle_pr_review, wire("pr.review", payload))); }
    // Returns an empty string when the reply has no message, so the caller's comparison still runs
    // and shows what was missing.
    std::string error_of(const json& payload) {
        const auto r = review(payload);
        EXPECT_EQ(r["type"], "pr.review.error") << r.dump();
        return r["payload"].value("message", "");
    }
    fs::path repo;
};

TEST_F(ReviewHandlers, APastedDiffIsReviewed) {
    // The request also carries a diff mode and a pull-request number, yet the pasted diff decides:
    // x.js is the file touched and repoPath is null.
    const auto r = review({{"diff", "diff --git a/x.js b/x.js\n--- a/x.js\n+++ b/x.js\n@@ -1 +1 @@\n-a\n+eval(b)\n"},
                           {"diffMode", "staged"}, {"prNumber", 4}});
    ASSERT_EQ(r["type"], "pr.review.done") << r.dump();
    std::set<std::string> keys;
    for (const auto& [k, v] : r["payload"].items()) keys.insert(k);
    // The whole key set is compared, so an added field fails the test just as a missing one does.
    EXPECT_EQ(keys, (std::set<std::string>{"aiReview", "diffStats", "filesTouched", "model", "repoPath", "securityFindings",
                                           "staticChecklist"}));
    EXPECT_EQ(r["payload"]["aiReview"], "## Résumé\nRien à signaler.");
    EXPECT_EQ(r["payload"]["model"], "llama3.2:3b");
    EXPECT_EQ(r["payload"]["filesTouched"], json({"x.js"}));
    EXPECT_TRUE(r["payload"]["repoPath"].is_null());
    EXPECT_EQ(r["requestId"], "req-1");
}

TEST_F(ReviewHandlers, ARepositoryOnlyInsideALinkAndNoOptionInjection) {
    make_repo();
    // A pull-request number only when it is a plain count: "7" and -3 collect the git diff.
    int gh_runs = 0;
    auto s = services();
    s.review.gh_pr_diff = [&](std::string_view, std::uint32_t) -> Result<std::string> {
        ++gh_runs;
        return std::string("diff --git a/pr.py b/pr.py\n+++ b/pr.py\n@@ -0,0 +1 @@\n+x\n");
    };
    const auto review_with = [&](const json& payload) {
        auto rec = tolvaranix::testing::make_recording_sink();
        handle_pr_review(wire("pr.review", payload), rec.sink, s);
        return rec.writer->envelopes().at(0);
    };
    // 7.0 is stored as a floating-point number, so it is not taken as a count although its value
    // is whole.
    for (const json& number : {json("7"), json(-3), json(7.0)}) {
        const auto done = review_with({{"repoPath", repo.string()}, {"prNumber", number}});
        ASSERT_EQ(done["type"], "pr.review.done") << done.dump();
        EXPECT_EQ(done["payload"]["filesTouched"], json({"app.py"}));
        EXPECT_EQ(done["payload"]["repoPath"], repo.string());
    }
    EXPECT_EQ(gh_runs, 0);
    EXPECT_EQ(review_with({{"repoPath", repo.string()}, {"prNumber", 7}})["payload"]["filesTouched"], json({"pr.py"}));
    EXPECT_EQ(gh_runs, 1);

    // Outside the enabled links, even a real repository is refused before git runs.
    fs::create_directories(root / "ailleurs");
    EXPECT_EQ(error_of({{"repoPath", (root / "ailleurs").string()}}),
              "Chemin hors périmètre autorisé : " + (root / "ailleurs").string());
    // This path starts inside the repository and climbs out with "..", so comparing its beginning
    // with the linked folder would not be enough. The message quotes it unresolved.
    EXPECT_EQ(error_of({{"repoPath", (repo / ".." / ".." / "ailleurs").string()}}),
              "Chemin hors périmètre autorisé : " + (repo / ".." / ".." / "ailleurs").string());
    // Ranges and model names that would read as options.
    EXPECT_EQ(error_of({{"repoPath", repo.string()}, {"diffMode", "range:--output=x"}}),
              "Plage Git refusée : « --output=x » ne peut pas commencer par « - ».");
    // The message quotes "-p" alone, so both prefixes are removed before the check and doubling
    // the prefix does not hide the leading dash.
    EXPECT_EQ(error_of({{"repoPath", repo.string()}, {"diffMode", "range:range:-p"}}),
              "Plage Git refusée : « -p » ne peut pas commencer par « - ».");
    // git's --output option writes a file, so an x in the repository would mean that the refused
    // range had been run.
    EXPECT_FALSE(fs::exists(repo / "x"));
    EXPECT_EQ(error_of({{"diff", "+x\n"}, {"model", "--help"}}), ollama::check_model_name("--help").error());
    // This name is well formed, so it gets past the name check and is refused because the model is
    // not installed.
    EXPECT_EQ(error_of({{"diff", "+x\n"}, {"model", "mistral:7b"}}), "Le modèle « mistral:7b » n'est pas installé sur ce PC.");
    // Three reviews used the git diff and one used the pull request, which makes four. The
    // refusals in between added nothing.
    EXPECT_EQ(reviewed_with.size(), 4u) << "only the accepted reviews reached the model";

    // An empty or blank diff counts as none, and a repoPath that is not a string counts as absent,
    // so both requests have nothing to review.
    EXPECT_EQ(error_of({{"diff", ""}}), "Fournissez un diff collé ou un dépôt lié (repoPath / linkId).");
    EXPECT_EQ(error_of({{"diff", " \n"}, {"repoPath", 5}}), "Fournissez un diff collé ou un dépôt lié (repoPath / linkId).");
}

}  // namespace
}  // namespace tolvaranix::relay_handlers
