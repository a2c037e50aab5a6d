#include "context/store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/errno_text.hpp"

namespace tolvaranix::store {
namespace {

const char* type_name(ColumnType t) {
    switch (t) {
        case ColumnType::integer: return "Integer";
        case ColumnType::real: return "Real";
        case ColumnType::text: return "Text";
        case ColumnType::blob: return "Blob";
        case ColumnType::null: return "Null";
    }
    return "Null";
}

// A write that found its file system full: SQLite's own code, or an I/O
// error whose system error says so (the log's index growing, a truncation).
bool disk_full(sqlite3* db, int rc) {
    if ((rc & 0xff) == SQLITE_FULL) return true;
    if ((rc & 0xff) != SQLITE_IOERR || !db) return false;
    const int err = sqlite3_system_errno(db);
    return err == ENOSPC || err == EDQUOT;
}

Error library_error(sqlite3* db, int rc) {
    if (disk_full(db, rc)) return Error(ErrorKind::disk_full, base::errno_text(ENOSPC));
    // The connection's message is the precise one; a bare code (bind
    // failures, a missing connection) still has its generic text.
    if (db && sqlite3_errcode(db) == rc) return Error(sqlite3_errmsg(db));
    return Error(sqlite3_errstr(rc));
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Text is mostly ASCII: eight bytes at a time while no high bit is set.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += len;
    }
    return true;
}

enum class TransactionVerb { none, begin, commit, rollback };

// The transaction statement `sql` is, when it holds that one statement alone
// (any other word, or a second statement, makes it none).
TransactionVerb transaction_verb(std::string_view sql) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : sql) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return TransactionVerb::none;
        word.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
    }
    if (!word.empty()) words.push_back(word);
    if (words.empty() || words.size() > 3) return TransactionVerb::none;
    const std::string& verb = words[0];
    std::size_t i = 1;
    TransactionVerb out = TransactionVerb::none;
    if (verb == "BEGIN") {
        out = TransactionVerb::begin;
        if (i < words.size() && (words[i] == "DEFERRED" || words[i] == "IMMEDIATE" || words[i] == "EXCLUSIVE")) ++i;
    } else if (verb == "COMMIT" || verb == "END") {
        out = TransactionVerb::commit;
    } else if (verb == "ROLLBACK") {
        out = TransactionVerb::rollback;
    }
    if (i < words.size() && words[i] == "TRANSACTION") ++i;
    return i == words.size() ? out : TransactionVerb::none;
}

}  // namespace

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind_result(int rc) const {
    if (rc == SQLITE_OK) return {};
    return fail(library_error(db_, rc));
}

Status Statement::bind_null(int index) { return bind_result(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
    return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
    // A non-null pointer even for "": a null one would bind NULL.
    const char* data = value.data() ? value.data() : "";
    return bind_result(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    return bind_result(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(library_error(db_, rc));
}

Result<std::int64_t> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row) return fail(row.error());
        if (!*row) break;
    }
    return sqlite3_changes64(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

bool Statement::is_null(int index) const { return column_type(index) == ColumnType::null; }

Status Statement::check_index(int index) const {
    if (index < 0 || index >= column_count()) return fail(fmt::format("Invalid column index: {}", index));
    return {};
}

std::unexpected<Error> Statement::wrong_type(int index) const {
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(column_type(index)), index,
                            column_name(index)));
}

Result<std::string_view> Statement::get_text_view(int index) const {
    if (auto s = check_index(index); !s) return fail(s.error());
    if (column_type(index) != ColumnType::text) return wrong_type(index);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    std::string_view text(p ? p : "", static_cast<std::size_t>(n));
    if (!valid_utf8(text)) {
        return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8", index));
    }
    return text;
}

Result<std::string> Statement::get_text(int index) const {
    auto view = get_text_view(index);
    if (!view) return fail(view.error());
    return std::string(*view);
}

