// A small RAII layer over SQLite for every store of the host.
//
// Db owns one connection; Statement owns one prepared statement and must not
// outlive its Db. Every connection opened here keeps temporary tables, sorts
// and statement journals in memory (temp_store=MEMORY, set before anything
// else: Debian's library would write them in the clear under /var/tmp), has a
// busy timeout of 5000 ms and enforces foreign keys (Debian's library leaves
// them off by default).
// Values reach SQL only as bound parameters, numbered from 1.
//
// Column reads are strict: reading a column as a type it does not hold fails
// with a text ("Invalid column type Null at index: 0, name: id"); NULL is read
// only through the optional getters. Integers read as int32 fail when out of
// range; texts must be valid UTF-8. Errors otherwise are the library's own
// messages, passed on unchanged, but for a write that found no space left on
// its file system: kind disk_full, text "plus d'espace libre sur le disque".
//
// Neither type is thread-safe: a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvaranix::store {

enum class ColumnType { integer, real, text, blob, null };

class Db;
struct SideFiles;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Status bind_null(int index);
    Status bind_int64(int index, std::int64_t value);
    Status bind_text(int index, std::string_view value);
    Status bind_blob(int index, std::span<const std::uint8_t> value);

    // One overload per value kind; optional values bind NULL when empty.
    Status bind(int index, std::nullopt_t) { return bind_null(index); }
    Status bind(int index, std::string_view v) { return bind_text(index, v); }
    Status bind(int index, const std::string& v) { return bind_text(index, v); }
    Status bind(int index, const char* v) { return bind_text(index, v); }
    Status bind(int index, std::span<const std::uint8_t> v) { return bind_blob(index, v); }
    Status bind(int index, const std::vector<std::uint8_t>& v) { return bind_blob(index, v); }
    // No column of the store holds a real: a double is refused rather than
    // bound as a bool.
    Status bind(int index, double v) = delete;
    Status bind(int index, bool v) { return bind_int64(index, v ? 1 : 0); }
    template <class I>
        requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
    Status bind(int index, I v) {
        return bind_int64(index, static_cast<std::int64_t>(v));
    }
    template <class T>
    Status bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind_null(index);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... A>
    Status bind_all(const A&... args) {
        int index = 0;
        Status status;
        ((status = status ? bind(++index, args) : status), ...);
        return status;
    }

    // Advances: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs to completion; returns the rows changed by this statement.
    Result<std::int64_t> execute();
    // Makes the statement runnable again, keeping its bindings.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string column_name(int index) const;
    ColumnType column_type(int index) const;
    bool is_null(int index) const;

    Result<std::string> get_text(int index) const;
    Result<std::optional<std::string>> get_optional_text(int index) const;
    Result<std::int64_t> get_int64(int index) const;
    Result<std::optional<std::int64_t>> get_optional_int64(int index) const;
    Result<std::int32_t> get_int32(int index) const;
    Result<std::vector<std::uint8_t>> get_blob(int index) const;
    // Views into the current row, valid until the next step or reset: for
    // scans that must not copy every value.
    Result<std::string_view> get_text_view(int index) const;
    Result<std::span<const std::uint8_t>> get_blob_view(int index) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Db;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_index(int index) const;
    std::unexpected<Error> wrong_type(int index) const;
    Status bind_result(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Db {
public:
    // Read-write, created when missing, URI names accepted, no per-connection
    // mutex: how every store opens its file.
    static constexpr int default_flags = 0x02 | 0x04 | 0x40 | 0x8000;

    // `vfs`: the SQLite VFS to open through; null for the default one.
    static Result<Db> open(const std::filesystem::path& path, int flags = default_flags, const char* vfs = nullptr);
    // A private in-memory database, set up like a file connection.
    static Result<Db> open_memory();

    Db(Db&& other) noexcept;
    Db& operator=(Db&&) = delete;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Runs a batch of statements separated by ';'; stops at the first failure.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The connection's own statement of `sql`, reset with its bindings
    // cleared: prepared at its first use and kept while the connection is
    // open, for the statements a caller runs thousands of times. The pointer
    // stays valid until the Db closes.
    Result<Statement*> cached(std::string_view sql);
    // Resets every statement of the connection left part-way, so that none
    // keeps a read open past its owner's transaction.
    void reset_busy_statements();

    // Prepares, binds ?1.. and runs one statement; returns the rows it changed.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(args...); !s) return fail(s.error());
        return stmt->execute();
    }

    // Reads the first row through `read(const Statement&) -> Result<T>`;
    // no row fails with "Query returned no rows".
    template <class F, class... A>
    auto query_row(std::string_view sql, F&& read, const A&... args)
        -> std::invoke_result_t<F, const Statement&> {
        auto stmt = prepare(sql);
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(args...); !s) return fail(s.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return fail("Query returned no rows");
        return read(*stmt);
    }

    // query_row on the connection's cached statement of `sql`, reset after the read.
    template <class F, class... A>
    auto query_row_cached(std::string_view sql, F&& read, const A&... args)
        -> std::invoke_result_t<F, const Statement&> {
        auto stmt = cached(sql);
        if (!stmt) return fail(stmt.error());
        struct Reset {
            Statement* s;
            ~Reset() { s->reset(); }
        } reset{*stmt};
        if (auto s = (*stmt)->bind_all(args...); !s) return fail(s.error());
        auto row = (*stmt)->step();
        if (!row) return fail(row.error());
        if (!*row) return fail("Query returned no rows");
        return read(static_cast<const Statement&>(**stmt));
    }

    std::int64_t total_changes() const;
    // False while a transaction opened by BEGIN is still open.
    bool autocommit() const;
    // Whether a transaction is open in the library itself: false once SQLite
    // ended it on its own (a full disk, an I/O error), whatever autocommit()
    // says of the owner's savepoint.
    bool in_transaction() const;

    // While the owner holds a transaction of its own (a store cycle), the
    // statements BEGIN, COMMIT/END and ROLLBACK run through exec() open,
    // release and roll back one savepoint inside it, and autocommit() tells
    // whether that savepoint is open. end_outer_transaction() returns true
    // when it was left open (it is then still in place).
    void begin_outer_transaction();
    bool end_outer_transaction();

    sqlite3* handle() const { return db_; }
    // Unique to this connection within the process: caches of what one
    // connection read tell it apart from another on the same or another file.
    std::uint64_t serial() const { return serial_; }

    // Where files kept beside this connection's database go, and their key:
    // null when the owner lends none (they are then not kept).
    const SideFiles* side_files() const { return side_files_.get(); }
    void set_side_files(std::shared_ptr<const SideFiles> files) { side_files_ = std::move(files); }

private:
    explicit Db(sqlite3* db) : db_(db) {}
    static Result<Db> setup(sqlite3* db);
    Status exec_raw(std::string_view sql);

    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
    };

    sqlite3* db_ = nullptr;
    std::uint64_t serial_ = 0;
    bool outer_ = false;
    bool inner_open_ = false;
    std::shared_ptr<const SideFiles> side_files_;
    // Finalised before the connection closes.
    std::unordered_map<std::string, Statement, SqlHash, std::equal_to<>> cache_;
};

// Steps `stmt` to its end, reading each row through `read`; a failed step or
// read fails the whole list (a short list would pass for a complete one).
template <class T, class F>
Result<std::vector<T>> collect_rows(Statement& stmt, F&& read) {
    std::vector<T> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto item = read(static_cast<const Statement&>(stmt));
        if (!item) return fail(item.error());
        out.push_back(std::move(*item));
    }
}

}  // namespace tolvaranix::store
