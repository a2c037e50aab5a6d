/*
 * Runs diff reviews against a fake model server and checks both the returned result and the prompt
 * that the server received. The fixture builds the host's review services, then swaps in a counted
 * start with a settable status and a fixed default model; a test can replace further services
 * before it calls. Window reviews go straight to review_diff, while relay messages enter through
 * handle_pr_review with the same services and come back as a typed JSON reply. last_messages reads
 * the server's request log, so it reflects the latest review that got as far as the model.
 */
#include "agent/pr_review.hpp"

#include "agent/git_diff.hpp"

#include "git_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "support/result_text.hpp"
#include "support/no_server_host.hpp"

namespace tolvaranix::agent::testing {
namespace {

using Json = nlohmann::json;
using records::PrReviewInput;

// Expected word for word in the result's checklist and again inside the prompt, so a new wording
// has to be changed here too.
const std::string kNoFinding =
    "Aucun signal statique détecté (checklist locale : secrets, eval, SQL, .env, clés privées).";

// The host's review services on a fake model server; the diff collectors
// are the real git and gh runners unless a test counts their calls.
class ReviewTest : public GitTest {
protected:
    ReviewTest() {
        // The default model set below has to be in this list, because a review refuses a model
        // that is not installed, as the "mistral" case shows.
        server.set_models({"llama3.2:3b", "qwen2.5-coder:7b"});
        // The reply comes in two pieces, so a review that kept just one of them would fail the
        // comparison with "## Résumé\nRAS".
        server.set_reply_pieces({"## Résumé\n", "RAS"});
        ollama::Environment env;
        env.base_url = server.url();
        runtime = std::make_unique<ollama::OllamaRuntime>(env);
        services = host_review_services(store, *runtime);
        // The lambda reads start_status when it is called, not when it is set here, so a test can
        // make the start fail by assigning the field later.
        services.start_model_server = [this]() -> Status {
            ++starts;
            return start_status;
        };
        services.default_model = [] { return std::string("llama3.2:3b"); };
    }

    // The messages of the last model request.
    Json last_messages() {
        // The log also holds requests to other paths, so the search goes backwards and stops at
        // the newest chat completion.
        const auto log = server.requests();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->path == "/v1/chat/completions") return Json::parse(it->body)["messages"];
        // With no chat request the result is a null value of size 0, which makes the size check in
        // the first test fail instead of reading stale messages.
        return Json();
    }