Result<std::optional<std::string>> Statement::get_optional_text(int index) const {
    if (auto s = check_index(index); !s) return fail(s.error());
    if (is_null(index)) return std::optional<std::string>{};
    auto text = get_text(index);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::get_int64(int index) const {
    if (auto s = check_index(index); !s) return fail(s.error());
    if (column_type(index) != ColumnType::integer) return wrong_type(index);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::get_optional_int64(int index) const {
    if (auto s = check_index(index); !s) return fail(s.error());
    if (is_null(index)) return std::optional<std::int64_t>{};
    auto v = get_int64(index);
    if (!v) return fail(v.error());
    return std::optional<std::int64_t>(*v);
}

Result<std::int32_t> Statement::get_int32(int index) const {
    auto v = get_int64(index);
    if (!v) return fail(v.error());
    if (*v < INT32_MIN || *v > INT32_MAX) return fail(fmt::format("Integer {} out of range at index {}", *v, index));
    return static_cast<std::int32_t>(*v);
}

Result<std::span<const std::uint8_t>> Statement::get_blob_view(int index) const {
    if (auto s = check_index(index); !s) return fail(s.error());
    if (column_type(index) != ColumnType::blob) return wrong_type(index);
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return std::span<const std::uint8_t>(p, p ? static_cast<std::size_t>(n) : 0);
}

Result<std::vector<std::uint8_t>> Statement::get_blob(int index) const {
    auto view = get_blob_view(index);
    if (!view) return fail(view.error());
    return std::vector<std::uint8_t>(view->begin(), view->end());
}

// --- Db ---

Result<Db> Db::setup(sqlite3* raw) {
    static std::atomic<std::uint64_t> opened{0};
    Db db(raw);
    db.serial_ = ++opened;
    sqlite3_extended_result_codes(raw, 0);
    if (auto s = db.exec("PRAGMA temp_store = MEMORY;"); !s) return fail(s.error());
    sqlite3_busy_timeout(raw, 5000);
    if (auto s = db.exec("PRAGMA foreign_keys = ON;"); !s) return fail(s.error());
    return db;
}

Result<Db> Db::open(const std::filesystem::path& path, int flags, const char* vfs) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
    if (rc != SQLITE_OK) {
        Error message = disk_full(raw, rc) ? library_error(raw, rc)
                                           : Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return fail(std::move(message));
    }
    return setup(raw);
}

Result<Db> Db::open_memory() { return open(":memory:"); }

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      serial_(std::exchange(other.serial_, 0)),
      outer_(std::exchange(other.outer_, false)),
      inner_open_(std::exchange(other.inner_open_, false)),
      side_files_(std::move(other.side_files_)),
      cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

Db::~Db() {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

Result<Statement*> Db::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        auto prepared = prepare(sql);
        if (!prepared) return fail(prepared.error());
        it = cache_.emplace(std::string(sql), std::move(*prepared)).first;
    } else {
        it->second.reset();
        it->second.clear_bindings();
    }
    return &it->second;
}

void Db::reset_busy_statements() {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
        if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
    }
}

Status Db::exec(std::string_view sql) {
    if (outer_) {
        // "BEGIN; …" in one batch: the BEGIN first, then the rest.
        if (const auto semi = sql.find(';'); semi != std::string_view::npos && semi + 1 < sql.size() &&
                                             transaction_verb(sql.substr(0, semi)) != TransactionVerb::none) {
            if (auto s = exec(sql.substr(0, semi)); !s) return s;
            return exec(sql.substr(semi + 1));
        }
        switch (transaction_verb(sql)) {
            case TransactionVerb::none: break;
            case TransactionVerb::begin: {
                if (inner_open_) return fail("cannot start a transaction within a transaction");
                auto s = exec_raw("SAVEPOINT tlx_work;");
                if (s) inner_open_ = true;
                return s;
            }
            case TransactionVerb::commit: {
                if (!inner_open_) return fail("cannot commit - no transaction is active");
                auto s = exec_raw("RELEASE tlx_work;");
                if (s) inner_open_ = false;
                return s;
            }
            case TransactionVerb::rollback: {
                if (!inner_open_) return fail("cannot rollback - no transaction is active");
                inner_open_ = false;
                return exec_raw("ROLLBACK TO tlx_work; RELEASE tlx_work;");
            }
        }
    }
    return exec_raw(sql);
}

void Db::begin_outer_transaction() {
    outer_ = true;
    inner_open_ = false;
}

bool Db::end_outer_transaction() {
    outer_ = false;
    return std::exchange(inner_open_, false);
}

Status Db::exec_raw(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error error = disk_full(db_, rc) ? library_error(db_, rc) : Error(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return fail(std::move(error));
}

Result<Statement> Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(library_error(db_, rc));
    }
    if (!stmt) return fail("Instruction SQL vide");
    return Statement(db_, stmt);
}

std::int64_t Db::total_changes() const { return sqlite3_total_changes64(db_); }
bool Db::autocommit() const { return outer_ ? !inner_open_ : sqlite3_get_autocommit(db_) != 0; }
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace tolvaranix::store
