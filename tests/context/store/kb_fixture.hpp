// Fixture of the knowledge-store tests: a sealed store in a temp folder, the
// settings of the host pointed at that folder, and raw reads of the tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "context/store/context_store.hpp"
#include "context/store/dedup.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/linked_documents.hpp"
#include "context/store/sqlite.hpp"
#include "lib/settings_parts.hpp"
#include "fault_vfs.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::store::testing {

// Each test gets its own folder, key provider and store, so no rows pass from one to the next. The
// fault plan is shared by the process and is not reset here: a test that arms a fault has to
// disarm it.
class KbTest : public ::testing::Test {
protected:
    KbTest() {
        const char* old = std::getenv("XDG_DATA_HOME");
        // Copied before setenv, which may invalidate the pointer from getenv. An unset variable
        // leaves saved_xdg_ empty, and the destructor then unsets it again instead of setting it
        // to an empty text.
        if (old) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
    }
    ~KbTest() override {
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    // Host settings the link code reads the default extension list from.
    void write_settings(const std::string& json) {
        tolvaranix::testing::write_text(tmp.path() / "xdg" / "Tolvaranix" / "settings.json", json);
    }

    // Returns an empty id when the insert is refused. The failure is recorded but the test goes
    // on, since ASSERT_ macros cannot be used in a function that returns a value.
    std::string make_base(const std::string& name = "Base") {
        auto kb = insert_knowledge_base(store, name, "", limits);
        EXPECT_TRUE(kb) << kb.error();
        return kb ? kb->id : std::string();
    }

    // The linked-document writes a sync makes, each here on the connection
    // of a write cycle of its own.
    Result<std::string> upsert_linked(const LinkedFile& f, const lib::ContextLimitsSettings& l) {
        return store.with_context_db([&](Db& db) { return upsert_linked_document(db, f, l); });
    }
    Result<std::string> upsert_duplicate(const LinkedFile& f, std::string_view hash, std::string_view canonical,
                                         const lib::ContextLimitsSettings& l) {
        return store.with_context_db(
            [&](Db& db) { return upsert_linked_duplicate_document(db, f, hash, canonical, l); });
    }
    Status mark_ready(std::string_view id, std::string_view hash, std::string_view canonical) {
        return store.with_context_db([&](Db& db) { return mark_document_ready(db, id, hash, canonical); });
    }
    Status set_hash(std::string_view id, std::string_view hash) {
        return store.with_context_db([&](Db& db) { return set_document_content_hash(db, id, hash); });
    }
    Status record_stamp(std::string_view id, std::int64_t mtime, std::uint64_t size) {
        return store.with_context_db([&](Db& db) { return record_document_stamp(db, id, mtime, size); });
    }

    // Runs raw statements against the store, for setting up odd rows.
    void exec(const std::string& sql) {
        auto s = store.with_context_db([&](Db& db) { return db.exec(sql); });
        // ASSERT_TRUE leaves only this helper: the calling test is marked failed but carries on
        // with its next line.
        ASSERT_TRUE(s) << s.error();
    }

    // Takes the query from FROM onwards, as in "FROM documents". A failed read gives -1, which no
    // real count can equal.
    std::int64_t count(const std::string& sql_from_where) {
        auto n = store.with_context_db_read([&](Db& db) {
            return db.query_row("SELECT COUNT(*) " + sql_from_where, [](const Statement& r) { return r.get_int64(0); });
        });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }

    // Both a NULL column and a failed read give nullopt; only the failed read also marks the test
    // as failed.
    std::optional<std::string> text(const std::string& sql) {
        auto v = store.with_context_db_read([&](Db& db) {
            return db.query_row(sql, [](const Statement& r) { return r.get_optional_text(0); });
        });
        EXPECT_TRUE(v) << v.error();
        return v ? *v : std::nullopt;
    }

    // Declaration order matters: the folder comes first, then the path in it and the keys, then
    // the store that uses both. Destruction runs backwards, so the store is gone before its folder
    // is.
    tolvaranix::testing::TempDir tmp;
    std::filesystem::path data_dir = tmp.path() / "data";
    // Shared with the store, so a test can read its call count while the store uses it.
    std::shared_ptr<CountingKeyProvider> keys = std::make_shared<CountingKeyProvider>();
    ContextStore store{faulty_config(data_dir, keys)};
    // make_base() passes these limits on, so a change made by a test applies to its later inserts.
    lib::ContextLimitsSettings limits{};

private:
    std::optional<std::string> saved_xdg_;
};

}  // namespace tolvaranix::store::testing
