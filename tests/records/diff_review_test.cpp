#include "records/diff_review.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/writer.hpp"

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;

TEST(PrReviewInput, ReadsOptionalFieldsFromAValue) {
    auto empty = read_pr_review_input(Json::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->diff || empty->repo_path || empty->link_id || empty->diff_mode ||
                 empty->pr_number || empty->model);

    auto full = read_pr_review_input(Json{{"diff", "+a"},
                                          {"repoPath", "/src/app"},
                                          {"linkId", "l1"},
                                          {"diffMode", "range:main..HEAD"},
                                          {"prNumber", 4294967295u},
                                          {"model", nullptr},
                                          {"verbose", true}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->diff, "+a");
    EXPECT_EQ(full->repo_path, "/src/app");
    EXPECT_EQ(full->link_id, "l1");
    EXPECT_EQ(full->diff_mode, "range:main..HEAD");
    EXPECT_EQ(full->pr_number, 4294967295u);
    EXPECT_FALSE(full->model);

    auto array = read_pr_review_input(Json::array({nullptr, "/r", nullptr, nullptr, 12, "qwen"}));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->pr_number, 12u);
    EXPECT_EQ(array->model, "qwen");
}

TEST(PrReviewInput, RejectsValuesOfTheWrongKind) {
    struct Case {
        Json value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json{{"prNumber", -1}}, "invalid value: integer `-1`, expected u32"},
        {Json{{"prNumber", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
        {Json{{"prNumber", 12.5}}, "invalid type: floating point `12.5`, expected u32"},
        {Json{{"prNumber", "12"}}, "invalid type: string \"12\", expected u32"},
        {Json{{"model", 3}}, "invalid type: integer `3`, expected a string"},
        {Json::array({nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid length 5, expected struct PrReviewInput with 6 elements"},
        {Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid length 7, expected fewer elements in array"},
        {Json("diff"), "invalid type: string \"diff\", expected struct PrReviewInput"},
    };
    for (const auto& c : cases) {
        auto r = read_pr_review_input(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
    // The same record from text keeps the reader's position.
    auto text = json::read_record<PrReviewInput>(R"({"diff":"x","diff":"y"})");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "duplicate field `diff` at line 1 column 18");
}

PrReviewResult sample_result() {
    PrReviewResult r;
    r.diff_stats = {2, 10, 3, 512};
    r.files_touched = {"src/a.js", "src/b.js"};
    r.security_findings = {{"info", "todo_fixme", std::nullopt, "// TODO", "Marqueur"}};
    r.static_checklist = "- [INFO] todo_fixme (?) — Marqueur";
    r.ai_review = "## Résumé";
    r.model = "qwen2.5-coder:7b";
    return r;
}

TEST(PrReviewResult, TextKeepsDeclaredOrderAndValueSortsKeys) {
    const PrReviewResult r = sample_result();
    EXPECT_EQ(
        write_pr_review_result(r),
        R"({"repoPath":null,"diffStats":{"filesChanged":2,"linesAdded":10,"linesRemoved":3,"bytes":512},)"
        R"("filesTouched":["src/a.js","src/b.js"],"securityFindings":[{"severity":"info",)"
        R"("category":"todo_fixme","file":null,"lineHint":"// TODO","message":"Marqueur"}],)"
        R"("staticChecklist":"- [INFO] todo_fixme (?) — Marqueur","aiReview":"## Résumé",)"
        R"("model":"qwen2.5-coder:7b"})");
    EXPECT_EQ(
        json::write_value(write_pr_review_result_value(r)),
        R"({"aiReview":"## Résumé","diffStats":{"bytes":512,"filesChanged":2,"linesAdded":10,)"
        R"("linesRemoved":3},"filesTouched":["src/a.js","src/b.js"],"model":"qwen2.5-coder:7b",)"
        R"("repoPath":null,"securityFindings":[{"category":"todo_fixme","file":null,)"
        R"("lineHint":"// TODO","message":"Marqueur","severity":"info"}],)"
        R"("staticChecklist":"- [INFO] todo_fixme (?) — Marqueur"})");

    PrReviewResult bare;
    bare.repo_path = "/r";
    EXPECT_EQ(
        write_pr_review_result(bare),
        R"({"repoPath":"/r","diffStats":{"filesChanged":0,"linesAdded":0,"linesRemoved":0,"bytes":0},)"
        R"("filesTouched":[],"securityFindings":[],"staticChecklist":"","aiReview":"","model":""})");
}

TEST(DedupSecurityFindings, KeysOnSeverityCategoryFileAndLine) {
    const SecurityFinding base{"critical", "secret", "a.js", "x", "m1"};
    auto with = [&](auto change) {
        SecurityFinding f = base;
        change(f);
        return f;
    };
    std::unordered_set<std::string> seen;
    const auto kept = dedup_security_findings(
        {
            base, with([](SecurityFinding& f) {
                f.message = "other message";
            }),                                                 // dropped: message is not keyed
            with([](SecurityFinding& f) { f.file = "b.js"; }),  // kept: other file
            with([](SecurityFinding& f) { f.file = std::nullopt; }),  // kept
            with([](SecurityFinding& f) { f.file = ""; }),  // dropped: null and "" key alike
            with([](SecurityFinding& f) { f.severity = "warning"; }),      // kept
            with([](SecurityFinding& f) { f.line_hint = std::nullopt; }),  // kept
        },
        "+x", seen);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], base);
    EXPECT_EQ(kept[1].file, "b.js");
    EXPECT_FALSE(kept[2].file);
    EXPECT_EQ(kept[3].severity, "warning");
    EXPECT_FALSE(kept[4].line_hint);
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen.contains("critical|secret|a.js|x"));

    // The set carries over within one run; a fresh set starts a fresh run.
    EXPECT_TRUE(dedup_security_findings({base}, "x", seen).empty());
    std::unordered_set<std::string> other_run;
    EXPECT_EQ(dedup_security_findings({base}, "x", other_run).size(), 1u);
}

// Masking is for display: two different secrets whose quotes mask alike are
// two findings, the same line twice is one.
TEST(DedupSecurityFindings, TwoSecretsThatMaskAlikeAreTwoFindings) {
    auto rules = compile_checklist_rules();
    const std::string lines[] = {
        R"(+api_key = "sk-live-1111111111")",
        R"(+api_key = "sk-live-2222222222")",
        R"(+api_key = "sk-live-1111111111")",
    };
    std::unordered_set<std::string> seen;
    std::vector<SecurityFinding> kept;
    for (const auto& line : lines) {
        for (auto& f : dedup_security_findings(check_added_line(rules, "cfg.py", line), line, seen)) {
            kept.push_back(std::move(f));
        }
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].line_hint, kept[1].line_hint) << "masked alike";
    EXPECT_EQ(kept[0].line_hint, R"(api_key = "sk-l****")");
    for (const auto& key : seen) EXPECT_EQ(key.find("****"), std::string::npos) << key;
}

TEST(ChecklistRules, AllTenCompileInTableOrderAndBadOnesAreLeftOut) {
    auto rules = compile_checklist_rules();
    std::vector<std::string> ids;
    for (const auto& r : rules) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"secret", "aws_key", "private_key", "env_commit",
                                             "eval_exec", "sql_concat", "unsafe_deser",
                                             "path_traversal", "todo_fixme", "console_log"}));
    EXPECT_EQ(rules[0].severity, "critical");
    EXPECT_EQ(rules[4].severity, "warning");
    EXPECT_EQ(rules[9].severity, "info");

    const std::vector<StaticChecklistRule> mixed = {
        {"info", "broken", "(unclosed"}, {"warning", "ok", "x+"}, {"info", "bad_class", "[z-a]"}};
    auto compiled = compile_checklist_rules(mixed);
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_EQ(compiled[0].id, "ok");
    EXPECT_EQ(compiled[0].severity, "warning");
}

