/*
 * Tests how knowledge bases are created, listed, removed and given a system instruction, on a
 * sealed store in a temp folder. The Bases tests act through the store's functions and use raw SQL
 * to set up rows or to look at the tables afterwards. The removal tests compare three things that
 * must agree: the rows, the files on disk and the audit log. The last two tests need no store;
 * they check how the folder of a base is named and when a path counts as inside a folder.
 */
#include "context/store/knowledge_bases.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/documents.hpp"
#include "kb_fixture.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
namespace fs = std::filesystem;
using Bases = KbTest;

TEST_F(Bases, EmptyListingThenNewestFirstWithLiveDocumentCounts) {
    auto none = load_knowledge_bases(store);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    const std::string a = make_base("A");
    const std::string b = make_base("B");
    // Creation times of one second apart settle the order without sleeping.
    exec("UPDATE knowledge_bases SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + a + "'");
    exec("UPDATE knowledge_bases SET created_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + b + "'");
    // Three uploads, the last of which is then marked as a duplicate, and two linked rows give 3 +
    // 2 = 5: duplicates and linked documents count as well.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_uploaded_document(store, a, "u.txt", "/nowhere/u", limits));
    exec("UPDATE documents SET canonical_document_id = (SELECT id FROM documents LIMIT 1) WHERE rowid = "
         "(SELECT MAX(rowid) FROM documents)");
    // The link 'L' has no row in context_links; the documents count without it.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, source_type, link_id, relative_path) "
         "VALUES ('l1', '" + a + "', 'x', '/x', 'linked', 'L', 'x'), ('l2', '" + a + "', 'y', '/y', 'linked', 'L', 'y')");

    auto bases = load_knowledge_bases(store);
    ASSERT_TRUE(bases) << bases.error();
    ASSERT_EQ(bases->size(), 2u);
    // b has the later date and comes first. It has no documents, yet it must be listed, with a
    // count of 0.
    EXPECT_EQ((*bases)[0].id, b);
    EXPECT_EQ((*bases)[0].doc_count, 0u);
    EXPECT_EQ((*bases)[1].id, a);
    EXPECT_EQ((*bases)[1].doc_count, 5u);
}

TEST_F(Bases, LimitRefusesTheBaseBeyondMaxAndZeroRefusesAll) {
    limits.max_bases = 3;
    for (int i = 0; i < 3; ++i) {
        auto kb = insert_knowledge_base(store, "", "d", limits);
        ASSERT_TRUE(kb) << kb.error();
        EXPECT_EQ(kb->name, "");  // stored as given
        EXPECT_EQ(kb->status, "ready");
        EXPECT_EQ(kb->doc_count, 0u);
        EXPECT_EQ(kb->system_instruction, "");
        EXPECT_EQ(kb->id.size(), 36u);
    }
    // Three bases exist and the limit is 3, so the fourth is refused, and the count below shows
    // that the refusal left no row behind.
    auto refused = insert_knowledge_base(store, "n", "d", limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Limite de 3 bases atteinte");
    EXPECT_EQ(count("FROM knowledge_bases"), 3);

    // Zero is a limit like the others and does not mean unlimited.
    limits.max_bases = 0;
    EXPECT_EQ(insert_knowledge_base(store, "n", "d", limits).error(), "Limite de 0 bases atteinte");
}

TEST_F(Bases, JsonFormsKeepDeclaredOrderAsTextAndByteOrderAsValue) {
    // The record is filled by position, so reordering its fields would change this test.
    // write_record keeps the declared order; to_value sorts the keys by bytes, which puts
    // "description" before "docCount" and "systemInstruction" last.
    records::KnowledgeBase kb{"i", "n", "d", "s", 2, "ready", "t"};
    EXPECT_EQ(json::write_record(kb),
              R"({"id":"i","name":"n","description":"d","systemInstruction":"s","docCount":2,"status":"ready","createdAt":"t"})");
    EXPECT_EQ(json::to_value(kb).dump(),
              R"({"createdAt":"t","description":"d","docCount":2,"id":"i","name":"n","status":"ready","systemInstruction":"s"})");
}

TEST_F(Bases, RemovalCascadesDeletesOnlyUploadsInsideTheBaseFolderAfterSealing) {
    const std::string kb = make_base();
    const fs::path dir = *knowledge_base_dir(data_dir, kb);
    const fs::path inside = dir / "a.txt";
    const fs::path outside = tmp.path() / "elsewhere.txt";
    const fs::path linked_file = dir / "linked.txt";
    tolvaranix::testing::write_text(inside, "a");
    tolvaranix::testing::write_text(outside, "b");
    tolvaranix::testing::write_text(linked_file, "c");
    ASSERT_TRUE(insert_uploaded_document(store, kb, "a.txt", inside, limits));
    ASSERT_TRUE(insert_uploaded_document(store, kb, "e.txt", outside, limits));
    // Recorded but never written to disk: a missing file must not make the removal fail.
    ASSERT_TRUE(insert_uploaded_document(store, kb, "gone.txt", dir / "gone.txt", limits));
    // This path lies inside the folder of the base, so only the source type can keep the file from
    // being deleted.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, source_type) VALUES ('l', '" + kb +
         "', 'linked.txt', '" + linked_file.string() + "', 'linked')");
    // The chunk belongs to the linked document, so an empty chunks_fts afterwards shows that the
    // removal went from base to document to chunk and on to the search index.
    exec("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES ('c', 'l', 0, 'mot')");
    exec("INSERT INTO projects VALUES ('p', 'P', '', '', 't', 't');"
         "INSERT INTO project_knowledge_bases VALUES ('p', '" + kb + "')");

    ASSERT_TRUE(remove_knowledge_base(store, data_dir, kb));
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(outside));      // an upload path outside the base's folder is never deleted
    EXPECT_TRUE(fs::exists(linked_file));  // linked sources are the user's own files
    EXPECT_EQ(count("FROM documents"), 0);
    EXPECT_EQ(count("FROM chunks_fts"), 0);
    EXPECT_EQ(count("FROM project_knowledge_bases"), 0);
    auto audit = list_audit_entries(store, 10, std::nullopt).value();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].target_type, "knowledge_base");
    // Counts the rows removed, not the files: a.txt, e.txt, gone.txt and linked.txt make 4, though
    // only a.txt was deleted from disk.
    EXPECT_EQ(audit[0].details, R"({"documentCount":4})");
}

