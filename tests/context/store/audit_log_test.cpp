#include "context/store/audit_log.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "fault_vfs.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store {
namespace {

using namespace tolvaranix::store::testing;
using tolvaranix::testing::TempDir;

class AuditLogTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<CountingKeyProvider> keys = std::make_shared<CountingKeyProvider>();
    ContextStore store{faulty_config(tmp.path(), keys)};
};

TEST_F(AuditLogTest, AppendStoresTheEntryAndListingReadsItBack) {
    append_audit_log(store, AuditAction::Delete, "document", "doc-1",
                     nlohmann::json{{"sourceType", "upload"}, {"filename", "a.md"}, {"knowledgeBaseId", "kb"}});
    auto entries = list_audit_entries(store, 100, std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    const AuditLogEntry& e = entries->front();
    EXPECT_EQ(e.action, "delete");
    EXPECT_EQ(e.target_type, "document");
    EXPECT_EQ(e.target_id, "doc-1");
    EXPECT_EQ(e.details, R"({"filename":"a.md","knowledgeBaseId":"kb","sourceType":"upload"})");
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.id[14], '4');
    EXPECT_EQ(e.created_at.substr(e.created_at.size() - 6), "+00:00");
}

TEST_F(AuditLogTest, ActionTexts) {
    EXPECT_EQ(audit_action_text(AuditAction::Index), "index");
    EXPECT_EQ(audit_action_text(AuditAction::IndexError), "index_error");
    EXPECT_EQ(audit_action_text(AuditAction::Delete), "delete");
    EXPECT_EQ(audit_action_text(AuditAction::AgentAccess), "agent_access");
}

TEST_F(AuditLogTest, NestedDetailsAreSortedAtEveryLevelAndReturnedUnparsed) {
    nlohmann::json details = nlohmann::json::object();
    details["z"] = nlohmann::json{{"b", 1}, {"a", nlohmann::json::array({nlohmann::json{{"y", 2.5}, {"x", 1.0}}})}};
    details["Z"] = "é\n";
    append_audit_log(store, AuditAction::AgentAccess, "chat", std::nullopt, details);
    auto entries = list_audit_entries(store, 10, std::nullopt).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].details, "{\"Z\":\"é\\n\",\"z\":{\"a\":[{\"x\":1.0,\"y\":2.5}],\"b\":1}}");
}

TEST_F(AuditLogTest, AbsentPartsAreNullInTheTableAndInTheJsonForm) {
    append_audit_log(store, AuditAction::Index, std::nullopt, std::nullopt, std::nullopt);
    auto nulls = store.with_context_db_read([](Db& db) {
        return db.query_row("SELECT (target_type IS NULL) + (target_id IS NULL) + (details IS NULL) FROM audit_log",
                            [](const Statement& r) { return r.get_int64(0); });
    });
    EXPECT_EQ(nulls.value(), 3);
    auto entries = list_audit_entries(store, 10, std::nullopt).value();
    ASSERT_EQ(entries.size(), 1u);
    const std::string text = json::write_record(entries[0]);
    EXPECT_EQ(text, "{\"id\":\"" + entries[0].id + "\",\"action\":\"index\",\"targetType\":null,\"targetId\":null,"
                    "\"details\":null,\"createdAt\":\"" + entries[0].created_at + "\"}");
}

TEST_F(AuditLogTest, LimitsAndFilter) {
    ASSERT_TRUE(store.with_context_db([](Db& db) -> Status {
        for (int i = 0; i < 520; ++i) {
            const auto action = i % 4 == 0 ? AuditAction::Delete : AuditAction::Index;
            if (auto s = insert_audit_entry(db, action, "document", std::to_string(i), std::nullopt); !s) return s;
        }
        return {};
    }));
    struct Case {
        std::uint32_t limit;
        std::optional<std::string> filter;
        std::size_t expected;
    };
    const Case cases[] = {
        {0, std::nullopt, 0},   {1, std::nullopt, 1},     {100, std::nullopt, 100},
        {499, std::nullopt, 499}, {500, std::nullopt, 500}, {1000, std::nullopt, 500},
        {1000, "delete", 130},  {3, "delete", 3},         {1000, "", 0},
        {1000, "Delete", 0},    {1000, "nothing", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limit << " " << c.filter.value_or("(none)"));
        auto entries = list_audit_entries(store, c.limit, c.filter);
        ASSERT_TRUE(entries) << entries.error();
        EXPECT_EQ(entries->size(), c.expected);
        for (std::size_t i = 1; i < entries->size(); ++i) {
            EXPECT_GE((*entries)[i - 1].created_at, (*entries)[i].created_at) << "newest first";
        }
        if (c.filter) {
            for (const auto& e : *entries) EXPECT_EQ(e.action, *c.filter);
        }
    }
}

