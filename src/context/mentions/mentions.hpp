// @-mentions in a chat question: "@base:Contrats" names a knowledge base,
// "@fichier:devis.pdf" a file, "@dossier:factures" a folder. A web client may
// send the same scope as a "mentionScope" object in the request payload.
//
// A mention is "@", a keyword matched without regard to case (Unicode case
// folding), ":" and one or more characters that are neither white space nor
// "@"; punctuation typed after the value belongs to it, and a mention may be
// glued to the word before it. A keyword that folds to a known one but does
// not lower-case to it ("@baſe:") is stripped yet names nothing.
//
// Thread-safety: the mention pattern is compiled once per process and only
// read afterwards; every call may run on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "records/context_records.hpp"
#include "records/regex.hpp"

namespace tolvaranix::mentions {

// Values as typed, trimmed, never empty; lists in order of appearance,
// repeats kept.
struct MentionScope {
    std::vector<std::string> base_names;
    std::vector<std::string> file_hints;
    std::vector<std::string> folder_hints;

    bool empty() const { return base_names.empty() && file_hints.empty() && folder_hints.empty(); }
    bool operator==(const MentionScope&) const = default;
};

inline auto json_record(json::Tag<MentionScope>) {
    return json::record<MentionScope>("MentionScope", json::field("baseNames", &MentionScope::base_names),
                                      json::field("fileHints", &MentionScope::file_hints),
                                      json::field("folderHints", &MentionScope::folder_hints));
}

// The one mention pattern; group 1 is the keyword, group 2 the value. None
// only if PCRE2 cannot compile it, and then no text holds a mention.
const records::Regex* mention_regex();

// The mentions of `text`; only when it names nothing, the payload's
// "mentionScope" object, read as far as it is well formed. Never fails.
MentionScope parse_mention_scope(const nlohmann::json& payload, std::string_view text);

// `ids` unchanged when no base is named; otherwise the id of the first base
// (in `bases` order) of each named name (same byte length, ASCII letters
// compared without regard to case, others exactly), each id once. A name that
// matches nothing adds nothing, so the request's own ids are dropped.
std::vector<std::string> match_mentioned_bases(std::span<const records::KnowledgeBase> bases,
                                               const MentionScope& scope, std::span<const std::string> ids);

// match_mentioned_bases over the stored bases, newest first; the store's
// error text when they cannot be loaded (not looked at when no base is named).
Result<std::vector<std::string>> resolve_mentioned_bases(store::ContextStore& store, const MentionScope& scope,
                                                         std::span<const std::string> ids);

// `text` without its mentions, white space collapsed to single spaces and
// trimmed at both ends.
std::string strip_mentions(std::string_view text);

}  // namespace tolvaranix::mentions
