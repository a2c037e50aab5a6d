// Records of a diff review and the pieces of its static checklist that work
// on records.
//
// PrReviewInput is the request (every field optional); PrReviewResult the
// answer, written as text in declared key order for the window and as a JSON
// value (keys sorted) for the relay. The checklist is ten PCRE2 rules tested
// against every added line of a diff; a finding quotes its line, so secrets
// the rules detect are masked in the quote (first four characters kept).
//
// Patterns are compiled by records::Regex (UTF + UCP, JIT, match limits): a
// pathological line stops the match instead of hanging the review. Such a
// line fails closed: it counts as matching, and a secret search it stops
// masks the rest of the quote.
//
// Records and free functions are pure and safe from any thread; a compiled
// rule list may be shared by threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "records/regex.hpp"

namespace tolvaranix::records {

struct PrReviewInput {
    std::optional<std::string> diff;
    std::optional<std::string> repo_path;
    std::optional<std::string> link_id;
    std::optional<std::string> diff_mode;
    std::optional<std::uint32_t> pr_number;
    std::optional<std::string> model;
};

struct DiffStats {
    std::uint32_t files_changed = 0;
    std::uint32_t lines_added = 0;
    std::uint32_t lines_removed = 0;
    std::uint32_t bytes = 0;
};

struct SecurityFinding {
    std::string severity;  // "critical", "warning" or "info"
    std::string category;  // the rule id
    std::optional<std::string> file;
    std::optional<std::string> line_hint;
    std::string message;

    bool operator==(const SecurityFinding&) const = default;
};

struct PrReviewResult {
    std::optional<std::string> repo_path;
    DiffStats diff_stats;
    std::vector<std::string> files_touched;
    std::vector<SecurityFinding> security_findings;
    std::string static_checklist;
    std::string ai_review;
    std::string model;
};

inline auto json_record(json::Tag<PrReviewInput>) {
    return json::record<PrReviewInput>("PrReviewInput", json::field("diff", &PrReviewInput::diff),
                                       json::field("repoPath", &PrReviewInput::repo_path),
                                       json::field("linkId", &PrReviewInput::link_id),
                                       json::field("diffMode", &PrReviewInput::diff_mode),
                                       json::field("prNumber", &PrReviewInput::pr_number),
                                       json::field("model", &PrReviewInput::model));
}

inline auto json_record(json::Tag<DiffStats>) {
    return json::record<DiffStats>("DiffStats",
                                   json::field("filesChanged", &DiffStats::files_changed),
                                   json::field("linesAdded", &DiffStats::lines_added),
                                   json::field("linesRemoved", &DiffStats::lines_removed),
                                   json::field("bytes", &DiffStats::bytes));
}

inline auto json_record(json::Tag<SecurityFinding>) {
    return json::record<SecurityFinding>("SecurityFinding",
                                         json::field("severity", &SecurityFinding::severity),
                                         json::field("category", &SecurityFinding::category),
                                         json::field("file", &SecurityFinding::file),
                                         json::field("lineHint", &SecurityFinding::line_hint),
                                         json::field("message", &SecurityFinding::message));
}

inline auto json_record(json::Tag<PrReviewResult>) {
    return json::record<PrReviewResult>(
        "PrReviewResult", json::field("repoPath", &PrReviewResult::repo_path),
        json::field("diffStats", &PrReviewResult::diff_stats),
        json::field("filesTouched", &PrReviewResult::files_touched),
        json::field("securityFindings", &PrReviewResult::security_findings),
        json::field("staticChecklist", &PrReviewResult::static_checklist),
        json::field("aiReview", &PrReviewResult::ai_review),
        json::field("model", &PrReviewResult::model));
}

Result<PrReviewInput> read_pr_review_input(const nlohmann::json& value);

std::string write_pr_review_result(const PrReviewResult& result);
nlohmann::json write_pr_review_result_value(const PrReviewResult& result);

// ---- static checklist

struct StaticChecklistRule {
    std::string_view severity;
    std::string_view id;
    std::string_view pattern;
};

// The ten rules, in the order they are tested.
std::span<const StaticChecklistRule> static_checklist_rules();
// The French explanation of a rule's findings ("" for an unknown id).
std::string_view checklist_message(std::string_view rule_id);

// A pattern of the checklist: the program's shared PCRE2 wrapper.
using ChecklistPattern = Regex;

struct CompiledChecklistRule {
    std::string severity;
    std::string id;
    ChecklistPattern pattern;
};

// The rules whose pattern compiles, in table order; the others are left out
// without a report.
std::vector<CompiledChecklistRule> compile_checklist_rules(
    std::span<const StaticChecklistRule> rules = static_checklist_rules());

// The quote of an added line: the text after its "+" with the secrets that
// the "secret" and "aws_key" rules find masked, then cut to 120 bytes on a
// character boundary with "…" after a cut.
std::string checklist_line_hint(std::vector<CompiledChecklistRule>& rules, std::string_view text);

// Every rule, in order, against one added diff line given whole, its leading
// "+" included; one finding per rule that matches, in rule order.
std::vector<SecurityFinding> check_added_line(std::vector<CompiledChecklistRule>& rules,
                                              const std::optional<std::string>& file,
                                              std::string_view line);

// Keeps the findings whose "severity|category|file|line" key is not in
// `seen` yet (absent parts as ""), in order, and adds their keys. `line` is
// the added line the findings were made of (its leading "+" dropped), whole
// and unmasked: a finding without a lineHint keys on "". Call it once per
// line with that line's findings.
std::vector<SecurityFinding> dedup_security_findings(std::vector<SecurityFinding> findings,
                                                     std::string_view line,
                                                     std::unordered_set<std::string>& seen);

}  // namespace tolvaranix::records
