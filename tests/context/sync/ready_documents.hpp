// The link's documents a search can find: 'ready' with chunks.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "context/store/context_store.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::testing {

// Relative path → document id.
inline std::map<std::string, std::string> ready_link_documents(store::ContextStore& store, const std::string& link) {
    // Both conditions must hold: a row marked 'ready' without a chunk is left out, and so is one
    // with chunks under another status.
    auto rows = store.with_context_db_read([&](store::Db& db) -> Result<std::map<std::string, std::string>> {
        auto stmt = db.prepare(
            "SELECT relative_path, id FROM documents d WHERE link_id = ?1 AND status = 'ready' AND "
            "EXISTS (SELECT 1 FROM chunks c WHERE c.document_id = d.id)");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(link); !s) return fail(s.error());
        std::map<std::string, std::string> out;
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            // A step gives an error, a false value once the rows run out, or a true one with a row
            // to read.
            if (!*row) break;
            out.emplace(stmt->get_text(0).value(), stmt->get_text(1).value());
        }
        return out;
    });
    // A failed read fails the calling test without stopping it: the caller goes on with an empty
    // map.
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::map<std::string, std::string>{};
}

}  // namespace tolvaranix::testing