std::vector<std::string> categories_of(std::vector<CompiledChecklistRule>& rules,
                                       const std::string& line) {
    std::vector<std::string> out;
    for (const auto& f : check_added_line(rules, "f", line)) out.push_back(f.category);
    return out;
}

TEST(ChecklistRules, EveryRuleFiresOnItsCaseAndNotOnItsNearMiss) {
    struct Case {
        std::string rule;
        std::string fires;
        std::string near_miss;
    };
    const std::vector<Case> cases = {
        {"secret", R"(+const API_KEY = "abcdefgh12345";)", R"(+const API_KEY = "abcdefg";)"},
        {"secret", R"(+  password: 'correct horse battery')",
         R"(+  password: getenv("DB_PASSWORD"))"},
        {"aws_key", "+aws_id = AKIAIOSFODNN7EXAMPLE", "+aws_id = AKIAIOSFODNN7EXAMP"},
        {"aws_key", "+AKIA0123456789ABCDEFXYZ", "+akiaiosfodnn7example"},
        {"private_key", "+-----BEGIN RSA PRIVATE KEY-----", "+-----BEGIN PUBLIC KEY-----"},
        {"private_key", "+-----BEGIN PRIVATE KEY-----", "+-----BEGIN PRIVATE KEY----"},
        {"private_key", "+-----BEGIN EC PRIVATE KEY-----", "+-----BEGIN DSA PRIVATE KEY-----"},
        {"private_key", "+-----BEGIN OPENSSH PRIVATE KEY-----",
         "+-----begin openssh private key-----"},
        {"env_commit", "+.env", "+.envrc"},
        {"env_commit", "+  .env.local", "+config/.env"},
        {"eval_exec", "+  eval(userInput);", "+  evaluate(userInput);"},
        {"eval_exec", "+os.EXEC (cmd)", "+medieval(x)"},
        {"sql_concat", R"(+db.query("SELECT * FROM users WHERE id = " + req.params.id))",
         R"(+db.query("SELECT * FROM users WHERE id = ?", [req.params.id]))"},
        {"sql_concat", "+sql = 'delete from t where id=' || concat(query.id)",
         "+sql = 'DELETE FROM t' + id"},
        {"unsafe_deser", "+obj = pickle.loads(blob)", "+blob = pickle.dumps(obj)"},
        {"unsafe_deser", "+cfg = YAML.load(f)", "+cfg = yaml.safe_load(f)"},
        {"path_traversal", R"(+open("../../etc/passwd"))", R"(+open("./etc/passwd"))"},
        {"path_traversal", "+p = path.join(root, req.query.file)", "+p = path.join(root, name)"},
        {"path_traversal", R"(+p = "..\windows")", R"(+p = ".\windows")"},
        {"todo_fixme", "+// TODO: handle errors", "+todos.push(item)"},
        {"todo_fixme", "+# fixme later", "+# XXXL size"},
        {"console_log", "+  console.log(value)", "+  console.error(value)"},
        {"console_log", "+    print(value)", "+    println!(\"{}\", value)"},
        {"console_log", "+    dbg!(value)", "+    debug(value)"},
    };
    auto rules = compile_checklist_rules();
    for (const auto& c : cases) {
        const auto fired = categories_of(rules, c.fires);
        EXPECT_NE(std::find(fired.begin(), fired.end(), c.rule), fired.end())
            << c.rule << " should fire: " << c.fires;
        const auto missed = categories_of(rules, c.near_miss);
        EXPECT_EQ(std::find(missed.begin(), missed.end(), c.rule), missed.end())
            << c.rule << " should not fire: " << c.near_miss;
    }
}