    // Declared before the runtime and the services, so it is destroyed after them and its address
    // stays valid while they exist.
    tolvaranix::testing::FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> runtime;
    ReviewServices services;
    int starts = 0;
    Status start_status;
};

// Six lines count as added: the password, the two identical console.log lines, "++++ pas un
// ajout", ".env" and "eval (x)". The one removal is "-const old", which ends in a carriage return.
// src/app.js has two headers but must be listed once, and the last line has no newline, so it must
// still be counted and checked.
const std::string kDiff =
    "diff --git a/src/app.js b/src/app.js\n"
    "--- a/src/app.js\n"
    "+++ b/src/app.js\n"
    "@@ -1,2 +1,4 @@\n"
    "-const old = 1;\r\n"
    "+const password = \"supersecret123\";\n"
    "+console.log(x); // TODO\n"
    "+console.log(x); // TODO\n"
    "++++ pas un ajout\n"
    "--- a/gone.txt\n"
    "+++ /dev/null\n"
    "+++ b/.env\n"
    "+.env\n"
    "+++ b/src/app.js\n"
    "+eval (x)";

TEST_F(ReviewTest, APastedDiffIsMeasuredCheckedAndReviewedByTheModel) {
    PrReviewInput input;
    input.diff = kDiff;
    // The path, the mode and the pull request number would each point to another source, and the
    // paste must outrank them. The path is still used as a label: it comes back in the result and
    // opens the prompt.
    input.repo_path = "/depot/affiche";
    input.diff_mode = "staged";
    input.pr_number = 3;
    auto result = review_diff(input, ReviewOrigin::window, services);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(result->repo_path, "/depot/affiche");
    // The deleted file counts; within its hunk's counts "++++ pas un ajout" is an added line.
    EXPECT_EQ(result->files_touched, (std::vector<std::string>{"src/app.js", "gone.txt", ".env"}));
    EXPECT_EQ(result->diff_stats.files_changed, 3u);
    EXPECT_EQ(result->diff_stats.lines_added, 6u);
    EXPECT_EQ(result->diff_stats.lines_removed, 1u);
    // The size is that of the whole pasted text in bytes, headers and carriage return included.
    EXPECT_EQ(result->diff_stats.bytes, kDiff.size());
    EXPECT_EQ(result->ai_review, "## Résumé\nRAS");
    EXPECT_EQ(result->model, "llama3.2:3b");

    std::vector<std::string> found;
    for (const auto& f : result->security_findings)
        found.push_back(f.severity + " " + f.category + " " + f.file.value_or("-"));
    // The repeated line gives its findings once; a line matching two rules gives two, in rule order.
    EXPECT_EQ(found, (std::vector<std::string>{"critical secret src/app.js", "info todo_fixme src/app.js",
                                               "info console_log src/app.js", "critical env_commit .env",
                                               "warning eval_exec src/app.js"}));
    EXPECT_EQ(result->static_checklist,
              "- [CRITICAL] secret (src/app.js) — Possible secret ou credential en dur dans une ligne ajoutée.\n"
              "- [INFO] todo_fixme (src/app.js) — Marqueur TODO/FIXME laissé dans le code ajouté.\n"
              "- [INFO] console_log (src/app.js) — Log de debug laissé dans le code ajouté.\n"
              "- [CRITICAL] env_commit (.env) — Fichier .env ajouté — risque d'exposition de secrets.\n"
              "- [WARNING] eval_exec (src/app.js) — Appel eval/exec — risque d'exécution de code arbitraire.");

    const Json messages = last_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    // size() counts bytes, so an accented letter counts as two in UTF-8. The next check compares
    // the prompt with its own constant and would pass after any edit; this number is what makes an
    // edit show.
    EXPECT_EQ(messages[0]["content"].get<std::string>().size(), 585u);
    EXPECT_EQ(messages[0]["content"], std::string(review_system_prompt));
    // The whole user message is compared, which fixes the order of repository, checklist and
    // fenced diff, and shows that the diff is passed on unaltered.
    EXPECT_EQ(messages[1]["content"], "Dépôt : /depot/affiche\n\nChecklist statique (pré-analyse locale) :\n\n" +
                                          result->static_checklist + "\n\nDiff git :\n\n```diff\n" + kDiff +
                                          "\n```");
    // Neither git nor gh ran: the pasted diff won.
    EXPECT_FALSE(fs::exists(gh_control / "args"));
}

TEST_F(ReviewTest, HeaderlessDiffsAndCleanDiffsKeepTheirShape) {
    PrReviewInput input;
    // No line here names a file: "+++ sans-prefixe.py" lacks the "b/" prefix. The print call is
    // still found, with no file in the finding and "?" in the checklist.
    input.diff = "+print(1)\n+++ sans-prefixe.py\n+x = 1\n";
    auto result = review_diff(input, ReviewOrigin::window, services);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->files_touched.empty());
    EXPECT_EQ(result->diff_stats.files_changed, 0u);
    EXPECT_EQ(result->static_checklist,
              "- [INFO] console_log (?) — Log de debug laissé dans le code ajouté.");
    ASSERT_EQ(result->security_findings.size(), 1u);
    EXPECT_EQ(result->security_findings[0].file, std::nullopt);
    EXPECT_EQ(result->repo_path, std::nullopt);
    // Without a repository path the "Dépôt" line is left out entirely, so the checklist comes
    // first.
    EXPECT_TRUE(last_messages()[1]["content"].get<std::string>().starts_with("Checklist statique"));

    // A long secret line: its hint is cut to 120 bytes plus "…".
    input.diff = "+++ b/a.js\n+console.log(\"" + std::string(200, 'q') + "\");\n";
    result = review_diff(input, ReviewOrigin::window, services);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->security_findings.size(), 1u);
    const std::string hint = *result->security_findings[0].line_hint;
    EXPECT_TRUE(hint.ends_with("…"));
    // The ellipsis takes three bytes in UTF-8, so the hint is 123 bytes long.
    EXPECT_EQ(hint.size(), 120u + std::string("…").size());

    input.diff = "+++ b/a.py\n+x = 1\n";
    result = review_diff(input, ReviewOrigin::window, services);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->security_findings.empty());
    EXPECT_EQ(result->static_checklist, kNoFinding);
    EXPECT_NE(last_messages()[1]["content"].get<std::string>().find(kNoFinding), std::string::npos);
}

