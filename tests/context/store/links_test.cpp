/*
 * Checks how context links are stored, read, listed, updated and deleted, and how their lists of
 * allowed file extensions are resolved. Extensions go through the same clean-up wherever they come
 * from; a stored list that is unusable falls back to the settings, and unusable settings fall back
 * to the built-in list. The tests add links through add(), act on them through the store
 * functions, and use raw SQL to plant states those functions would not write or to see what was
 * really stored. Deleting a link also reaches into documents, chunks, symbols and the audit log,
 * so that test first builds the content it expects to vanish or move.
 */
#include "context/store/links.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/chunks.hpp"
#include "context/store/dedup.hpp"
#include "context/store/linked_documents.hpp"
#include "context/indexing/batch_rows.hpp"
#include "kb_fixture.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
using Strings = std::vector<std::string>;
// The last fallback. Its order counts, because lists are compared element by element and the
// refusal message names the extensions in this order.
const Strings builtin{"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"};

class Links : public KbTest {
protected:
    void SetUp() override { kb = make_base(); }

    // Without exts the link takes the default list of the moment. A failed insert is reported and
    // an empty record returned, so the calling test runs on instead of reading a result that is
    // not there.
    records::ContextLink add(const std::string& type, const std::string& path,
                             std::optional<Strings> exts = std::nullopt) {
        auto l = insert_context_link(store, kb, type, path, true, exts);
        EXPECT_TRUE(l) << l.error();
        return l ? *l : records::ContextLink{};
    }

    std::string kb;
};

// A stored value that gives no usable extension yields the built-in list and never an error: NULL,
// empty text, broken JSON, a byte order mark, text after the array, a wrong type or an unsupported
// name.
TEST(AllowedExtensions, ParseTable) {
    struct Case {
        std::optional<std::string> stored;
        Strings expect;
    };
    // The last three cases do give a list. "TXT" and ".Md" lose case and dot to become txt and md,
    // a "*" swallows the "txt" beside it, and repeated or empty entries are dropped.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, builtin},
             {"", builtin},
             {"[]", builtin},
             {"null", builtin},
             {R"({"a":"txt"})", builtin},
             {"[1]", builtin},
             {R"(["exe"])", builtin},
             {R"(["txt"] x)", builtin},
             {"\xEF\xBB\xBF[\"txt\"]", builtin},
             {"not json", builtin},
             {R"(["TXT", ".Md"])", {"txt", "md"}},
             {R"( [" * ", "txt"] )", {"*"}},
             {R"(["pdf","pdf",""])", {"pdf"}},
         }) {
        EXPECT_EQ(parse_allowed_extensions(c.stored), c.expect) << c.stored.value_or("<null>");
    }
    EXPECT_EQ(write_allowed_extensions(builtin), R"(["txt","md","pdf","docx","png","jpg","jpeg"])");
}

TEST_F(Links, DefaultListFollowsTheSettingsOfTheMoment) {
    write_settings(R"({"contextLimits":{"defaultAllowedExtensions":["MD",".pdf"]}})");
    auto l = add("folder", "/f");
    EXPECT_EQ(l.allowed_extensions, (Strings{"md", "pdf"}));
    // The row gets the resolved list, not a reference to the settings, so later changes to the
    // settings would not touch it.
    EXPECT_EQ(text("SELECT allowed_extensions FROM context_links"), R"(["md","pdf"])");
    // An empty stored list makes the link follow the settings each time it is read.
    exec("UPDATE context_links SET allowed_extensions = '[]'");
    EXPECT_EQ(get_context_link(store, l.id)->allowed_extensions, (Strings{"md", "pdf"}));
    // "exe" is not supported, so the settings give nothing usable and the built-in list takes
    // over.
    write_settings(R"({"contextLimits":{"defaultAllowedExtensions":["exe"]}})");
    EXPECT_EQ(get_context_link(store, l.id)->allowed_extensions, builtin);
    EXPECT_EQ(text("SELECT allowed_extensions FROM context_links"), "[]") << "never written back";
}

