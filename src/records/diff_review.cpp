/*
 * Turns the added lines of a diff into security findings, and moves the review's request and
 * answer between records and JSON. A caller compiles the rule table once, passes each added line
 * to check_added_line with that list, then passes the findings and the same line to
 * dedup_security_findings. The rule id ties the parts together: it picks the message, becomes the
 * finding's category and decides in secret_spans which matches are masked. The only state carried
 * from line to line is the `seen` set, which the caller owns.
 */
#include "records/diff_review.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tolvaranix::records {

// ---- records

Result<PrReviewInput> read_pr_review_input(const nlohmann::json& value) {
    return json::read_record<PrReviewInput>(value);
}

std::string write_pr_review_result(const PrReviewResult& result) {
    return json::write_record(result);
}

nlohmann::json write_pr_review_result_value(const PrReviewResult& result) {
    return json::to_value(result);
}

// ---- rule table

namespace {

// env_commit takes the diff's "+" as optional: a caller that strips it before
// testing still sees an added ".env" line fire. aws_key and private_key follow the public formats: the
// "AKIA" prefix of access key ids and the PEM opening markers.
constexpr std::array<StaticChecklistRule, 10> rule_table = {{
    {"critical", "secret",
     R"re((?i)(api[_-]?key|secret|password|token|private[_-]?key)\s*[=:]\s*['"][^'"]{8,}['"])re"},
    {"critical", "aws_key", R"re(AKIA[0-9A-Z]{16})re"},
    {"critical", "private_key", R"re(-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----)re"},
    {"critical", "env_commit", R"re(^\+?\s*\.env(?:\.|$))re"},
    {"warning", "eval_exec", R"re((?i)\b(eval|exec|Function\()\s*\()re"},
    {"warning", "sql_concat",
     R"re((?i)(SELECT|INSERT|UPDATE|DELETE).*(?:\+|concat)\s*.*(?:req\.|params\.|query\.))re"},
    {"warning", "unsafe_deser", R"re((?i)(pickle\.loads|yaml\.load\(|unserialize\())re"},
    {"warning", "path_traversal", R"re((?i)(\.\./|path\.join\(.*req\.|\.\.\\))re"},
    {"info", "todo_fixme", R"re((?i)(TODO|FIXME|HACK|XXX)\b)re"},
    {"info", "console_log", R"re((?i)(console\.(log|debug)|print\(|dbg!\())re"},
}};

struct RuleMessage {
    std::string_view id;
    std::string_view message;
};

// Looked up by id, not by position. A rule added to the table without an entry here still fires,
// but with an empty message.
constexpr std::array<RuleMessage, 10> rule_messages = {{
    {"secret", "Possible secret ou credential en dur dans une ligne ajoutée."},
    {"aws_key", "Clé d'accès AWS potentielle détectée."},
    {"private_key", "Bloc de clé privée détecté dans le diff."},
    {"env_commit", "Fichier .env ajouté — risque d'exposition de secrets."},
    {"eval_exec", "Appel eval/exec — risque d'exécution de code arbitraire."},
    {"sql_concat", "Concaténation SQL suspecte — risque d'injection."},
    {"unsafe_deser", "Désérialisation non sécurisée."},
    {"path_traversal", "Chemin relatif ou jointure suspecte — risque path traversal."},
    {"todo_fixme", "Marqueur TODO/FIXME laissé dans le code ajouté."},
    {"console_log", "Log de debug laissé dans le code ajouté."},
}};

// Measured in bytes after masking. The "…" comes on top, so a cut quote can reach 123 bytes in
// UTF-8.
constexpr std::size_t hint_max_bytes = 120;
// Counted in UTF-8 characters, not bytes.
constexpr std::size_t mask_kept_chars = 4;
constexpr std::string_view mask_fill = "****";

}  // namespace

// The span points into a constant table, so it stays valid for the whole run.
std::span<const StaticChecklistRule> static_checklist_rules() { return rule_table; }

std::string_view checklist_message(std::string_view rule_id) {
    for (const auto& m : rule_messages) {
        if (m.id == rule_id) return m.message;
    }
    return {};
}

// ---- compiled patterns

std::vector<CompiledChecklistRule> compile_checklist_rules(
    std::span<const StaticChecklistRule> rules) {
    std::vector<CompiledChecklistRule> out;
    out.reserve(rules.size());
    for (const auto& rule : rules) {
        auto pattern = ChecklistPattern::compile(rule.pattern);
        // The result may be shorter than the input, so its positions do not line up with the
        // table's.
        if (!pattern) continue;
        // Severity and id are copied, so the compiled list does not depend on the lifetime of the
        // rules passed in.
        out.push_back({std::string(rule.severity), std::string(rule.id), std::move(*pattern)});
    }
    return out;
}

// ---- findings

