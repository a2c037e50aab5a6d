/*
 * Checks how mentions in a message become a scope, and how the base names in that scope become
 * ids. parse_mention_scope turns to the payload only when the text gives no known mention, and
 * strip_mentions cleans the same kind of text. match_mentioned_bases works on a list in memory,
 * resolve_mentioned_bases on the bases of a store; in both, the request's own ids stand when no
 * base is named.
 */
#include "context/mentions/mentions.hpp"

#include <gtest/gtest.h>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "context/store/kb_fixture.hpp"

namespace tolvaranix::mentions {

// Failure messages show the scope as its JSON record.
void PrintTo(const MentionScope& s, std::ostream* os) { *os << tolvaranix::json::write_record(s); }

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

MentionScope scope(Names bases, Names files = {}, Names folders = {}) {
    return {std::move(bases), std::move(files), std::move(folders)};
}

// folderHints is left out, so cases that fall back on this payload also check that a missing list
// reads as empty.
const json payload_scope = {{"mentionScope", {{"baseNames", {"Depuis payload"}}, {"fileHints", json::array()}}}};

TEST(ParseMentionScope, MentionTable) {
    struct Case {
        const char* what;
        std::string text;
        json payload;
        MentionScope scope;
    };
    // A value runs to the next white space or the next mention: the comma of "@base:Contrats,"
    // stays in it, while "notes.md@dossier:docs" is split. U+3000 ends a value; U+180E, not white
    // space in current Unicode, does not. In the last payload the number, the empty string and the
    // no-break space are dropped and " devis " is trimmed, leaving one hint.
    const std::vector<Case> cases = {
        {"a base in a sentence", "Résume @base:Contrats le dernier avenant", json::object(), scope({"Contrats"})},
        {"keyword case does not matter", "@BASE:Contrats et @Base:Autre", json::object(),
         scope({"Contrats", "Autre"})},
        {"a blank after the colon is no mention: the payload is read", "@base: Contrats", payload_scope,
         scope({"Depuis payload"})},
        {"glued mentions", "@fichier:notes.md@dossier:docs", json::object(), scope({}, {"notes.md"}, {"docs"})},
        {"glued to the word before", "voir@dossier:factures", json::object(), scope({}, {}, {"factures"})},
        {"trailing punctuation belongs to the value", "Lis @base:Contrats, puis @fichier:devis.pdf.",
         json::object(), scope({"Contrats,"}, {"devis.pdf."})},
        {"values end at Unicode white space only", "@base:A\u3000suite @dossier:x\u180Ey", json::object(),
         scope({"A"}, {}, {"x\u180Ey"})},
        {"repeats are kept in order", "@base:A @fichier:f @base:A", json::object(), scope({"A", "A"}, {"f"})},
        {"a mention in the text wins over the whole payload", "@fichier:a.md", payload_scope,
         scope({}, {"a.md"})},
        {"a folded keyword that does not lower-case to a known one names nothing", "@baſe:Contrats",
         payload_scope, scope({"Depuis payload"})},
        {"no mention and no payload scope", "Bonjour", json::object(), scope({})},
        {"payload that is not an object", "Bonjour", json(nullptr), scope({})},
        {"payload scope that is not an object", "Bonjour", json{{"mentionScope", json::array({"a"})}}, scope({})},
        {"payload read as far as it is well formed", "Bonjour",
         json{{"mentionScope", {{"baseNames", "pas une liste"}, {"fileHints", {1, "", " devis ", "\u00a0"}},
                                {"folderHints", {"docs", nullptr}}}}},
         scope({}, {"devis"}, {"docs"})},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mention_scope(c.payload, c.text), c.scope) << c.what;
}

TEST(StripMentions, RemovesMentionsAndCollapsesWhiteSpace) {
    // "@baſe:Contrats" is removed here although parse_mention_scope takes nothing from it: the
    // long s matches s under case folding, but lower-casing leaves it as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Résume @base:Contrats le dernier avenant", "Résume le dernier avenant"},
        {"@base: Contrats", "@base: Contrats"},
        {"voir@fichier:notes.md@dossier:docs\tet\u00a0fin ", "voir et fin"},
        {"@baſe:Contrats reste", "reste"},
        {"  \u3000 ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_mentions(in), out) << in;
}

TEST(MentionScopeRecord, WritesTheThreeLists) {
    // Empty lists are written rather than left out, and the key order is part of the expected
    // text.
    EXPECT_EQ(tolvaranix::json::write_record(scope({"A"}, {}, {"d"})), R"({"baseNames":["A"],"fileHints":[],"folderHints":["d"]})");
}

records::KnowledgeBase kb(std::string id, std::string name) {
    records::KnowledgeBase b;
    b.id = std::move(id);
    b.name = std::move(name);
    return b;
}

TEST(MatchMentionedBases, ByNameNewestFirstEachIdOnce) {
    // Newest first, as the store lists them.
    const std::vector<records::KnowledgeBase> bases = {kb("new", "contrats"), kb("old", "Contrats"),
                                                       kb("e", "été"), kb("x", "Autre")};
    const Names ids = {"carried"};
    struct Case {
        const char* what;
        Names names;
        Names result;
    };
    // The first matching base wins, so the order of `bases` decides: "CONTRATS" fits both "new"
    // and "old" and gives "new". An unknown name gives an empty list, not the request's ids.
    const std::vector<Case> cases = {
        {"no base named: the request's ids", {}, {"carried"}},
        {"ASCII case ignored, newest of the same name only", {"CONTRATS"}, {"new"}},
        {"two spellings of one base give one id", {"Contrats", "contrats"}, {"new"}},
        {"order of the names, not of the bases", {"autre", "Contrats"}, {"x", "new"}},
        {"no match drops the request's ids", {"Inconnue"}, {}},
        {"letters outside ASCII must match exactly", {"Été"}, {}},
        {"exact non-ASCII name", {"été"}, {"e"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_mentioned_bases(bases, scope(c.names), ids), c.result) << c.what;
}

class ResolveMentionedBases : public store::testing::KbTest {};

TEST_F(ResolveMentionedBases, ReadsTheStoredBasesNewestFirst) {
    const std::string older = make_base("Contrats");
    const std::string newer = make_base("contrats");
    // Dates are set by hand because two bases made in a row could share a timestamp, leaving their
    // order open.
    exec("UPDATE knowledge_bases SET created_at = '2024-01-01T00:00:00+00:00' WHERE id = '" + older + "'");
    exec("UPDATE knowledge_bases SET created_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + newer + "'");
    const Names ids = {"carried"};

    auto r = resolve_mentioned_bases(store, parse_mention_scope(json::object(), "@base:CONTRATS"), ids);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Names{newer});

    // A store that cannot unseal the database.
    auto locked_keys = std::make_shared<store::testing::CountingKeyProvider>();
    // Set before the store below is used, so its reads fail for want of a key. That error must
    // come out whole instead of being hidden by a return of `ids`.
    locked_keys->failing = true;
    store::ContextStore locked{data_dir, locked_keys};
    auto failed = resolve_mentioned_bases(locked, scope({"Contrats"}), ids);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "CryptUnprotectData: clé indisponible (test)");
    // Without a base name the store is not asked.
    auto untouched = resolve_mentioned_bases(locked, scope({}, {"f"}), ids);
    // Success on the same failing store shows that it was not read: a file hint alone names no
    // base.
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_EQ(*untouched, ids);
}

}  // namespace
}  // namespace tolvaranix::mentions