TEST_F(Links, InsertNormalisesOrRefusesBeforeAnyWrite) {
    // An empty list is refused, unlike an absent one, which asks for the default.
    auto empty = insert_context_link(store, kb, "folder", "/f", true, Strings{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Au moins une extension requise");
    // " .EXE " is trimmed, stripped of its dot and lower-cased before the check, so the message
    // says "exe". One bad entry refuses the whole list, even with a valid "txt" beside it.
    auto bad = insert_context_link(store, kb, "folder", "/f", true, Strings{"txt", " .EXE "});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Extension non supportée : exe. Extensions acceptées : txt, md, pdf, docx, png, jpg, jpeg");
    EXPECT_EQ(count("FROM context_links"), 0);

    // "PDF" and ".pdf" become the same entry and are kept once, at the place of the first.
    auto l = add("repo", "/r", Strings{"PDF", ".pdf", "md"});
    EXPECT_EQ(l.allowed_extensions, (Strings{"pdf", "md"}));
    EXPECT_EQ(l.last_sync_status, "pending");
    EXPECT_TRUE(l.enabled);
    EXPECT_EQ(l.doc_count, 0u);
    auto read = get_context_link(store, l.id);
    ASSERT_TRUE(read) << read.error();
    // Comparing the JSON of both records covers all written fields at once: what the insert
    // returns must equal what a later read finds.
    EXPECT_EQ(json::write_record(*read), json::write_record(l));

    // The base is not checked beforehand; the database's foreign key refuses the row, and SQLite's
    // own message is passed on.
    auto orphan = insert_context_link(store, "nope", "file", "/x", false, std::nullopt);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST_F(Links, JsonFormsOfALink) {
    // The values are matched to fields by position, so reordering the fields of the record would
    // silently shift them.
    records::ContextLink l{"i", "k", "drive", "/", false, true, std::nullopt, "ready", "e", 2, 3, {"*"}};
    // write_record keeps the order of the fields, while the dump of to_value below sorts the keys.
    // In both, an absent time is written as null, not left out.
    EXPECT_EQ(json::write_record(l),
              R"({"id":"i","knowledgeBaseId":"k","linkType":"drive","path":"/","recursive":false,"enabled":true,)"
              R"("lastSyncAt":null,"lastSyncStatus":"ready","lastSyncError":"e","docCount":2,"symbolCount":3,)"
              R"("allowedExtensions":["*"]})");
    EXPECT_EQ(json::to_value(l).dump(),
              R"({"allowedExtensions":["*"],"docCount":2,"enabled":true,"id":"i","knowledgeBaseId":"k",)"
              R"("lastSyncAt":null,"lastSyncError":"e","lastSyncStatus":"ready","linkType":"drive","path":"/",)"
              R"("recursive":false,"symbolCount":3})");
}

TEST_F(Links, ListingsInByteOrderOfPathWithLiveCounts) {
    // In bytes 'C' (0x43) comes before 'c' (0x63), so "C:\b" is listed ahead of "c:\a" although it
    // was added later. An order that ignored case would turn them round.
    const auto lower = add("folder", "c:\\a");
    const auto upper = add("folder", "C:\\b");
    const auto other_kb = make_base("B");
    ASSERT_TRUE(insert_context_link(store, other_kb, "file", "/0", false, std::nullopt));
    const std::string a = upsert_linked({kb, lower.id, "/x/a", "a", 1, 1}, limits).value();
    // Duplicates count as documents of the link, which gives the total of 2 below.
    ASSERT_TRUE(upsert_duplicate({kb, lower.id, "/x/b", "b", 1, 1}, "h", "c", limits));
    ASSERT_TRUE(indexing::testing::write_rows(store, a, {}, {{lower.id, "a", "f", "fn", 1, ""}}));

    auto links = list_knowledge_base_links(store, kb);
    ASSERT_TRUE(links) << links.error();
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ((*links)[0].id, upper.id);
    EXPECT_EQ((*links)[1].id, lower.id);
    EXPECT_EQ((*links)[1].doc_count, 2u);
    EXPECT_EQ((*links)[1].symbol_count, 1u);
    EXPECT_EQ(list_all_context_links(store)->size(), 3u);
    // '/' (0x2F) sorts before both letters, so the other base's link leads the full list.
    EXPECT_EQ(list_all_context_links(store)->front().path, "/0");
    EXPECT_TRUE(list_knowledge_base_links(store, "nope")->empty());
    // An unknown link id is an error, whereas listing an unknown base just gives an empty list.
    EXPECT_EQ(get_context_link(store, "nope").error(), "Query returned no rows");
}

TEST_F(Links, EnabledFlagAndSyncReports) {
    const auto l = add("folder", "/f");
    ASSERT_TRUE(update_context_link_enabled(store, l.id, false));
    EXPECT_FALSE(get_context_link(store, l.id)->enabled);
    ASSERT_TRUE(record_link_sync_result(store, l.id, "error", "disque absent"));
    auto after_error = get_context_link(store, l.id).value();
    EXPECT_EQ(after_error.last_sync_status, "error");
    EXPECT_EQ(after_error.last_sync_error, "disque absent");
    ASSERT_TRUE(after_error.last_sync_at);
    // The last six characters are the offset: sync times are written in UTC.
    EXPECT_EQ(after_error.last_sync_at->substr(after_error.last_sync_at->size() - 6), "+00:00");
    // A report without an error clears the message left by the previous one.
    ASSERT_TRUE(record_link_sync_result(store, l.id, "syncing", std::nullopt));
    EXPECT_EQ(get_context_link(store, l.id)->last_sync_error, std::nullopt);
    // Both updates accept an id that matches no row.
    EXPECT_TRUE(update_context_link_enabled(store, "nope", true));
    EXPECT_TRUE(record_link_sync_result(store, "nope", "ready", std::nullopt));
}

TEST_F(Links, UpdatingExtensions) {
    const auto l = add("folder", "/f");
    // Here an unknown link is an error, unlike for the enabled flag and the sync reports, because
    // the call has to return the updated link.
    EXPECT_EQ(update_link_allowed_extensions(store, "nope", {"md"}).error(), "Lien introuvable");
    EXPECT_EQ(update_link_allowed_extensions(store, l.id, {}).error(), "Au moins une extension requise");
    auto updated = update_link_allowed_extensions(store, l.id, {" .MD", "png"});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->allowed_extensions, (Strings{"md", "png"}));
    EXPECT_TRUE(update_link_allowed_extensions(store, l.id, {"md", "png"})) << "same list still counts as changed";
}

TEST_F(Links, EnabledRepositoryLinksOnly) {
    const auto repo = add("repo", "/r1");
    const auto off = add("repo", "/r2");
    add("folder", "/f");
    ASSERT_TRUE(update_context_link_enabled(store, off.id, false));
    EXPECT_EQ(list_enabled_repo_links(store, Strings{kb}).value(), Strings{repo.id});
    // Bases are looked up one by one as given: the unknown one adds nothing, and the repeated one
    // returns its link twice. A caller that wants each link once must pass each base once.
    EXPECT_EQ(list_enabled_repo_links(store, Strings{"nope", kb, kb}).value(), (Strings{repo.id, repo.id}));
    EXPECT_TRUE(list_enabled_repo_links(store, Strings{"nope"})->empty());
    EXPECT_TRUE(list_enabled_repo_links(store, Strings{})->empty());
}

TEST_F(Links, DeletionRemovesDocumentsContentSymbolsAndReleasesDuplicatesElsewhere) {
    const auto l = add("repo", "/r");
    const auto m = add("folder", "/m");
    const std::string doc = upsert_linked({kb, l.id, "/r/a", "a", 1, 1}, limits).value();
    // Writes one chunk, one vector and one symbol for the document, so each table has something to
    // lose when the link goes.
    ASSERT_TRUE(indexing::testing::write_rows(store, doc, {{0, "texte", std::vector<float>{1.0f}}}, {{l.id, "a", "f", "fn", 1, ""}}));
    ASSERT_TRUE(set_document_status(store, doc, "ready", std::nullopt));
    ASSERT_TRUE(set_hash(doc, "H"));
    const std::string dup =
        upsert_duplicate({kb, m.id, "/m/a", "a", 1, 1}, "H", doc, limits).value();
    // A symbol of the link with no document, as a stored file may hold one.
    exec("INSERT INTO code_symbols (id, link_id, document_id, relative_path, name, kind, line_number, signature) "
         "VALUES ('s-b', '" + l.id + "', NULL, 'b', 'g', 'fn', 2, '')");

    ASSERT_TRUE(delete_context_link(store, l.id));
    EXPECT_EQ(count("FROM context_links"), 1);
    EXPECT_EQ(count("FROM documents"), 1) << "the duplicate under the other link stays";
    // It holds a copy of the content it shared, found under its own name.
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + dup + "'"), "ready");
    EXPECT_EQ(count("FROM chunks WHERE document_id = '" + dup + "'"), 1);
    // Totals of 1 over the whole table: the original chunk and vector are gone and only the
    // duplicate's copies remain.
    EXPECT_EQ(count("FROM chunks"), 1);
    EXPECT_EQ(count("FROM embeddings"), 1);
    // Covers the symbol without a document too, so symbols are removed by link and not merely
    // along with their documents.
    EXPECT_EQ(count("FROM code_symbols"), 0);
    EXPECT_EQ(count("FROM chunks_fts WHERE document_id = '" + dup + "'"), 1);
    auto audit = list_audit_entries(store, 10, std::nullopt).value();
    // Newest entry first: the link's deletion is at 0 and the release of the duplicate, logged
    // before it, at 1.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[1].target_id, dup);
    EXPECT_EQ(audit[0].target_type, "context_link");
    EXPECT_EQ(audit[0].details, R"({"knowledgeBaseId":")" + kb + R"(","linkType":"repo","path":"/r"})");
}

// Deleting an unknown link succeeds and still leaves an audit entry under the id asked for. With
// no row to describe, its details are null.
TEST_F(Links, DeletingAnUnknownLinkAuditsNulls) {
    ASSERT_TRUE(delete_context_link(store, "nope"));
    auto audit = list_audit_entries(store, 10, std::nullopt).value();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].target_id, "nope");
    EXPECT_EQ(audit[0].details, R"({"knowledgeBaseId":null,"linkType":null,"path":null})");
}

TEST_F(Links, UnreadableRowFailsTheListing) {
    add("folder", "/f");
    // SQLite stores this, as its integers have 64 bits, but it is past the 32-bit range and no
    // valid flag. Reading refuses it, and a single such row fails the whole listing.
    exec("UPDATE context_links SET recursive = 5000000000");
    EXPECT_FALSE(list_all_context_links(store));
}

}  // namespace
}  // namespace tolvaranix::store
