/*
 * Checks the summary of each knowledge base that a heartbeat reports: document counts, linked
 * counts and one sync state folded from the states of its links. Links and documents are inserted
 * with raw SQL, so a case can use whatever state or spelling it needs. The first test covers the
 * folding, the order and the absence of writes, the second the exact match of the strings. Both
 * run on the store of KbTest, whose files sit on the write-counting VFS.
 */
#include "context/store/heartbeat_summary.hpp"

#include <gtest/gtest.h>

#include "kb_fixture.hpp"

namespace tolvaranix::store::testing {
namespace {

class HeartbeatSummary : public KbTest {};

TEST_F(HeartbeatSummary, CountsLinkedDocumentsAndFoldsTheLinkStatesWithoutWriting) {
    const std::string quiet = make_base("Calme");
    const std::string busy = make_base("Occupée");
    const std::string failed = make_base("En échec");
    // The busy base has one link in error and one syncing, so its expected "syncing" shows which
    // of the two wins. The failed base has only a link in error, the quiet one only a ready link.
    exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path, last_sync_status) VALUES "
         "('l1', '" + busy + "', 'folder', '/a', 'error'), ('l2', '" + busy + "', 'folder', '/b', 'syncing'), "
         "('l3', '" + failed + "', 'folder', '/c', 'error'), ('l4', '" + quiet + "', 'folder', '/d', 'ready')");
    // d3 is an upload without a link: it counts among the documents but not among the linked ones,
    // hence 3 and 2 for the busy base.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id) VALUES "
         "('d1', '" + busy + "', 'a', 'a', 'ready', 'linked', 'l1'), ('d2', '" + busy + "', 'b', 'b', 'ready', 'linked', 'l2'), "
         "('d3', '" + busy + "', 'c', 'c', 'ready', 'upload', NULL), ('d4', '" + quiet + "', 'd', 'd', 'ready', 'upload', NULL)");

    // The setup above went through the same VFS and was counted, so the counters are cleared just
    // before the call under test.
    fault_plan().reset();
    auto summary = summarize_bases_for_heartbeat(store);
    ASSERT_TRUE(summary) << summary.error();
    // A heartbeat reads: nothing reaches the files.
    EXPECT_EQ(fault_plan().writes.load(), 0);

    auto bases = load_knowledge_bases(store);
    ASSERT_TRUE(bases);
    // The sizes must agree before the loop below indexes both lists with one i.
    ASSERT_EQ(summary->size(), bases->size());
    for (std::size_t i = 0; i < bases->size(); ++i) EXPECT_EQ((*summary)[i].id, (*bases)[i].id);  // same order
    for (const auto& s : *summary) {
        if (s.id == busy) {
            EXPECT_EQ(s.name, "Occupée");
            EXPECT_EQ(s.doc_count, 3u);
            EXPECT_EQ(s.linked_doc_count, 2u);
            EXPECT_EQ(s.sync_status, "syncing");
        } else if (s.id == failed) {
            EXPECT_EQ(s.doc_count, 0u);
            EXPECT_EQ(s.sync_status, "error");
        } else {
            EXPECT_EQ(s.doc_count, 1u);
            EXPECT_EQ(s.linked_doc_count, 0u);
            EXPECT_EQ(s.sync_status, "ready");
            EXPECT_EQ(s.status, "ready");
        }
    }
}

TEST_F(HeartbeatSummary, SourceTypesAndLinkStatesMatchByExactSpelling) {
    const std::string spelled = make_base("Casse");
    const std::string bare = make_base("Sans lien");
    // None of these states is exactly "syncing" or "error", and "pending" is neither, so three
    // links still fold to "ready".
    exec("INSERT INTO context_links (id, knowledge_base_id, link_type, path, last_sync_status) VALUES "
         "('l1', '" + spelled + "', 'folder', '/a', 'Syncing'), ('l2', '" + spelled + "', 'folder', '/b', 'ERROR'), "
         "('l3', '" + spelled + "', 'folder', '/c', 'pending')");
    // d1 and d2 carry a link id but misspell the source type, so the count must go by source_type
    // and not by link_id; only d4 matches.
    exec("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, source_type, link_id) VALUES "
         "('d1', '" + spelled + "', 'a', 'a', 'ready', 'Linked', 'l1'), ('d2', '" + spelled + "', 'b', 'b', 'ready', 'linked ', 'l1'), "
         "('d3', '" + spelled + "', 'c', 'c', 'ready', '', NULL), ('d4', '" + spelled + "', 'd', 'd', 'ready', 'linked', 'l3'), "
         "('d5', '" + bare + "', 'e', 'e', 'ready', 'upload', NULL)");

    auto summary = summarize_bases_for_heartbeat(store);
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_EQ(summary->size(), 2u);
    for (const auto& s : *summary) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.sync_status, "ready");  // "Syncing" and "ERROR" are other states
        if (s.id == spelled) {
            EXPECT_EQ(s.doc_count, 4u);
            EXPECT_EQ(s.linked_doc_count, 1u);  // "Linked", "linked " and "" are not "linked"
        } else {
            // A base with no links at all also reports "ready", as checked above for both bases.
            EXPECT_EQ(s.doc_count, 1u);
            EXPECT_EQ(s.linked_doc_count, 0u);
        }
    }
}

}  // namespace
}  // namespace tolvaranix::store::testing
