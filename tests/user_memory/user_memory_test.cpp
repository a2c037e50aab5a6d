/*
 * Tests remembered user facts from storage to the text block built for a question. Facts enter a
 * temporary store through the public calls or, where timestamps matter, through direct SQL, and
 * are then listed, removed or turned into a block. The store-backed block also depends on a
 * settings file found through XDG_DATA_HOME, which the fixture points into its own folder. Scoring
 * is tested apart, on facts held in memory.
 */
#include "user_memory/user_memory.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::user_memory {
namespace {

using records::UserMemoryFact;
using tolvaranix::testing::TempDir;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// tmp is declared before store because the store's path comes from it; members are destroyed in
// reverse, so the folder also outlasts the store.
class UserMemoryTest : public ::testing::Test {
protected:
    TempDir tmp;
    store::ContextStore store{tmp.path() / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x17)};

    // Runs before each test body, so settings are looked up under the temporary folder and not in
    // the user's real data directory.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (tmp.path() / "home").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    // Rewrites the whole settings file. Tests call it between two block requests and expect the
    // new value at once.
    void set_enabled(bool on) {
        tolvaranix::testing::write_text(tmp.path() / "home" / "Tolvaranix" / "settings.json",
                                        on ? R"({"userMemoryEnabled":true})" : R"({"userMemoryEnabled":false})");
    }

    // Facts with distinct, increasing timestamps, so the listing order is known.
    void put(std::string content, std::string stamp) {
        auto r = store.with_context_db([&](store::Db& db) -> Status {
            auto n = db.execute("INSERT INTO user_memory VALUES (?1, ?2, ?3, ?3)", content + "-id", content, stamp);
            if (!n) return fail(n.error());
            return {};
        });
        // A fatal assertion leaves put() alone; the calling test goes on and is marked as failed.
        ASSERT_TRUE(r) << r.error();
    }
};

TEST_F(UserMemoryTest, TrimsAndCountsScalars) {
    auto f = remember_user_fact(store, "  \t J'aime le thé \u00a0");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->content, "J'aime le thé");
    EXPECT_EQ(f->created_at, f->updated_at);
    EXPECT_EQ(f->id.size(), 36u);
    // Five hundred "é" take 1000 bytes in UTF-8 and are accepted, so the limit counts characters,
    // not bytes.
    EXPECT_TRUE(remember_user_fact(store, repeat("é", 500)));
    auto too_long = remember_user_fact(store, repeat("é", 501));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Le fait ne peut pas dépasser 500 caractères");
    // The last case holds an ideographic space, U+3000: trimming must know Unicode blanks, or this
    // fact would count as non-empty.
    for (const char* blank : {"", "   ", "\u3000\n"}) {
        auto r = remember_user_fact(store, blank);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Le fait ne peut pas être vide");
    }
    // Two facts were accepted; the too-long one and the three blank ones must have stored nothing.
    EXPECT_EQ(list_memory_facts(store)->size(), 2u);
}

// The limit applies to facts currently stored: removing one of the hundred makes room for the fact
// refused before. A second removal of the same id is an error, not a silent success.
TEST_F(UserMemoryTest, HundredFactLimitAndRemoval) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(insert_memory_fact(store, "f" + std::to_string(i)));
    auto r = remember_user_fact(store, "encore un");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Limite de 100 faits atteinte");
    auto facts = list_memory_facts(store).value();
    ASSERT_EQ(facts.size(), 100u);
    ASSERT_TRUE(remove_memory_fact(store, facts[0].id));
    auto again = remove_memory_fact(store, facts[0].id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Fait introuvable");
    EXPECT_TRUE(remember_user_fact(store, "encore un"));
}

TEST_F(UserMemoryTest, ListingIsNewestFirstAndFailsOnBadRow) {
    EXPECT_EQ(json::write_record(records::UserMemoryState{false, list_memory_facts(store).value()}),
              R"({"enabled":false,"facts":[]})");
    // The older fact goes in first, so insertion order is the reverse of the expected listing and
    // cannot pass for it.
    put("vieux", "2026-01-01T00:00:00+00:00");
    put("neuf", "2026-02-01T00:00:00+00:00");
    auto facts = list_memory_facts(store).value();
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].content, "neuf");
    EXPECT_EQ(json::write_record(facts[0]),
              R"({"id":"neuf-id","content":"neuf","createdAt":"2026-02-01T00:00:00+00:00",)"
              R"("updatedAt":"2026-02-01T00:00:00+00:00"})");
    // write_record() puts "id" first, in declared order, while the dump of to_value() starts with
    // "content". Code needing the fixed order must use the former.
    EXPECT_EQ(json::to_value(facts[0]).dump().substr(0, 11), R"({"content":)");
    // The content is stored as a blob where text is expected. One such row makes the whole listing
    // fail; it is not skipped.
    ASSERT_TRUE(store.with_context_db([](store::Db& db) -> Status {
        auto n = db.execute("INSERT INTO user_memory VALUES ('x', CAST(X'00ff' AS BLOB), 'z', 'z')");
        if (!n) return fail(n.error());
        return {};
    }));
    EXPECT_FALSE(list_memory_facts(store));
}

