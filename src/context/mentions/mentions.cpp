/*
 * Finds "@base:", "@fichier:" and "@dossier:" mentions in a message, sorts their values into a
 * MentionScope and turns the base names into base ids. Mentions in the text take precedence; the
 * payload's "mentionScope" object is read only when the text yields none. Parsing and stripping
 * share one compiled pattern, so what is removed from the text is what was recognised in it.
 */
#include "context/mentions/mentions.hpp"

#include <algorithm>
#include <optional>

#include "base/nlohmann_json.hpp"

#include "base/unicode.hpp"
#include "context/store/knowledge_bases.hpp"

namespace tolvaranix::mentions {

namespace {

// A value ends at white space or the next "@": "@base:Foo@fichier:a.txt" is two mentions, and
// "@base:Mes notes" names only "Mes".
constexpr std::string_view mention_pattern = R"((?i)@(base|fichier|dossier):([^\s@]+))";

void push_trimmed(std::vector<std::string>& list, std::string_view value) {
    const std::string_view trimmed = base::trim_ws(value);
    if (!trimmed.empty()) list.emplace_back(trimmed);
}

// Expects `kind` in lower case; the pointer aims into `scope` and is valid only as long as it is.
std::vector<std::string>* list_of(MentionScope& scope, std::string_view kind) {
    if (kind == "base") return &scope.base_names;
    if (kind == "fichier") return &scope.file_hints;
    if (kind == "dossier") return &scope.folder_hints;
    return nullptr;
}

// Payload data of the wrong shape is skipped, not reported: a missing key or a non-array leaves
// its list empty, and non-string elements are passed over.
MentionScope scope_from_payload(const nlohmann::json& payload) {
    MentionScope scope;
    if (!payload.is_object()) return scope;
    const auto it = payload.find("mentionScope");
    if (it == payload.end() || !it->is_object()) return scope;
    const std::pair<const char*, std::vector<std::string>*> keys[] = {
        {"baseNames", &scope.base_names}, {"fileHints", &scope.file_hints}, {"folderHints", &scope.folder_hints}};
    for (const auto& [key, list] : keys) {
        const auto values = it->find(key);
        if (values == it->end() || !values->is_array()) continue;
        for (const auto& v : *values) {
            if (v.is_string()) push_trimmed(*list, v.get_ref<const std::string&>());
        }
    }
    return scope;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so "Notes" matches "notes" but "École" does not match "école". The
// size check must come first, since std::equal reads as many bytes of `mentioned` as `stored` has.
bool same_name(std::string_view stored, std::string_view mentioned) {
    return stored.size() == mentioned.size() &&
           std::equal(stored.begin(), stored.end(), mentioned.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace

// Compiled once, on the first call; null when the pattern does not compile, which callers take as
// a text without mentions.
const records::Regex* mention_regex() {
    static const std::optional<records::Regex> regex =
        records::Regex::compile(records::spell_out_unicode_classes(mention_pattern));
    return regex ? &*regex : nullptr;
}

MentionScope parse_mention_scope(const nlohmann::json& payload, std::string_view text) {
    MentionScope scope;
    const records::Regex* regex = mention_regex();
    if (regex) regex->for_each_match(text, [&](std::span<const records::MatchSpan> groups) {
        if (groups.size() < 3) return;
        // The pattern ignores case but list_of() does not: "@Base:x" has to become "base" here.
        const std::string kind = base::to_lower_full(text.substr(groups[1].first, groups[1].second - groups[1].first));
        if (auto* list = list_of(scope, kind)) {
            push_trimmed(*list, text.substr(groups[2].first, groups[2].second - groups[2].first));
        }
    });
    if (!scope.empty()) return scope;
    return scope_from_payload(payload);
}

// Without base names the caller's `ids` come back unchanged. With them `ids` is ignored, so names
// that match nothing give an empty list, not a fallback. Ids follow the order of the mentions,
// without duplicates; of several bases sharing a name the first in `bases` wins.
std::vector<std::string> match_mentioned_bases(std::span<const records::KnowledgeBase> bases,
                                               const MentionScope& scope, std::span<const std::string> ids) {
    if (scope.base_names.empty()) return {ids.begin(), ids.end()};
    std::vector<std::string> out;
    for (const std::string& name : scope.base_names) {
        const auto base = std::find_if(bases.begin(), bases.end(),
                                       [&](const records::KnowledgeBase& kb) { return same_name(kb.name, name); });
        if (base == bases.end()) continue;
        if (std::find(out.begin(), out.end(), base->id) == out.end()) out.push_back(base->id);
    }
    return out;
}

Result<std::vector<std::string>> resolve_mentioned_bases(store::ContextStore& store, const MentionScope& scope,
                                                         std::span<const std::string> ids) {
    // Repeats the test of match_mentioned_bases() so that a scope without base names neither loads
    // the store nor fails with it.
    if (scope.base_names.empty()) return std::vector<std::string>(ids.begin(), ids.end());
    auto bases = store::load_knowledge_bases(store);
    if (!bases) return fail(bases.error());
    return match_mentioned_bases(*bases, scope, ids);
}

std::string strip_mentions(std::string_view text) {
    const records::Regex* regex = mention_regex();
    const std::string removed = regex ? regex->remove_all(text) : std::string(text);
    std::string out;
    // Rejoining the pieces closes the gap a mention leaves: "see @base:Foo now" becomes "see now".
    // Line breaks turn into single spaces too, even in a text without mentions.
    for (std::string_view piece : base::split_ws(removed)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

}  // namespace tolvaranix::mentions
