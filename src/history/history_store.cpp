/*
 * Turns calls on conversations into SQL, on a database that open_history first brings into shape.
 * Saving and branching settle the title, context and ids before the write, then run inside
 * in_transaction and finish with insert_messages, which numbers the messages from 0. Reads go the
 * other way: the SELECTs list their columns in the order read_thread_columns expects, so a query
 * and its reader must change together. A branch is an ordinary thread with its own copies of the
 * messages, tied to its source only by id columns.
 */
#include "history/history_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include "base/errno_text.hpp"
#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"
#include "base/text_bound.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"

namespace tolvaranix::history {
namespace {

using records::ChatMessage;
using records::ThreadListSummary;
using records::ThreadSummary;
using store::Db;
using store::Statement;

// Runs on each open, so every statement must be harmless when repeated. IF NOT EXISTS also means
// that a column added here does not reach a table that already exists. parent_thread_id and
// root_thread_id carry no foreign key, so a source can be deleted while its branches stay.
constexpr std::string_view schema_sql =
    "CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, title TEXT NOT NULL, model TEXT, "
    "context_ids TEXT NOT NULL DEFAULT '[]', parent_thread_id TEXT, fork_at_index INTEGER, "
    "root_thread_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, "
    "role TEXT NOT NULL, content TEXT NOT NULL, sort_index INTEGER NOT NULL, "
    "FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id, sort_index);";

// Columns 0 to 7 in the order of read_thread_columns. Ends with a newline so that callers can
// append their WHERE or ORDER BY directly. The count is a subquery, so a thread without messages
// is still listed, with 0.
constexpr std::string_view list_head =
    "SELECT t.id, t.title, t.model, t.parent_thread_id, t.fork_at_index, t.root_thread_id, t.updated_at,\n"
    "(SELECT COUNT(*) FROM messages m WHERE m.thread_id = t.id) AS message_count\n"
    "FROM threads t\n";

constexpr std::string_view insert_message_sql =
    "INSERT INTO messages (id, thread_id, role, content, sort_index) VALUES (?1, ?2, ?3, ?4, ?5)";

// SQLite integers are signed 64-bit, so the range is checked before narrowing: 4294967295 passes,
// while -1 and 4294967296 are errors instead of wrapping to another number.
Result<std::uint32_t> read_u32(const Statement& row, int index) {
    auto v = row.get_int64(index);
    if (!v) return fail(v.error());
    if (*v < 0 || *v > 0xFFFFFFFFLL) return fail(fmt::format("Invalid column value at index: {}", index));
    return static_cast<std::uint32_t>(*v);
}

// NULL is a success holding an empty optional, as for a thread that is not a branch; a value out
// of range is still an error.
Result<std::optional<std::uint32_t>> read_optional_u32(const Statement& row, int index) {
    if (row.is_null(index)) return std::optional<std::uint32_t>{};
    auto v = read_u32(row, index);
    if (!v) return fail(v.error());
    return std::optional<std::uint32_t>{*v};
}

// Creates the file 0600 before SQLite sees it: the conversations are private.
Status create_private_file(const std::filesystem::path& path) {
    // Without O_EXCL or O_TRUNC, a file that another caller created since the existence check is
    // opened and left as it is. The mode counts only when this call creates the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // errno is read at once, before another call can overwrite it.
    if (fd < 0) return fail(base::errno_text());
    ::close(fd);
    return {};
}

// The history open: folder, file, connection, schema.
Result<Db> open_history(const std::filesystem::path& data_dir) {
    const auto path = data_dir / history_db_name;
    std::error_code ec;
    // An existing folder is no error here, so this can run on each open.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(base::errno_text(ec));
    // exists() also answers false when it cannot tell; the creation below then meets the problem
    // and reports it.
    if (!std::filesystem::exists(path, ec)) {
        if (auto s = create_private_file(path); !s) return fail(s.error());
    }
    auto db = Db::open(path);
    if (!db) return fail(db.error());
    if (auto s = init_history_schema(*db); !s) return fail(s.error());
    return db;
}

// Stores the ids as a JSON array in one text column: ids a and b give ["a","b"], no ids give [].
std::string context_ids_text(const std::vector<std::string>& ids) {
    try {
        return nlohmann::json(ids).dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";  // not UTF-8: keep the column a valid array
    }
}

// Text that cannot be read as a list of strings gives no ids, so a damaged column does not stop
// its thread from opening.
std::vector<std::string> parse_context_ids(std::string_view text) {
    auto ids = json::read_record<std::vector<std::string>>(text);
    return ids ? std::move(*ids) : std::vector<std::string>{};
}

// A title that is blank after trimming counts as none. The first "user" message then supplies the
// title, cut by Unicode scalars and not bytes, so that no UTF-8 sequence is split; the fixed text
// serves a conversation without such a message.
std::string derive_title(const std::optional<std::string>& title, const std::vector<MessageInput>& messages) {
    if (title) {
        auto trimmed = base::trim_ws(*title);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    for (const auto& m : messages) {
        if (m.role == "user") return base::truncate_scalars(m.content, 60);
    }
    return "Conversation";
}

// Runs `work` between BEGIN IMMEDIATE and COMMIT; any failure rolls back.
template <class F>
auto in_transaction(Db& db, F&& work) -> decltype(work()) {
    // IMMEDIATE takes the write lock before `work` reads anything. A second writer thus waits
    // here, and what `work` finds, such as whether a thread exists, cannot be changed by another
    // connection before the commit.
    if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return fail(s.error());
    auto out = work();
    if (!out) {
        (void)db.exec("ROLLBACK");
        // The error of `work` is the one reported; the outcome of the rollback is dropped.
        return out;
    }
    if (auto s = db.exec("COMMIT"); !s) {
        // A failed COMMIT may leave the transaction open or may already have ended it. Autocommit
        // is off only while one is open, and a ROLLBACK outside a transaction would itself be an
        // error.
        if (!db.autocommit()) (void)db.exec("ROLLBACK");
        return fail(s.error());
    }
    return out;
}

// Call it inside a transaction and on a thread that has no messages yet: numbering restarts at 0
// on each call, and nothing in the schema refuses a duplicate sort_index.
Status insert_messages(Db& db, const std::string& thread_id, const std::vector<MessageInput>& messages) {
    auto stmt = db.prepare(insert_message_sql);
    if (!stmt) return fail(stmt.error());
    std::int64_t n = 0;
    for (const auto& m : messages) {
        // The statement is prepared once and reused; SQLite refuses new bindings on a statement
        // that has run and was not reset.
        stmt->reset();
        // Each message gets a fresh id, so message ids do not survive a second save of the same
        // conversation.
        if (auto s = stmt->bind_all(base::new_uuid_v4(), thread_id, m.role, m.content, n); !s) return s;
        if (auto r = stmt->execute(); !r) return fail(r.error());
        ++n;
    }
    return {};
}

// The eight columns a listed thread and an opened thread share, in this
// order: id, title, model, parent_thread_id, fork_at_index, root_thread_id,
// updated_at and the message count.
template <class Thread>
Status read_thread_columns(const Statement& row, Thread& t) {
    auto id = row.get_text(0);
    if (!id) return fail(id.error());
    auto title = row.get_text(1);
    if (!title) return fail(title.error());
    auto model = row.get_optional_text(2);
    if (!model) return fail(model.error());
    auto parent = row.get_optional_text(3);
    if (!parent) return fail(parent.error());
    auto fork = read_optional_u32(row, 4);
    if (!fork) return fail(fork.error());
    auto root = row.get_optional_text(5);
    if (!root) return fail(root.error());
    auto updated = row.get_text(6);
    if (!updated) return fail(updated.error());
    auto count = read_u32(row, 7);
    if (!count) return fail(count.error());
    // Assigned only after all eight reads have succeeded, so a failure leaves `t` untouched.
    t.id = std::move(*id);
    t.title = std::move(*title);
    t.model = std::move(*model);
    t.parent_thread_id = std::move(*parent);
    t.fork_at_index = *fork;
    t.root_thread_id = std::move(*root);
    t.updated_at = std::move(*updated);
    t.message_count = *count;
    return {};
}

Result<ThreadListSummary> read_list_row(const Statement& row) {
    ThreadListSummary t;
    if (auto s = read_thread_columns(row, t); !s) return fail(s.error());
    return t;
}

// `sql` may use only parameter ?1. It receives `limit` when there is one, otherwise `param`, which
// is ignored in the first case.
Result<std::vector<ThreadListSummary>> read_list(Db& db, std::string_view sql, std::string_view param,
                                                 std::optional<std::int64_t> limit) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    Status bound = limit ? stmt->bind(1, *limit) : stmt->bind(1, param);
    if (!bound) return fail(bound.error());
    return store::collect_rows<ThreadListSummary>(*stmt, read_list_row);
}

// The shared columns, then context_ids and created_at.
Result<ThreadSummary> read_thread_row(const Statement& row) {
    // Columns 8 and 9 follow the eight shared ones, so a column added to the shared set shifts
    // both indexes here.
    ThreadSummary t;
    if (auto s = read_thread_columns(row, t); !s) return fail(s.error());
    auto ctx = row.get_text(8);
    if (!ctx) return fail(ctx.error());
    auto created = row.get_text(9);
    if (!created) return fail(created.error());
    t.context_ids = parse_context_ids(*ctx);
    t.created_at = std::move(*created);
    return t;
}

}  // namespace

Status init_history_schema(Db& db) { return db.exec(schema_sql); }

// Wanted only for the side effects of opening; the connection closes on return.
Status ensure_history_db(const std::filesystem::path& data_dir) {
    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    return {};
}

// Creates the thread or overwrites it: `messages` is the complete conversation, not an addition to
// it. Returns the thread's id, which the caller needs when it passed none.
Result<std::string> save_conversation(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& thread_id,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& model,
                                      const std::vector<std::string>& context_ids,
                                      const std::vector<MessageInput>& messages) {
    if (messages.empty()) return fail("Aucun message à enregistrer");
    const std::string the_title = derive_title(title, messages);
    if (auto s = base::check_title_length(the_title); !s) return fail(s.error());
    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    // An empty id counts as none. An id that is not in the table yet is kept and becomes the new
    // thread's id.
    const std::string id = thread_id && !thread_id->empty() ? *thread_id : base::new_uuid_v4();
    // Taken once, so a new thread has equal created_at and updated_at.
    const std::string now = base::format_rfc3339_utc();
    const std::string ctx = context_ids_text(context_ids);

    return in_transaction(*db, [&]() -> Result<std::string> {
        auto exists = db->query_row("SELECT 1 FROM threads WHERE id = ?1",
                                    [](const Statement&) -> Result<bool> { return true; }, id);
        // Anything but a found row leads to the INSERT. Should the lookup itself have failed on an
        // existing thread, the primary key refuses the INSERT and the transaction rolls back.
        if (exists.value_or(false)) {
            // Leaves created_at and the parent, fork and root columns alone, so a branch that is
            // saved again remains a branch.
            auto r = db->execute(
                "UPDATE threads SET title = ?1, model = ?2, context_ids = ?3, updated_at = ?4 WHERE id = ?5",
                the_title, model, ctx, now, id);
            if (!r) return fail(r.error());
        } else {
            // A new thread is its own root, which is what its branches will inherit.
            auto r = db->execute(
                "INSERT INTO threads (id, title, model, context_ids, root_thread_id, created_at, updated_at)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                id, the_title, model, ctx, id, now, now);
            if (!r) return fail(r.error());
        }
        // Old messages go first: saving 3 messages over 5 leaves 3, not 8.
        if (auto r = db->execute("DELETE FROM messages WHERE thread_id = ?1", id); !r) return fail(r.error());
        if (auto s = insert_messages(*db, id, messages); !s) return fail(s.error());
        return id;
    });
}

Result<ThreadWithMessages> get_thread(const std::filesystem::path& data_dir, const std::string& thread_id) {
    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    auto thread = db->query_row(
        "SELECT id, title, model, parent_thread_id, fork_at_index, root_thread_id, updated_at,\n"
        "(SELECT COUNT(*) FROM messages m WHERE m.thread_id = threads.id) AS message_count, context_ids, created_at\n"
        "FROM threads WHERE id = ?1",
        read_thread_row, thread_id);
    // Every failure of the row query, a missing thread included, gets this one message.
    if (!thread) return fail("Conversation introuvable");

    auto stmt = db->prepare("SELECT role, content FROM messages WHERE thread_id = ?1 ORDER BY sort_index ASC");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, thread_id); !s) return fail(s.error());
    auto messages = store::collect_rows<ChatMessage>(*stmt, [](const Statement& row) -> Result<ChatMessage> {
        auto role = row.get_text(0);
        if (!role) return fail(role.error());
        auto content = row.get_text(1);
        if (!content) return fail(content.error());
        return ChatMessage{std::move(*role), std::move(*content)};
    });
    if (!messages) return fail(messages.error());
    return ThreadWithMessages{std::move(*thread), std::move(*messages)};
}