TEST(ChecklistRules, EnvFileFiresWithOrWithoutTheDiffPlus) {
    auto rules = compile_checklist_rules();
    auto& env = rules.at(3);
    ASSERT_EQ(env.id, "env_commit");
    EXPECT_TRUE(env.pattern.matches("+.env"));
    EXPECT_TRUE(env.pattern.matches(".env"));
    EXPECT_TRUE(env.pattern.matches(".env.production"));
    EXPECT_FALSE(env.pattern.matches(".environment"));
}

TEST(CheckAddedLine, GivesOneFindingPerRuleInRuleOrder) {
    auto rules = compile_checklist_rules();
    const auto findings =
        check_added_line(rules, "src/x.js", "+eval(x); // TODO drop console.log(x)");
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(
        findings[0],
        (SecurityFinding{"warning", "eval_exec", "src/x.js", "eval(x); // TODO drop console.log(x)",
                         "Appel eval/exec — risque d'exécution de code arbitraire."}));
    EXPECT_EQ(findings[1].category, "todo_fixme");
    EXPECT_EQ(findings[1].message, "Marqueur TODO/FIXME laissé dans le code ajouté.");
    EXPECT_EQ(findings[2].category, "console_log");
    EXPECT_EQ(findings[2].message, "Log de debug laissé dans le code ajouté.");

    EXPECT_TRUE(check_added_line(rules, std::nullopt, "+const x = 1;").empty());
    const auto no_file = check_added_line(rules, std::nullopt, "+.env");
    ASSERT_EQ(no_file.size(), 1u);
    EXPECT_FALSE(no_file[0].file);
    EXPECT_EQ(no_file[0].line_hint, ".env");
    EXPECT_EQ(no_file[0].message, "Fichier .env ajouté — risque d'exposition de secrets.");
}