TEST_F(Bases, RemovalWhoseSealingFailsKeepsTheFiles) {
    const std::string kb = make_base();
    const fs::path file = *knowledge_base_dir(data_dir, kb) / "a.txt";
    tolvaranix::testing::write_text(file, "a");
    ASSERT_TRUE(insert_uploaded_document(store, kb, "a.txt", file, limits));
    // Armed after the setup, which has to write. From here writes, truncations and syncs fail, so
    // the removal cannot be stored.
    fault_plan().fail_all = true;
    EXPECT_FALSE(remove_knowledge_base(store, data_dir, kb));
    // The plan outlives this test, so a fault left armed would break the tests that follow in the
    // same process.
    fault_plan().fail_all = false;
    // Row and file must both survive: a file deleted before the store had accepted the change
    // would leave a row that points at nothing.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(count("FROM documents"), 1);
}

TEST_F(Bases, RemovingAnUnknownIdSucceedsAndIsAudited) {
    ASSERT_TRUE(remove_knowledge_base(store, data_dir, "nope"));
    auto audit = list_audit_entries(store, 10, std::nullopt).value();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].details, R"({"documentCount":0})");
}

TEST_F(Bases, SystemInstructionSetClearReadTrimmedInIdOrder) {
    const std::string a = make_base("A");
    const std::string b = make_base("B");
    EXPECT_EQ(update_kb_system_instruction(store, "nope", "x").error(), "Base de contexte introuvable");
    ASSERT_TRUE(update_kb_system_instruction(store, a, "  Réponds en français \n"));
    // Blank text counts as no instruction, so b adds no entry to the result below.
    ASSERT_TRUE(update_kb_system_instruction(store, b, "   "));
    // Four ids give two entries: a is asked for twice and answered twice, while b and the unknown
    // id are skipped without an error. A position in the result therefore does not tell which id
    // it came from.
    auto got = get_kb_system_instruction(store, {a, b, "nope", a});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<std::string>{"Réponds en français", "Réponds en français"}));
    ASSERT_TRUE(update_kb_system_instruction(store, a, ""));
    EXPECT_TRUE(get_kb_system_instruction(store, {a})->empty());
}

TEST_F(Bases, EmptyIdListDoesNotTouchTheStore) {
    const int before = keys->calls;
    // With the folder gone, the last check can tell whether the call created it again; the key
    // count tells whether a key was asked for.
    fs::remove_all(data_dir);
    auto got = get_kb_system_instruction(store, {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(keys->calls, before);
    EXPECT_FALSE(fs::exists(data_dir));
}

TEST(KnowledgeBaseDir, OnlySinglePlainComponents) {
    const fs::path d = "/data";
    struct Case {
        std::string id;
        bool ok;
    };
    // Backslash and colon are refused although Linux allows them in file names. Three dots are an
    // ordinary name, unlike one or two.
    for (const Case& c : std::vector<Case>{{"abc-123", true},
                                           {"", false},
                                           {".", false},
                                           {"..", false},
                                           {"a/b", false},
                                           {"a\\b", false},
                                           {"c:", false},
                                           {"...", true}}) {
        auto dir = knowledge_base_dir(d, c.id);
        EXPECT_EQ(dir.has_value(), c.ok) << c.id;
        if (dir) {
            EXPECT_EQ(*dir, d / "context" / c.id);
        }
    }
}

TEST(IsInsideDir, WholeComponentsAndSymlinksResolved) {
    tolvaranix::testing::TempDir t;
    const fs::path base = t / "kb";
    fs::create_directories(base);
    fs::create_directories(t / "kb2");
    // A link inside the folder that leads out to its neighbour, for the last check below.
    fs::create_symlink(t / "kb2", base / "escape");
    // Neither a.txt nor sub exists, so the answer must not depend on the file being there.
    EXPECT_TRUE(is_inside_dir(base, base / "a.txt"));
    EXPECT_TRUE(is_inside_dir(base, base / "sub" / "b.txt"));
    // A folder is not inside itself.
    EXPECT_FALSE(is_inside_dir(base, base));
    EXPECT_FALSE(is_inside_dir(base, t / "kb2" / "a.txt"));  // shares a prefix, not a component
    // Starts with the folder's own path but resolves to x.txt beside it, so comparing the text as
    // written would get it wrong.
    EXPECT_FALSE(is_inside_dir(base, base / ".." / "x.txt"));
    EXPECT_FALSE(is_inside_dir(base, base / "escape" / "a.txt"));
}

}  // namespace
}  // namespace tolvaranix::store