namespace {

using Span = std::pair<std::size_t, std::size_t>;

// Where the secrets of a line sit: the quoted value of a "secret" match, and
// a whole access key id.
std::vector<Span> secret_spans(std::vector<CompiledChecklistRule>& rules, std::string_view text) {
    // Each span is a half-open byte range, start included and end excluded.
    std::vector<Span> spans;
    for (auto& rule : rules) {
        if (rule.id == "secret") {
            bool stopped = false;
            auto found = rule.pattern.find_all(text, &stopped);
            // A search the limits stopped masks the rest of the line, its
            // last span, whole.
            if (stopped) {
                // Taken out before the loop below, which would otherwise look for quotes in it and
                // shrink or skip it. back() relies on a stopped search having left at least one
                // span.
                spans.push_back(found.back());
                found.pop_back();
            }
            for (auto [s, e] : found) {
                // The match ends with the closing quote; the value starts after the quote before
                // it.
                if (e - s < 2) continue;
                // The value itself cannot contain a quote, so the last one before the closing
                // quote is the opening one. For token="abcdefgh" the match is 0 to 16, the opening
                // quote is at 6 and the span becomes 7 to 15.
                const std::size_t open = text.substr(s, e - 1 - s).find_last_of("'\"");
                if (open == std::string_view::npos) continue;
                spans.emplace_back(s + open + 1, e - 1);
            }
        } else if (rule.id == "aws_key") {
            for (auto span : rule.pattern.find_all(text)) spans.push_back(span);
        }
    }
    // Spans arrive grouped by rule, and an access key inside a quoted value is found by both
    // rules. mask_spans needs them ascending and disjoint, or its s - at would wrap around.
    // Overlapping and touching spans join: 3 to 9 and 9 to 14 become 3 to 14.
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (auto span : spans) {
        if (!merged.empty() && span.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

// Copies the text between spans unchanged and shortens each span to its first characters plus a
// fill of fixed length, which does not show how long the secret was: token="abcdefgh" becomes
// token="abcd****".
std::string mask_spans(std::string_view text, const std::vector<Span>& spans) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (auto [s, e] : spans) {
        out.append(text.substr(at, s - at));
        std::size_t kept = s;
        for (std::size_t n = 0; n < mask_kept_chars && kept < e; ++n) {
            // At least one byte per step, so the loop advances even if the decoder reports a
            // length of 0.
            kept += std::max<std::size_t>(1, base::decode_utf8_at(text, kept).length);
        }
        // A character decoded at the end of the span may reach past it; without this limit e would
        // fall behind the text already copied.
        kept = std::min(kept, e);
        out.append(text.substr(s, kept - s));
        if (kept < e) out.append(mask_fill);
        at = e;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

std::string checklist_line_hint(std::vector<CompiledChecklistRule>& rules, std::string_view text) {
    // Masking comes before the cut. Cutting first could remove a closing quote, the "secret" rule
    // would no longer match, and the start of the value would stay readable.
    std::string hint = mask_spans(text, secret_spans(rules, text));
    if (hint.size() <= hint_max_bytes) return hint;
    std::string cut(base::cut_at_char_boundary(hint, hint_max_bytes));
    cut.append("…");
    return cut;
}

std::vector<SecurityFinding> check_added_line(std::vector<CompiledChecklistRule>& rules,
                                              const std::optional<std::string>& file,
                                              std::string_view line) {
    std::vector<SecurityFinding> out;
    // Built at the first rule that fires and reused for the others, so a line without findings
    // costs no masking.
    std::optional<std::string> hint;
    for (auto& rule : rules) {
        // A line padded until the match gives up must not slip through: fail closed.
        bool stopped = false;
        if (!rule.pattern.matches(line, &stopped) && !stopped) continue;
        // The rules test the line with its "+", while the quote is made without it.
        if (!hint) hint = checklist_line_hint(rules, line.starts_with('+') ? line.substr(1) : line);
        out.push_back(
            {rule.severity, rule.id, file, hint, std::string(checklist_message(rule.id))});
    }
    return out;
}

std::vector<SecurityFinding> dedup_security_findings(std::vector<SecurityFinding> findings,
                                                     std::string_view line,
                                                     std::unordered_set<std::string>& seen) {
    // The line itself, not its masked quote: two secrets that mask alike are
    // two findings.
    if (line.starts_with('+')) line.remove_prefix(1);
    std::vector<SecurityFinding> kept;
    kept.reserve(findings.size());
    for (auto& f : findings) {
        // With `+print(x)` added twice in a.py, both give "info|console_log|a.py|print(x)" and
        // only the first is kept; the same line in b.py has its own key. The keys hold the line
        // unmasked, and so does `seen`.
        std::string key = fmt::format("{}|{}|{}|{}", f.severity, f.category, f.file.value_or(""),
                                      f.line_hint ? line : std::string_view());
        if (seen.insert(std::move(key)).second) kept.push_back(std::move(f));
    }
    return kept;
}

}  // namespace tolvaranix::records
