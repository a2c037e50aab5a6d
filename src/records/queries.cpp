#include "records/queries.hpp"

#include <sqlite3.h>

#include "base/unicode.hpp"

namespace tolvaranix::records {

std::vector<std::string> make_sql_placeholders(std::span<const std::string> ids) {
    return std::vector<std::string>(ids.size(), "?");
}

std::vector<SqlParam> collect_sql_params(std::span<const std::string> ids) {
    std::vector<SqlParam> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(std::in_place_type<std::string>, id);
    return out;
}

std::string quote_fts_term(std::string_view word) {
    std::string out;
    out.reserve(word.size() + 2);
    out.push_back('"');
    for (char c : word) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::vector<std::string> collect_fts_terms(std::string_view query) {
    std::vector<std::string> terms;
    for (std::string_view word : base::split_ws(query)) terms.push_back(quote_fts_term(word));
    return terms;
}

std::optional<std::string> build_fts_match_query(std::string_view query) {
    const std::vector<std::string> terms = collect_fts_terms(query);
    if (terms.empty()) return std::nullopt;
    std::string out;
    for (const auto& t : terms) {
        if (!out.empty()) out.push_back(' ');
        out += t;
    }
    return out;
}

namespace {

// A column that must hold valid UTF-8 text.
bool read_text(sqlite3_stmt* stmt, int col, std::string& out) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    const int n = sqlite3_column_bytes(stmt, col);
    const std::string_view s = p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
    if (!base::is_valid_utf8(s)) return false;
    out.assign(s);
    return true;
}

bool read_optional_text(sqlite3_stmt* stmt, int col, std::optional<std::string>& out) {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) {
        out.reset();
        return true;
    }
    std::string s;
    if (!read_text(stmt, col, s)) return false;
    out = std::move(s);
    return true;
}

std::unexpected<Error> step_error(sqlite3_stmt* stmt) {
    if (!stmt) return fail(sqlite3_errstr(SQLITE_MISUSE));
    return fail(sqlite3_errmsg(sqlite3_db_handle(stmt)));
}

enum class Step { row, end, error };

// Steps to the next row that `read` accepts, left in `row`.
template <class Row, class Read>
Step step_readable(sqlite3_stmt* stmt, Read read, Row& row) {
    if (!stmt) return Step::error;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return Step::end;
        if (rc != SQLITE_ROW) return Step::error;
        row = Row{};
        if (read(stmt, row)) return Step::row;
    }
}

template <class Row, class Read>
Result<std::optional<Row>> next_readable(sqlite3_stmt* stmt, Read read) {
    Row row{};
    switch (step_readable(stmt, read, row)) {
        case Step::row: return std::optional<Row>(std::move(row));
        case Step::end: return std::optional<Row>();
        case Step::error: break;
    }
    return step_error(stmt);
}

// Takes the rows `next` gives up to the end, then resets the statement
// whatever the outcome.
template <class Row, class Next>
Result<std::vector<Row>> collect_each(sqlite3_stmt* stmt, Next next) {
    std::vector<Row> rows;
    for (;;) {
        // The message is read (by `next`) before the reset.
        Result<std::optional<Row>> row = next(stmt);
        if (row && *row) {
            rows.push_back(std::move(**row));
            continue;
        }
        Result<std::vector<Row>> out = row ? Result<std::vector<Row>>(std::move(rows))
                                           : Result<std::vector<Row>>(fail(std::move(row.error())));
        if (stmt) sqlite3_reset(stmt);
        return out;
    }
}

// Reads every readable row, then resets the statement whatever the outcome.
template <class Row, class Read>
Result<std::vector<Row>> collect_rows(sqlite3_stmt* stmt, Read read) {
    return collect_each<Row>(stmt, [read](sqlite3_stmt* s) { return next_readable<Row>(s, read); });
}

bool read_id_row(sqlite3_stmt* stmt, std::string& id) { return read_text(stmt, 0, id); }

bool read_path_row(sqlite3_stmt* stmt, DocumentPathRow& row) {
    return read_text(stmt, 0, row.id) && read_optional_text(stmt, 1, row.relative_path);
}

bool read_file_row(sqlite3_stmt* stmt, DocumentFileRow& row) {
    return read_text(stmt, 0, row.id) && read_text(stmt, 1, row.filepath) &&
           read_text(stmt, 2, row.source_type);
}

}  // namespace

Result<std::vector<std::string>> collect_link_document_ids(sqlite3_stmt* stmt) {
    return collect_rows<std::string>(stmt, read_id_row);
}

Result<std::optional<DocumentPathRow>> read_id_path_row(sqlite3_stmt* stmt) {
    return next_readable<DocumentPathRow>(stmt, read_path_row);
}

Result<std::vector<DocumentPathRow>> collect_link_document_paths(sqlite3_stmt* stmt) {
    return collect_each<DocumentPathRow>(stmt, read_id_path_row);
}

Result<std::optional<DocumentFileRow>> read_document_file_row(sqlite3_stmt* stmt) {
    return next_readable<DocumentFileRow>(stmt, read_file_row);
}

Result<std::vector<DocumentFileRow>> collect_kb_document_files(sqlite3_stmt* stmt) {
    return collect_each<DocumentFileRow>(stmt, read_document_file_row);
}

std::vector<std::string> collect_knowledge_base_ids(std::vector<KnowledgeBase> bases) {
    std::vector<std::string> ids;
    ids.reserve(bases.size());
    for (auto& b : bases) ids.push_back(std::move(b.id));
    return ids;
}

std::vector<std::string> collect_document_ids_from_pairs(std::vector<DocumentPathRow> rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (auto& r : rows) ids.push_back(std::move(r.id));
    return ids;
}

}  // namespace tolvaranix::records