TEST(CheckAddedLine, QuotesNeverCarryADetectedSecretInTheClear) {
    auto rules = compile_checklist_rules();
    struct Case {
        std::string line;
        std::vector<std::string> categories;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {R"(+const apiKey = "sk-live-1234567890abcdef";)",
         {"secret"},
         R"(const apiKey = "sk-l****";)"},
        // Every finding of the line quotes it masked, not only the secret's own.
        {R"(+console.log("AKIAIOSFODNN7EXAMPLE"))",
         {"aws_key", "console_log"},
         R"(console.log("AKIA****"))"},
        {R"(+print(token='aaaaaaaa', password="bbbbbbbbbb")  # TODO)",
         {"secret", "todo_fixme", "console_log"},
         R"(print(token='aaaa****', password="bbbb****")  # TODO)"},
        {R"(+secret = "mötley-crüe-2024")", {"secret"}, R"(secret = "mötl****")"},
        // The key inside a quoted secret is masked once, as one span.
        {R"(+aws_secret = "AKIAIOSFODNN7EXAMPLE")",
         {"secret", "aws_key"},
         R"(aws_secret = "AKIA****")"},
    };
    for (const auto& c : cases) {
        const auto findings = check_added_line(rules, "cfg.py", c.line);
        std::vector<std::string> categories;
        for (const auto& f : findings) {
            categories.push_back(f.category);
            EXPECT_EQ(f.line_hint, c.hint) << c.line;
        }
        EXPECT_EQ(categories, c.categories) << c.line;
    }
}

TEST(CheckAddedLine, LongLinesAreCutOnACharacterBoundary) {
    auto rules = compile_checklist_rules();
    const std::string ascii = "// TODO " + std::string(192, 'a');
    auto f = check_added_line(rules, "a", "+" + ascii);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].line_hint, ascii.substr(0, 120) + "…");

    // "é" would straddle byte 120: the cut keeps 119 bytes.
    const std::string wide = "// TODO " + std::string(111, 'b') + "é" + std::string(50, 'c');
    f = check_added_line(rules, "a", "+" + wide);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].line_hint, wide.substr(0, 119) + "…");

    const std::string exact = "// TODO " + std::string(112, 'd');
    f = check_added_line(rules, "a", "+" + exact);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].line_hint, exact);
}

TEST(CheckAddedLine, BadBytesAndPathologicalLinesDoNotStopTheRun) {
    auto rules = compile_checklist_rules();
    const auto bad_utf8 = check_added_line(rules, "a", "+\xff\xfe eval(x) \xc3");
    ASSERT_EQ(bad_utf8.size(), 1u);
    EXPECT_EQ(bad_utf8[0].category, "eval_exec");
    EXPECT_EQ(bad_utf8[0].line_hint, "\xff\xfe eval(x) \xc3");

    // A 100 KB line made for sql_concat to backtrack on (seconds of work
    // unbounded): the match limit ends it after a few milliseconds, and the
    // line is reported for the rule it stopped.
    std::string evil = "+SELECT . ";
    while (evil.size() < 100'000) evil += "+ concat req ";
    const auto stopped = check_added_line(rules, "a", evil);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].category, "sql_concat");

    // Padding a real finding until the match gives up does not hide it.
    std::string padded = R"(+db.query("SELECT * FROM t WHERE id=" + req.params.id)";
    for (int i = 0; i < 706; ++i) padded += " +";
    bool seen_sql = false;
    for (const auto& f : check_added_line(rules, "a", padded)) seen_sql |= f.category == "sql_concat";
    EXPECT_TRUE(seen_sql);

    // A long line that does match is still found.
    const std::string long_sql = "+\"SELECT " + std::string(100'000, 'y') + "\" + req.body.id";
    const auto found = check_added_line(rules, "a", long_sql);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].category, "sql_concat");
}

}  // namespace
}  // namespace tolvaranix::records
