/*
 * Checks that conversations are saved, forked, listed and deleted correctly in a SQLite file below
 * a temporary folder. Tests write through save_conversation and fork_thread, then read back
 * through get_thread and the list functions. Where the public functions cannot show or produce a
 * state, a second connection from raw() looks at the rows, plants odd ones or adds a trigger that
 * makes an insert fail. The file must exist before raw() is of use, so those tests first save
 * something or call ensure_history_db.
 */
#include "history/history_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::history {
namespace {

using tolvaranix::testing::TempDir;

class HistoryTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Built from tmp, so it must be declared after it: members are initialised in order of
    // declaration. The fixture does not create this subfolder, which lets tests prove that a
    // refused call wrote nothing by checking that it is still absent.
    std::filesystem::path dir = tmp.path() / "data";

    // Takes the messages before the title, model and contexts, unlike save_conversation. A failed
    // save is reported but does not stop the test; the empty id returned then makes the later
    // lookups fail.
    std::string save(std::optional<std::string> id, std::vector<MessageInput> msgs,
                     std::optional<std::string> title = std::nullopt, std::optional<std::string> model = std::nullopt,
                     std::vector<std::string> ctx = {}) {
        auto r = save_conversation(dir, id, title, model, ctx, msgs);
        EXPECT_TRUE(r) << r.error();
        return r.value_or("");
    }

    // Each text carries its own index, so a fork shows which messages it kept.
    std::vector<MessageInput> five() {
        return {{"user", "m0"}, {"assistant", "m1"}, {"user", "m2"}, {"assistant", "m3"}, {"user", "m4"}};
    }

    Result<store::Db> raw() { return store::Db::open(dir / history_db_name); }
};

