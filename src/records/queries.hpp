// Small builders for the statements the stores make at run time: the IN list
// of knowledge-base ids, the quoted terms of a full-text MATCH, the collectors
// of three document queries, and two id projections.
//
// Nothing here opens a database. The collectors take a statement the caller
// has prepared and bound (a store::Statement gives it through handle()),
// read it to the end and reset it. A row whose columns do not read (NULL, a
// number or a blob where a text is required, invalid UTF-8) is left out; a
// failed step is an error, never a shorter list taken for the whole one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "records/context_records.hpp"

struct sqlite3_stmt;

namespace tolvaranix::records {

// One value for one "?" of a statement. The id lists give texts; a caller
// appends its own MATCH text and limit after them.
using SqlParam = std::variant<std::string, std::int64_t>;

// One "?" per id; the caller joins them with ", " into its IN (…) list.
std::vector<std::string> make_sql_placeholders(std::span<const std::string> ids);
// One text parameter per id, same order as the placeholders.
std::vector<SqlParam> collect_sql_params(std::span<const std::string> ids);

// A word as one FTS5 phrase: in double quotes, its own double quotes doubled.
std::string quote_fts_term(std::string_view word);
// The quoted words of a query cut at White_Space, empty pieces skipped.
std::vector<std::string> collect_fts_terms(std::string_view query);
// The terms joined with one space (all required), or nothing when the query
// has no word.
std::optional<std::string> build_fts_match_query(std::string_view query);

struct DocumentPathRow {
    std::string id;
    std::optional<std::string> relative_path;

    bool operator==(const DocumentPathRow&) const = default;
};

struct DocumentFileRow {
    std::string id;
    std::string filepath;
    std::string source_type;

    bool operator==(const DocumentFileRow&) const = default;
};

// Column 0: id.
Result<std::vector<std::string>> collect_link_document_ids(sqlite3_stmt* stmt);

// The next readable (id, relative_path) row, or nothing at the end of the
// rows. Does not reset the statement.
Result<std::optional<DocumentPathRow>> read_id_path_row(sqlite3_stmt* stmt);
// Columns 0, 1: id, relative_path (NULL reads as none).
Result<std::vector<DocumentPathRow>> collect_link_document_paths(sqlite3_stmt* stmt);

// The next readable (id, filepath, source_type) row, or nothing at the end.
// Does not reset the statement.
Result<std::optional<DocumentFileRow>> read_document_file_row(sqlite3_stmt* stmt);
// Columns 0, 1, 2: id, filepath, source_type.
Result<std::vector<DocumentFileRow>> collect_kb_document_files(sqlite3_stmt* stmt);

std::vector<std::string> collect_knowledge_base_ids(std::vector<KnowledgeBase> bases);
std::vector<std::string> collect_document_ids_from_pairs(std::vector<DocumentPathRow> rows);

}  // namespace tolvaranix::records