TEST_F(ReviewTest, TheDiffComesFromThePasteTheRepositoryOrTheLink) {
    const fs::path repo = make_repo("depot");
    write_text(repo / "a.txt", "un\nmodifié\n");
    // Both links lead to the same repository, so the enabled flag alone explains why one case
    // succeeds and the other is refused.
    const std::string link_id = link(repo, make_base(), "repo");
    const std::string off_id = link(repo, make_base(), "repo");
    ASSERT_TRUE(store::update_context_link_enabled(store, off_id, false));

    struct Case {
        std::string name;
        std::function<void(PrReviewInput&)> set;
        std::string expected;  // "ok: <first diff line>" or "error: …"
    };
    const std::string r = repo.string();
    // Read together, the cases give the order of choice: a paste that is not blank, then the
    // repository path, then the link. A pull request number replaces the local diff of that
    // repository. An unknown link beside a valid path does no harm, because the path is taken
    // first.
    const std::vector<Case> cases = {
        {"blank paste with a repository", [&](auto& i) { i.diff = " \n"; i.repo_path = r; }, "ok: +modifié"},
        {"repoPath wins over linkId", [&](auto& i) { i.repo_path = r; i.link_id = "inconnu"; }, "ok: +modifié"},
        {"the link's path", [&](auto& i) { i.link_id = link_id; }, "ok: +modifié"},
        {"unknown link", [&](auto& i) { i.link_id = "inconnu"; }, "error: Query returned no rows"},
        {"disabled link", [&](auto& i) { i.link_id = off_id; }, "error: " + std::string(disabled_link_error)},
        {"nothing to review", [&](auto& i) { i.diff = "\t"; },
         "error: Fournissez un diff collé ou un dépôt lié (repoPath / linkId)."},
        {"clean range", [&](auto& i) { i.repo_path = r; i.diff_mode = "range:HEAD..HEAD"; },
         "error: Le diff est vide — rien à reviewer."},
        {"injected range", [&](auto& i) { i.repo_path = r; i.diff_mode = "range:--output=/tmp/x"; },
         "error: Plage Git refusée : « --output=/tmp/x » ne peut pas commencer par « - »."},
        {"pull request wins over the mode", [&](auto& i) { i.repo_path = r; i.pr_number = 9; i.diff_mode = "staged"; },
         "ok: +depuis la PR"},
        {"model not installed", [&](auto& i) { i.diff = "+x\n"; i.model = "mistral"; },
         "error: Le modèle « mistral » n'est pas installé sur ce PC."},
        {"option-like model", [&](auto& i) { i.diff = "+x\n"; i.model = "--help"; },
         "error: Nom de modèle refusé : lettres, chiffres et « . _ : / - » seulement, 200 octets au plus, sans « - » "
         "au début"},
        {"another installed model", [&](auto& i) { i.diff = "+x\n"; i.model = "qwen2.5-coder:7b"; }, "ok: +x"},
    };
    // Set once for the whole table; if a case without a pull request number went through gh, this
    // line would appear in its prompt and the case would fail.
    gh_answer("stdout", "+depuis la PR\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrReviewInput input;
        c.set(input);
        auto result = review_diff(input, ReviewOrigin::window, services);
        std::string got;
        if (result) {
            // The expected added line is in the diff the model received.
            const std::string prompt = last_messages()[1]["content"];
            // Drops the four characters of "ok: ", so "ok: +x" leaves "+x" to look for.
            const std::string line = c.expected.substr(4);
            // The newlines on both sides demand a whole line: "+x" must not be found inside a
            // longer added line. When it is missing, the text names the line that was sought.
            got = prompt.find("\n" + line + "\n") != std::string::npos ? c.expected : "ok: sans " + line;
            if (input.pr_number) {
                EXPECT_EQ(gh_args()[3], "9");
            }
            if (input.model) {
                EXPECT_EQ(result->model, *input.model);
            }
        } else {
            got = "error: " + result.error();
        }
        EXPECT_EQ(got, c.expected);
    }

    // A model server that cannot start ends the review first.
    start_status = fail("Ollama ne démarre pas");
    PrReviewInput input;
    input.diff = "+x\n";
    // The review's result is reduced to its text or its error, so that one comparison covers both
    // outcomes.
    EXPECT_EQ(tolvaranix::testing::result_text(
                  [&]() -> Result<std::string> {
                      auto r2 = review_diff(input, ReviewOrigin::window, services);
                      if (!r2) return fail(r2.error());
                      return r2->ai_review;
                  }()),
              "error: Ollama ne démarre pas");
}

