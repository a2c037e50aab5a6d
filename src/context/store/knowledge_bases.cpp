/*
 * Lists, creates, edits and removes knowledge bases, each database step inside a cycle of the
 * caller's store. Checks and the writes that depend on them share one cycle. Removal works in two
 * stages: the cycle collects the file rows and deletes the base, then the files are unlinked from
 * disk. The path helpers at the end bound that second stage: knowledge_base_dir builds the base's
 * folder from its id, and is_inside_dir tests each stored path against it.
 */
#include "context/store/knowledge_bases.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/text_bound.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/matrix_image.hpp"
#include "context/store/row_reads.hpp"
#include "lib/data_dir.hpp"
#include "records/queries.hpp"

namespace tolvaranix::store {
namespace fs = std::filesystem;

namespace detail {
std::string path_to_text(const fs::path& path) { return lib::path_text(path); }
}  // namespace detail

namespace {

// Columns 0 to 5 are texts and 6 is the count, in the order of the SELECT in load_knowledge_bases;
// the two change together.
Result<records::KnowledgeBase> read_base(const Statement& row) {
    records::KnowledgeBase kb;
    std::string* texts[] = {&kb.id, &kb.name, &kb.description, &kb.system_instruction, &kb.status, &kb.created_at};
    for (int i = 0; i < 6; ++i) {
        auto t = row.get_text(i);
        if (!t) return fail(t.error());
        *texts[i] = std::move(*t);
    }
    auto count = detail::get_u32(row, 6);
    if (!count) return fail(count.error());
    kb.doc_count = *count;
    return kb;
}

}  // namespace

Result<std::vector<records::KnowledgeBase>> load_knowledge_bases(ContextStore& store) {
    return store.with_context_db_read([](Db& db) -> Result<std::vector<records::KnowledgeBase>> {
        auto stmt = db.prepare(
            "SELECT kb.id, kb.name, kb.description, kb.system_instruction, kb.status, kb.created_at,\n"
            "(SELECT COUNT(*) FROM documents d WHERE d.knowledge_base_id = kb.id) as doc_count\n"
            "FROM knowledge_bases kb ORDER BY kb.created_at DESC");
        if (!stmt) return fail(stmt.error());
        return collect_rows<records::KnowledgeBase>(*stmt, read_base);
    });
}

Result<records::KnowledgeBase> insert_knowledge_base(ContextStore& store, std::string_view name,
                                                     std::string_view description,
                                                     const lib::ContextLimitsSettings& limits) {
    if (auto s = base::check_name_length(name); !s) return fail(s.error());
    if (auto s = base::check_description_length(description); !s) return fail(s.error());
    return store.with_context_db([&](Db& db) -> Result<records::KnowledgeBase> {
        auto count = db.query_row("SELECT COUNT(*) FROM knowledge_bases",
                                  [](const Statement& r) { return detail::get_u32(r, 0); });
        if (!count) return fail(count.error());
        // With a limit of 3, a count of 2 lets the third base in and a count of 3 refuses the
        // fourth. Counting in the same cycle as the INSERT keeps the two together.
        if (*count >= limits.max_bases)
            return fail(ErrorKind::refused, fmt::format("Limite de {} bases atteinte", limits.max_bases));
        // The record is returned as built here, not read back, so its status must stay equal to
        // the 'ready' literal in the INSERT.
        records::KnowledgeBase kb;
        kb.id = base::new_uuid_v4();
        kb.name = std::string(name);
        kb.description = std::string(description);
        kb.status = "ready";
        kb.created_at = base::format_rfc3339_utc();
        auto inserted = detail::exec_bound(
            db,
            "INSERT INTO knowledge_bases (id, name, description, status, created_at) VALUES (?1, ?2, ?3, 'ready', ?4)",
            kb.id, kb.name, kb.description, kb.created_at);
        if (!inserted) return fail(inserted.error());
        return kb;
    });
}

Status remove_knowledge_base(ContextStore& store, const fs::path& data_dir, std::string_view base_id) {
    auto files = store.with_context_db([&](Db& db) -> Result<std::vector<records::DocumentFileRow>> {
        // The file paths are read before the DELETE, since the cascade takes the document rows
        // with the base and nothing would name the files afterwards.
        auto stmt = db.prepare("SELECT id, filepath, source_type FROM documents WHERE knowledge_base_id = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind_all(base_id); !s) return fail(s.error());
        auto rows = records::collect_kb_document_files(stmt->handle());
        if (!rows) return fail(rows.error());
        auto deleted = detail::exec_bound(db, "DELETE FROM knowledge_bases WHERE id = ?1", base_id);
        if (!deleted) return fail(deleted.error());
        // Dropped within the same cycle as the row; a failure here makes the call return before
        // any file is touched.
        if (auto dropped = MatrixImage::drop(db, std::string(base_id)); !dropped) return fail(dropped.error());
        return std::move(*rows);
    });
    if (!files) return fail(files.error());
    // The rows are gone for good only once the cycle has sealed; the files
    // follow, and never anything outside the base's own folder.
    if (auto dir = knowledge_base_dir(data_dir, base_id)) {
        for (const auto& f : *files) {
            // A linked document's file stays on disk, as does an upload whose stored path resolves
            // outside the base's folder.
            if (f.source_type != "upload" || !is_inside_dir(*dir, f.filepath)) continue;
            // The error_code overload does not throw on a filesystem error: a file that cannot be
            // removed is left behind and the loop goes on to the next.
            std::error_code ec;
            fs::remove(f.filepath, ec);
        }
    }
    append_audit_log(store, AuditAction::Delete, "knowledge_base", std::string(base_id),
                     nlohmann::json{{"documentCount", files->size()}});
    return {};
}

Status update_kb_system_instruction(ContextStore& store, std::string_view base_id, std::string_view instruction) {
    return store.with_context_db([&](Db& db) -> Status {
        // An UPDATE that matches no row still succeeds in SQLite, so the base is looked up first
        // to report an unknown id.
        auto found = db.query_row("SELECT 1 FROM knowledge_bases WHERE id = ?1",
                                  [](const Statement& r) { return r.get_int64(0); }, base_id);
        if (!found) return fail("Base de contexte introuvable");
        return detail::exec_bound(db, "UPDATE knowledge_bases SET system_instruction = ?1 WHERE id = ?2", instruction,
                                  base_id);
    });
}

Result<std::vector<std::string>> get_kb_system_instruction(ContextStore& store, const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<std::string>{};
    return store.with_context_db_read([&](Db& db) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        auto stmt = db.prepare("SELECT system_instruction FROM knowledge_bases WHERE id = ?1");
        if (!stmt) return out;  // each read failing alone would give nothing either
        // Unknown ids and blank instructions are skipped, so the result can be shorter than `ids`
        // and its positions do not match them. An id given twice yields its instruction twice.
        for (const auto& id : ids) {
            // One statement serves all the ids; SQLite refuses new bindings on a stepped statement
            // until it is reset.
            stmt->reset();
            if (!stmt->bind_all(id)) continue;
            auto row = stmt->step();
            if (!row || !*row) continue;
            auto text = stmt->get_text(0);
            if (!text) continue;
            // A view into `text`, which ends with this iteration; emplace_back makes the string
            // that outlives it.
            std::string_view trimmed = base::trim_ws(*text);
            if (!trimmed.empty()) out.emplace_back(trimmed);
        }
        return out;
    });
}

bool is_plain_path_component(std::string_view name) {
    // The id becomes a folder name under data_dir/context, and ".." there would resolve to
    // data_dir itself and widen what removal may delete. A NUL is refused as well, because it
    // would cut the path short at the system call.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> knowledge_base_dir(const fs::path& data_dir, std::string_view base_id) {
    if (!is_plain_path_component(base_id)) return std::nullopt;
    return data_dir / "context" / fs::path(std::string(base_id));
}

bool is_inside_dir(const fs::path& dir, const fs::path& file) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and normalizes the rest, so a
    // file already gone can still be placed. A path that cannot be resolved counts as outside.
    const fs::path root = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty()) continue;  // a trailing separator
        if (t == target.end() || *r != *t) return false;
    }
    // Something must remain after the folder's own components, so the folder itself is not inside
    // itself.
    for (; t != target.end(); ++t)
        if (!t->empty()) return true;
    return false;
}

}  // namespace tolvaranix::store