TEST_F(HistoryTest, EmptySaveFailsBeforeTouchingTheDisk) {
    auto r = save_conversation(dir, std::nullopt, std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Aucun message à enregistrer");
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(HistoryTest, FileIsCreatedPrivate) {
    ASSERT_TRUE(ensure_history_db(dir));
    struct stat st {};
    ASSERT_EQ(::stat((dir / history_db_name).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, NewThreadIsItsOwnRootAndReadsBack) {
    // A missing id and an empty one both ask for a new thread with a generated id. Both rounds use
    // the same database, so the raw query below has to select by id.
    for (std::optional<std::string> given : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        std::string id = save(given, {{"user", "Bonjour"}, {"assistant", "Salut"}}, std::nullopt, "llama3",
                              {"a", "b"});
        ASSERT_EQ(id.size(), 36u);
        auto t = get_thread(dir, id);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->thread.root_thread_id, id);
        EXPECT_EQ(t->thread.parent_thread_id, std::nullopt);
        EXPECT_EQ(t->thread.fork_at_index, std::nullopt);
        EXPECT_EQ(t->thread.title, "Bonjour");
        EXPECT_EQ(t->thread.model, "llama3");
        EXPECT_EQ(t->thread.message_count, 2u);
        EXPECT_EQ(t->thread.context_ids, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(t->messages, (std::vector<records::ChatMessage>{{"user", "Bonjour"}, {"assistant", "Salut"}}));
        auto db = raw();
        auto ctx = db->query_row("SELECT context_ids FROM threads WHERE id = ?1",
                                 [](const store::Statement& r) { return r.get_text(0); }, id);
        // The list is stored as JSON text in a single column, which the typed read above does not
        // show.
        EXPECT_EQ(ctx.value(), R"(["a","b"])");
    }
}

TEST_F(HistoryTest, SecondSaveReplacesMessagesAndKeepsCreation) {
    std::string id = save("t1", {{"user", "un"}, {"assistant", "deux"}}, std::nullopt, "m");
    auto first = get_thread(dir, id).value();
    auto db = raw();
    // Joins the old message ids into one string, taken before the second save replaces those rows.
    auto ids_before = db->query_row("SELECT group_concat(id) FROM messages",
                                    [](const store::Statement& r) { return r.get_text(0); });
    save("t1", {{"user", "a"}, {"assistant", "b"}, {"user", "c"}});
    auto second = get_thread(dir, id).value();
    EXPECT_EQ(second.thread.created_at, first.thread.created_at);
    // The times are strings compared as text, so their format must sort in time order and be fine
    // enough to differ between two saves in a row.
    EXPECT_GT(second.thread.updated_at, first.thread.updated_at);
    EXPECT_EQ(second.thread.model, std::nullopt);  // a save without model clears it
    ASSERT_EQ(second.messages.size(), 3u);
    EXPECT_EQ(second.messages[2].content, "c");
    // The inner query sorts the rows before they are joined. The result shows that numbering
    // starts again at 0 and has no gaps after a replacement.
    auto idx = db->query_row("SELECT group_concat(sort_index) FROM (SELECT sort_index FROM messages ORDER BY 1)",
                             [](const store::Statement& r) { return r.get_text(0); });
    EXPECT_EQ(idx.value(), "0,1,2");
    // Counts the present messages whose id occurs in the old string. Zero means that the second
    // save gave every row a new id, even at the positions that existed before.
    auto clash = db->query_row("SELECT COUNT(*) FROM messages WHERE instr(?1, id) > 0",
                               [](const store::Statement& r) { return r.get_int64(0); }, ids_before.value());
    EXPECT_EQ(clash.value(), 0);
}

TEST_F(HistoryTest, TitleRules) {
    // Each é takes two bytes in UTF-8, so this is 70 characters in 140 bytes. The expected title
    // is the first 120 bytes, 60 characters; a limit counted in bytes would stop at 30.
    const std::string e70 = [] { std::string s; for (int i = 0; i < 70; ++i) s += "é"; return s; }();
    struct Case {
        std::optional<std::string> title;
        std::vector<MessageInput> msgs;
        std::string expected;
    } cases[] = {
        {"  Notes de réunion  ", {{"user", "x"}}, "Notes de réunion"},
        {"   ", {{"user", "premier"}}, "premier"},
        {std::nullopt, {{"user", e70}}, e70.substr(0, 120)},
        {std::nullopt, {{"assistant", "x"}, {"user", "  espaces"}}, "  espaces"},
        {std::nullopt, {{"assistant", "x"}, {"User", "y"}}, "Conversation"},
        {std::nullopt, {{"user", ""}}, ""},
    };
    for (const auto& c : cases) {
        std::string id = save(std::nullopt, c.msgs, c.title);
        EXPECT_EQ(get_thread(dir, id)->thread.title, c.expected);
    }
}

// A title past 200 characters is refused before the file is made; a
// branch's title stays within the bound, its source's part cut to fit.
TEST_F(HistoryTest, TitlesHaveALengthBound) {
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "é";
    // The bound counts characters: 200 é fill 400 bytes and are accepted further down, while one
    // more is refused.
    auto refused = save_conversation(dir, std::nullopt, e200 + "é", std::nullopt, {}, {{"user", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Titre trop long (max 200 caractères)");
    EXPECT_FALSE(std::filesystem::exists(dir));
    auto huge = save_conversation(dir, std::nullopt, std::string(1u << 20, 't'), std::nullopt, {}, {{"user", "x"}});
    ASSERT_FALSE(huge);

    const std::string src = save(std::nullopt, five(), e200);
    EXPECT_EQ(get_thread(dir, src)->thread.title, e200);
    auto branch = fork_thread(dir, src, 1, std::nullopt, {});
    ASSERT_TRUE(branch) << branch.error();
    const std::string title = get_thread(dir, *branch)->thread.title;
    // The suffix takes 10 characters, so 190 of the source's 200 remain, which is 380 bytes here.
    EXPECT_EQ(title, e200.substr(0, 2 * 190) + " (branche)");
    // The branch's title is already 200 characters long, so cutting it to 190 removes exactly the
    // old suffix before the new one is added, and the title comes out unchanged.
    auto again = fork_thread(dir, *branch, 0, std::nullopt, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(get_thread(dir, *again)->thread.title, e200.substr(0, 2 * 190) + " (branche)");
}

TEST_F(HistoryTest, UnreadableContextIdsReadAsEmpty) {
    std::string id = save(std::nullopt, {{"user", "x"}}, std::nullopt, std::nullopt, {});
    auto db = raw();
    EXPECT_EQ(db->query_row("SELECT context_ids FROM threads", [](const store::Statement& r) { return r.get_text(0); })
                  .value(),
              "[]");
    // Both planted values are valid JSON of the wrong shape, an object and then an array of
    // numbers. The thread must still be readable, with no contexts.
    ASSERT_TRUE(db->execute("UPDATE threads SET context_ids = '{\"a\":1}'"));
    EXPECT_TRUE(get_thread(dir, id)->thread.context_ids.empty());
    ASSERT_TRUE(db->execute("UPDATE threads SET context_ids = '[1,2]'"));
    EXPECT_TRUE(get_thread(dir, id)->thread.context_ids.empty());
}

TEST_F(HistoryTest, UnknownThreadAndThreadWithoutMessages) {
    auto r = get_thread(dir, "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Conversation introuvable");
    ASSERT_TRUE(ensure_history_db(dir));
    auto db = raw();
    // Inserted directly because a save without messages is refused. The thread must be found with
    // a count of 0, which a query joining only threads that have messages would miss.
    ASSERT_TRUE(db->execute("INSERT INTO threads (id, title, root_thread_id, created_at, updated_at) "
                            "VALUES ('bare', 't', 'bare', 'x', 'x')"));
    auto t = get_thread(dir, "bare");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->thread.message_count, 0u);
    EXPECT_TRUE(t->messages.empty());
}

TEST_F(HistoryTest, ForkKeepsMessagesUpToTheIndex) {
    std::string src = save(std::nullopt, five(), "T", "m1", {"kb"});
    struct Case {
        std::uint32_t k;
        std::size_t n;
    } cases[] = {{1, 2}, {0, 1}, {10, 5}};
    // The index is inclusive: 1 keeps m0 and m1. An index past the end keeps all five messages,
    // yet fork_at_index still records the 10 that was asked for.
    for (auto c : cases) {
        auto id = fork_thread(dir, src, c.k, std::nullopt, {});
        ASSERT_TRUE(id) << id.error();
        auto t = get_thread(dir, *id).value();
        EXPECT_EQ(t.messages.size(), c.n);
        EXPECT_EQ(t.thread.fork_at_index, c.k);
        EXPECT_EQ(t.thread.parent_thread_id, src);
        EXPECT_EQ(t.thread.root_thread_id, src);
        EXPECT_EQ(t.thread.title, "T (branche)");
        EXPECT_EQ(t.thread.model, "m1");
        EXPECT_EQ(t.thread.context_ids, std::vector<std::string>{"kb"});
        EXPECT_EQ(t.messages.front().content, "m0");
    }
    // A given model and a non-empty context list replace the source's; nullopt and an empty list,
    // as in the loop above, inherit them.
    auto replaced = fork_thread(dir, src, 0, "m2", {"x", "y"});
    auto t = get_thread(dir, replaced.value()).value();
    EXPECT_EQ(t.thread.model, "m2");
    EXPECT_EQ(t.thread.context_ids, (std::vector<std::string>{"x", "y"}));
}

TEST_F(HistoryTest, ForkOfUnknownWritesNothing) {
    ASSERT_TRUE(ensure_history_db(dir));
    auto r = fork_thread(dir, "nope", 0, std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Conversation introuvable");
    EXPECT_TRUE(list_recent_threads(dir, 10)->empty());
}

TEST_F(HistoryTest, BranchOfBranchJoinsTheRootFamily) {
    std::string root = save(std::nullopt, five(), "T");
    std::string b = fork_thread(dir, root, 1, std::nullopt, {}).value();
    std::string bb = fork_thread(dir, b, 0, std::nullopt, {}).value();
    auto t = get_thread(dir, bb).value();
    // A short title gains the suffix again at each fork, as there is room for it within the bound.
    EXPECT_EQ(t.thread.title, "T (branche) (branche)");
    EXPECT_EQ(t.thread.parent_thread_id, b);
    EXPECT_EQ(t.thread.root_thread_id, root);
    auto family = list_thread_family(dir, root).value();
    ASSERT_EQ(family.size(), 3u);
    EXPECT_EQ(family[0].id, root);
    EXPECT_EQ(family[1].id, b);
    EXPECT_EQ(family[2].id, bb);
    EXPECT_EQ(family[1].message_count, 2u);
    // A family is found by the root id and not by following parents: bb is a child of b but has
    // root as its root, so asking for b returns b alone.
    auto only_b = list_thread_family(dir, b).value();
    ASSERT_EQ(only_b.size(), 1u);
    EXPECT_EQ(only_b[0].id, b);

    // Deleting the root leaves its branches in place, and they can still be listed under the id of
    // the deleted thread. Deleting an unknown id counts as success.
    ASSERT_TRUE(delete_thread(dir, root));
    auto after = list_thread_family(dir, root).value();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, b);
    EXPECT_TRUE(delete_thread(dir, "inconnu"));
}

TEST_F(HistoryTest, RecentListNewestFirstWithCounts) {
    save("a", {{"user", "1"}});
    save("b", {{"user", "1"}, {"user", "2"}});
    save("c", {{"user", "1"}, {"user", "2"}, {"user", "3"}});
    // A limit of 0 means no rows, not an unlimited list.
    EXPECT_TRUE(list_recent_threads(dir, 0)->empty());
    auto two = list_recent_threads(dir, 2).value();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, "c");
    EXPECT_EQ(two[0].message_count, 3u);
    EXPECT_EQ(two[1].id, "b");
}

// A save that fails while writing messages must leave the earlier state whole.
TEST_F(HistoryTest, FailedSaveLeavesThreadAsItWas) {
    save("t", {{"user", "ancien"}}, "Ancien");
    auto db = raw();
    // The trigger is kept in the database file, so it also fires on the connections the store
    // opens itself. "bon" is accepted before "mauvais" fails, so the save breaks off halfway, and
    // its new title and first message must be undone too.
    ASSERT_TRUE(db->exec("CREATE TRIGGER boom BEFORE INSERT ON messages WHEN NEW.content = 'mauvais' "
                         "BEGIN SELECT RAISE(ABORT, 'refusé'); END;"));
    auto r = save_conversation(dir, "t", "Nouveau", std::nullopt, {}, {{"user", "bon"}, {"user", "mauvais"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refusé");
    auto t = get_thread(dir, "t").value();
    EXPECT_EQ(t.thread.title, "Ancien");
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].content, "ancien");

    auto f = save_conversation(dir, "neuf", std::nullopt, std::nullopt, {}, {{"user", "mauvais"}});
    ASSERT_FALSE(f);
    EXPECT_FALSE(get_thread(dir, "neuf"));  // no half-made thread either

    // The trigger tests for equality, so "mauvais-pas" passes and the source is saved whole.
    std::string src = save(std::nullopt, {{"user", "ok"}, {"user", "mauvais-pas"}});
    // The source has to be saved before this trigger replaces the first, as it refuses any message
    // at position 1. The fork then copies one message and fails on the second, and its new thread
    // must disappear with it.
    ASSERT_TRUE(db->exec("DROP TRIGGER IF EXISTS boom; CREATE TRIGGER boom BEFORE INSERT ON messages "
                         "WHEN NEW.sort_index = 1 BEGIN SELECT RAISE(ABORT, 'refusé'); END;"));
    auto forked = fork_thread(dir, src, 5, std::nullopt, {});
    ASSERT_FALSE(forked);
    EXPECT_EQ(list_recent_threads(dir, 10)->size(), 2u);  // "t" and the source only
}

TEST_F(HistoryTest, ForeignKeysAreEnforced) {
    ASSERT_TRUE(ensure_history_db(dir));
    auto db = raw();
    // No thread "x" exists. SQLite normally leaves foreign keys off until a connection turns them
    // on, so this also checks that a connection from Db::open has them on.
    auto r = db->execute("INSERT INTO messages (id, thread_id, role, content, sort_index) VALUES ('m', 'x', 'u', 'c', 0)");
    EXPECT_FALSE(r);
}

TEST_F(HistoryTest, JsonForms) {
    // The values are given by position, so reordering the fields of the record changes what this
    // test builds.
    records::ThreadSummary t{"i", "t", std::nullopt, {"a"}, "c", 2, "u", std::nullopt, 3, "r"};
    // Absent values are written as null and not left out, and the keys follow a fixed order
    // beginning with id.
    EXPECT_EQ(json::write_record(t),
              R"({"id":"i","title":"t","model":null,"contextIds":["a"],"createdAt":"c","messageCount":2,)"
              R"("updatedAt":"u","parentThreadId":null,"forkAtIndex":3,"rootThreadId":"r"})");
    records::ThreadListSummary l{"i", "t", "m", 1, "u", "p", std::nullopt, std::nullopt};
    EXPECT_EQ(json::write_record(l),
              R"({"id":"i","title":"t","model":"m","messageCount":1,"updatedAt":"u","parentThreadId":"p",)"
              R"("forkAtIndex":null,"rootThreadId":null})");
    // The value form orders its keys differently: contextIds, first in the alphabet, comes before
    // id. The 14 characters compared are just the opening brace and that key with its colon.
    EXPECT_EQ(json::to_value(t).dump().substr(0, 14), R"({"contextIds":)");
    EXPECT_EQ(json::write_record(records::ChatMessage{"user", "x"}), R"({"role":"user","content":"x"})");
}

}  // namespace
}  // namespace tolvaranix::history