TEST_F(ReviewTest, RelayRepositoriesMustLieInsideAnEnabledLinkedSource) {
    const fs::path linked = make_repo("lie");
    write_text(linked / "a.txt", "un\nrelais\n");
    link(files / "lie");
    const fs::path outside = make_repo("dehors");
    write_text(outside / "a.txt", "un\ninterdit\n");
    int git_runs = 0;
    // Counts the calls and still runs the real git, so a count of zero shows that the refusal came
    // before any diff was collected.
    services.git_diff = [&](std::string_view repo, std::string_view mode) -> Result<std::string> {
        ++git_runs;
        return run_git_diff(repo, mode);
    };

    auto refused = handle_pr_review(Json{{"repoPath", outside.string()}}, services);
    EXPECT_EQ(refused.type, "pr.review.error");
    EXPECT_EQ(refused.payload, Json({{"message", "Chemin hors périmètre autorisé : " + outside.string()}}));
    // Through "..", a sibling that shares a prefix, or a pasted diff: still refused.
    for (const std::string& p : {(files / "lie" / ".." / "dehors").string(), (files / "li").string()}) {
        auto r = handle_pr_review(Json{{"repoPath", p}, {"diff", "+x\n"}}, services);
        EXPECT_EQ(r.type, "pr.review.error") << p;
    }
    EXPECT_EQ(git_runs, 0);

    // The window's own user may review any repository.
    PrReviewInput window_input;
    window_input.repo_path = outside.string();
    EXPECT_TRUE(review_diff(window_input, ReviewOrigin::window, services));
    EXPECT_EQ(git_runs, 1);

    // Values of the wrong type or range count as absent: the model falls back to the default, and
    // the local diff is used instead of a pull request.
    auto done = handle_pr_review(Json{{"repoPath", linked.string()}, {"model", 5}, {"prNumber", -1}, {"linkId", nullptr}},
                                 services);
    ASSERT_EQ(done.type, "pr.review.done") << done.payload.dump();
    EXPECT_EQ(git_runs, 2);
    EXPECT_EQ(done.payload["repoPath"], linked.string());
    EXPECT_EQ(done.payload["model"], "llama3.2:3b");
    // The byte count is copied from the payload itself, so this comparison checks the other three
    // numbers and that the object has no further keys.
    EXPECT_EQ(done.payload["diffStats"], Json::parse(R"({"bytes":)" + std::to_string(done.payload["diffStats"]["bytes"].get<int>()) +
                                                     R"(,"filesChanged":1,"linesAdded":1,"linesRemoved":0})"));
    EXPECT_EQ(done.payload["filesTouched"], Json::array({"a.txt"}));
    EXPECT_TRUE(tolvaranix::json::write_value(done.payload).starts_with(R"({"aiReview":"## Résumé\nRAS","diffStats":{"bytes":)"));
}

TEST_F(ReviewTest, RelayInputsAreReadLeniently) {
    const auto lenient = read_pr_review_payload(
        Json{{"diff", "+a\n"}, {"repoPath", 3}, {"diffMode", nullptr}, {"prNumber", 12}, {"model", "m"}});
    EXPECT_EQ(lenient.diff, "+a\n");
    EXPECT_EQ(lenient.repo_path, std::nullopt);
    EXPECT_EQ(lenient.diff_mode, std::nullopt);
    EXPECT_EQ(lenient.pr_number, 12u);
    EXPECT_EQ(lenient.model, "m");
    // Refused in turn are a negative number, a floating-point value even though it is whole, a
    // string, and 4294967296, one more than 32 unsigned bits can hold.
    for (const Json& n : {Json(-1), Json(3.0), Json("4"), Json(std::uint64_t{1} << 32)})
        EXPECT_EQ(read_pr_review_payload(Json{{"prNumber", n}}).pr_number, std::nullopt) << n;
    // A payload that is not an object gives an empty input instead of an exception.
    EXPECT_EQ(read_pr_review_payload(Json::array()).diff, std::nullopt);
}

// A review on a host without the server never installs it.
TEST_F(ReviewTest, TheHostsReviewNeverInstallsTheServer) {
    tolvaranix::testing::NoServerHost host;
    // The services are built afresh because the fixture's own start function has been replaced by
    // the counter.
    const auto status = host_review_services(store, *host.runtime).start_model_server();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Ollama non installé");
    EXPECT_FALSE(host.install_attempted());
}

}  // namespace
}  // namespace tolvaranix::agent::testing