// The same stored fact and question are used throughout, so only the settings file decides. A
// missing, disabled or unreadable file gives no block, and broken JSON raises no error.
TEST_F(UserMemoryTest, BlockNeedsTheSetting) {
    put("J'adore le python", "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(build_user_memory_block(store, "python ?"), std::nullopt);  // no settings file: off
    set_enabled(false);
    EXPECT_EQ(build_user_memory_block(store, "python ?"), std::nullopt);
    set_enabled(true);
    EXPECT_EQ(build_user_memory_block(store, "python ?"),
              "Faits mémorisés sur l'utilisateur (opt-in, pertinents pour cette question) :\n"
              "- J'adore le python\n\n"
              "Utilise ces informations uniquement si elles aident à répondre. Ne les invente pas.");
    tolvaranix::testing::write_text(tmp.path() / "home" / "Tolvaranix" / "settings.json", "{broken");
    EXPECT_EQ(build_user_memory_block(store, "python ?"), std::nullopt);
}

// "a" occurs inside "achats" yet "le a un" finds nothing, so that word is ignored. "chat" does
// match inside "achats", in either case, and the two-letter "où" is kept although short.
TEST_F(UserMemoryTest, QueryWordsAndScoring) {
    std::vector<UserMemoryFact> facts = {{"1", "Mes achats en ligne", "t", "t"},
                                         {"2", "Il est où ça", "t", "t"},
                                         {"3", "python et Python", "t", "t"}};
    struct Case {
        std::string question;
        std::optional<std::string> first_line;
    } cases[] = {
        {"le a un", std::nullopt},
        {"chat", "- Mes achats en ligne"},
        {"CHAT", "- Mes achats en ligne"},
        {"où", "- Il est où ça"},
        {"rien de tel", std::nullopt},
    };
    for (const auto& c : cases) {
        auto block = format_user_memory_block(facts, c.question);
        if (!c.first_line) {
            EXPECT_EQ(block, std::nullopt) << c.question;
            continue;
        }
        ASSERT_TRUE(block) << c.question;
        // Skips the heading line, so the comparison starts at the best fact.
        auto start = block->find('\n') + 1;
        EXPECT_EQ(block->substr(start, c.first_line->size()), *c.first_line) << c.question;
    }
}

// Facts 3 and 6 score 2, the others 1. The best five are therefore 3 and 6, then 1, 2 and 4 in
// their listing order; 5 and 7 fall off. An unstable sort could change the order among equals. The
// comma in the question must not stick to "jardin".
TEST_F(UserMemoryTest, FiveBestWithStableTies) {
    // Listing order (newest first): f1 .. f7. Scores: f3 and f6 have two words.
    std::vector<UserMemoryFact> facts;
    for (int i = 1; i <= 7; ++i) {
        std::string c = "fait" + std::to_string(i) + " jardin";
        if (i == 3 || i == 6) c += " tomates";
        facts.push_back({std::to_string(i), c, "t", "t"});
    }
    auto block = format_user_memory_block(facts, "jardin, tomates").value();
    EXPECT_EQ(block,
              "Faits mémorisés sur l'utilisateur (opt-in, pertinents pour cette question) :\n"
              "- fait3 jardin tomates\n- fait6 jardin tomates\n- fait1 jardin\n- fait2 jardin\n- fait4 jardin\n\n"
              "Utilise ces informations uniquement si elles aident à répondre. Ne les invente pas.");
    // A repeated word counts twice and can overtake.
    auto twice = format_user_memory_block(facts, "jardin jardin tomates").value();
    // The searched text begins with the heading's colon, so it matches only if fact 3 comes first.
    EXPECT_NE(twice.find(":\n- fait3"), std::string::npos);
}

}  // namespace
}  // namespace tolvaranix::user_memory