Result<std::string> fork_thread(const std::filesystem::path& data_dir, const std::string& source_id,
                                std::uint32_t fork_index, const std::optional<std::string>& model,
                                const std::vector<std::string>& context_ids) {
    auto source = get_thread(data_dir, source_id);
    if (!source) return fail(source.error());
    const ThreadSummary& src = source->thread;
    std::vector<MessageInput> kept;
    // fork_index is inclusive: with 5 messages, index 2 keeps messages 0, 1 and 2, and index 9
    // keeps all 5. It is widened before the addition, so on a 64-bit size_t the largest index does
    // not wrap to 0.
    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(fork_index) + 1, source->messages.size());
    for (std::size_t i = 0; i < keep; ++i) kept.push_back({source->messages[i].role, source->messages[i].content});

    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    const std::string id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_utc();
    // A branch of a branch gets the first thread's id and not its parent's, so the whole family
    // shares one root. A source without a root stands as the root itself.
    const std::string root = src.root_thread_id.value_or(src.id);
    // An empty list means "inherit the source's context", so a branch cannot ask for none this
    // way.
    const std::string ctx = context_ids_text(context_ids.empty() ? src.context_ids : context_ids);
    const std::optional<std::string> the_model = model ? model : src.model;
    // A branch of a branch keeps within the bound: the source's title gives
    // way to the suffix (a title stored before the bound is cut too).
    constexpr std::string_view suffix = " (branche)";
    // The suffix is plain ASCII, so its 10 bytes are also 10 characters: were the bound 100, the
    // source's title would keep 90.
    const std::string title = base::truncate_scalars(src.title, base::kMaxNameChars - suffix.size()) + std::string(suffix);

    return in_transaction(*db, [&]() -> Result<std::string> {
        auto r = db->execute(
            "INSERT INTO threads (id, title, model, context_ids, parent_thread_id, fork_at_index, root_thread_id, "
            "created_at, updated_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            id, title, the_model, ctx, source_id, static_cast<std::int64_t>(fork_index), root, now, now);
        if (!r) return fail(r.error());
        if (auto s = insert_messages(*db, id, kept); !s) return fail(s.error());
        return id;
    });
}