TEST_F(AuditLogTest, LogStaysBoundedAndDropsTheOldest) {
    std::string oldest;
    ASSERT_TRUE(store.with_context_db([&](Db& db) -> Status {
        for (int i = 0; i < 2000; ++i) {
            if (auto s = insert_audit_entry(db, AuditAction::Index, "document", std::to_string(i), std::nullopt); !s) {
                return s;
            }
        }
        auto first = db.query_row("SELECT id FROM audit_log ORDER BY created_at ASC LIMIT 1",
                                  [](const Statement& r) { return r.get_text(0); });
        if (!first) return fail(first.error());
        oldest = *first;
        return {};
    }));
    // The 2001st entry arrives through the public, one-cycle path.
    append_audit_log(store, AuditAction::Delete, "knowledge_base", "kb", nlohmann::json{{"documentCount", 3}});
    auto state = store.with_context_db_read([&](Db& db) -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto total = count_rows(db, "audit_log");
        if (!total) return fail(total.error());
        auto gone = db.query_row("SELECT COUNT(*) FROM audit_log WHERE id = ?1",
                                 [](const Statement& r) { return r.get_int64(0); }, oldest);
        if (!gone) return fail(gone.error());
        return std::make_pair(*total, *gone);
    });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->first, 2000);
    EXPECT_EQ(state->second, 0);
    auto newest = list_audit_entries(store, 1, std::nullopt).value();
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].details, "{\"documentCount\":3}");
}

TEST_F(AuditLogTest, ABatchOfEntriesIsKeptToTheSameBound) {
    std::vector<AuditEntryWrite> entries;
    for (int i = 0; i < 2100; ++i)
        entries.push_back({AuditAction::Index, "document", std::to_string(i), nlohmann::json{{"n", i}}});
    ASSERT_TRUE(store.with_context_db([&](Db& db) { return insert_audit_entries(db, entries); }));
    auto total = store.with_context_db_read([](Db& db) { return count_rows(db, "audit_log"); });
    EXPECT_EQ(total.value(), 2000);
    ASSERT_TRUE(store.with_context_db([](Db& db) { return insert_audit_entries(db, {}); }));
}

TEST_F(AuditLogTest, WholeSecondsSortBeforeFractionsOfTheSameSecond) {
    ASSERT_TRUE(store.with_context_db([](Db& db) {
        return db.exec("INSERT INTO audit_log VALUES ('frac', 'index', NULL, NULL, NULL, '2026-01-02T03:04:05.001+00:00');"
                       "INSERT INTO audit_log VALUES ('whole', 'index', NULL, NULL, NULL, '2026-01-02T03:04:05+00:00');"
                       "INSERT INTO audit_log VALUES ('next', 'index', NULL, NULL, NULL, '2026-01-02T03:04:06+00:00');");
    }));
    auto entries = list_audit_entries(store, 10, std::nullopt).value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "next");
    EXPECT_EQ(entries[1].id, "frac");
    EXPECT_EQ(entries[2].id, "whole");
}

TEST_F(AuditLogTest, AFailedAppendIsSilentAndWritesNothing) {
    ASSERT_TRUE(store.ensure_context_db());
    const std::string bytes = file_bytes(tmp / "context.db.enc");
    fault_plan().fail_all = true;
    ::testing::internal::CaptureStderr();
    append_audit_log(store, AuditAction::Delete, "document", "d", std::nullopt);
    store.wait_for_posted_writes();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    fault_plan().fail_all = false;
    EXPECT_EQ(file_bytes(tmp / "context.db.enc"), bytes);
    EXPECT_EQ(list_audit_entries(store, 10, std::nullopt).value().size(), 0u);

    // A store that cannot open its database at all: still no failure.
    ContextStore broken(tmp.path(), std::make_shared<CountingKeyProvider>(0x99));
    append_audit_log(broken, AuditAction::Delete, "document", "d", std::nullopt);
    auto listed = list_audit_entries(broken, 10, std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().rfind("CryptUnprotectData: ", 0), 0u);
}

TEST_F(AuditLogTest, NullInARequiredColumnFailsTheWholeListing) {
    ASSERT_TRUE(store.with_context_db([](Db& db) {
        return db.exec("CREATE TABLE tmp_audit AS SELECT * FROM audit_log;"
                       "DROP TABLE audit_log;"
                       "CREATE TABLE audit_log (id TEXT, action TEXT, target_type TEXT, target_id TEXT, details TEXT,"
                       " created_at TEXT);"
                       "INSERT INTO audit_log VALUES ('a', 'index', NULL, NULL, NULL, '2026-01-01T00:00:00+00:00');"
                       "INSERT INTO audit_log VALUES ('b', NULL, NULL, NULL, NULL, '2025-01-01T00:00:00+00:00');");
    }));
    auto listed = list_audit_entries(store, 10, std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Invalid column type Null at index: 1, name: action");
}

}  // namespace
}  // namespace tolvaranix::store