Result<std::vector<ThreadListSummary>> list_recent_threads(const std::filesystem::path& data_dir,
                                                           std::uint32_t limit) {
    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    // updated_at is text, so "most recent" relies on timestamps that sort as strings in time
    // order.
    const std::string sql = std::string(list_head) + "ORDER BY t.updated_at DESC\nLIMIT ?1";
    // The unsigned limit is widened and so never turns negative, which SQLite would take as no
    // limit; 0 lists nothing.
    return read_list(*db, sql, {}, static_cast<std::int64_t>(limit));
}

Result<std::vector<ThreadListSummary>> list_thread_family(const std::filesystem::path& data_dir,
                                                          const std::string& root_id) {
    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    // The test on t.id brings in the root itself even when its root column is NULL. Branches match
    // by their stored root id, also after the root was deleted.
    const std::string sql =
        std::string(list_head) + "WHERE t.id = ?1 OR t.root_thread_id = ?1\nORDER BY t.updated_at ASC";
    return read_list(*db, sql, root_id, std::nullopt);
}

Status delete_thread(const std::filesystem::path& data_dir, const std::string& thread_id) {
    auto db = open_history(data_dir);
    if (!db) return fail(db.error());
    // Messages go first, so the result does not depend on SQLite enforcing the cascade, which is a
    // setting of each connection. An unknown id deletes nothing and succeeds.
    if (auto r = db->execute("DELETE FROM messages WHERE thread_id = ?1", thread_id); !r) return fail(r.error());
    if (auto r = db->execute("DELETE FROM threads WHERE id = ?1", thread_id); !r) return fail(r.error());
    return {};
}

}  // namespace tolvaranix::history
