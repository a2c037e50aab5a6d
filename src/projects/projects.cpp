#include "projects/projects.hpp"

#include <fmt/format.h>

#include "base/text_bound.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::projects {

using records::Project;
using store::Db;
using store::Statement;

namespace {

Result<std::string> first_text_column(const Statement& row) { return row.get_text(0); }

Status as_status(const Result<std::int64_t>& r) {
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

Result<Project> get_project(store::ContextStore& store, const std::string& project_id,
                            const std::optional<std::string>& active_id) {
    return store.with_context_db_read([&](Db& db) -> Result<Project> {
        auto stmt = db.prepare(
            "SELECT id, name, description, system_instruction, created_at, updated_at\n"
            "             FROM projects WHERE id = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto s = stmt->bind(1, project_id); !s) return fail(s.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return fail("Query returned no rows");

        auto links = db.prepare(
            "SELECT knowledge_base_id FROM project_knowledge_bases WHERE project_id = ?1 ORDER BY knowledge_base_id");
        if (!links) return fail(links.error());
        if (auto s = links->bind(1, project_id); !s) return fail(s.error());
        auto base_ids = store::collect_rows<std::string>(*links, first_text_column);
        if (!base_ids) return fail(base_ids.error());
        Project p;
        p.knowledge_base_ids = std::move(*base_ids);
        std::string* cols[] = {&p.id, &p.name, &p.description, &p.system_instruction, &p.created_at, &p.updated_at};
        for (int i = 0; i < 6; ++i) {
            auto v = stmt->get_text(i);
            if (!v) return fail(v.error());
            *cols[i] = std::move(*v);
        }
        p.is_active = active_id && *active_id == p.id;
        return p;
    });
}

Result<std::vector<Project>> list_project_records(store::ContextStore& store,
                                                  const std::optional<std::string>& active_id) {
    auto ids = store.with_context_db_read([](Db& db) -> Result<std::vector<std::string>> {
        auto stmt = db.prepare("SELECT id FROM projects ORDER BY updated_at DESC");
        if (!stmt) return fail(stmt.error());
        return store::collect_rows<std::string>(*stmt, first_text_column);
    });
    if (!ids) return fail(ids.error());
    std::vector<Project> out;
    for (const auto& id : *ids) {
        auto p = get_project(store, id, active_id);
        if (!p) return fail(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

Status replace_project_knowledge_bases(Db& db, const std::string& project_id,
                                       const std::vector<std::string>& knowledge_base_ids) {
    if (auto s = as_status(db.execute("DELETE FROM project_knowledge_bases WHERE project_id = ?1", project_id)); !s) {
        return s;
    }
    for (const auto& kb : knowledge_base_ids) {
        auto found = db.query_row("SELECT 1 FROM knowledge_bases WHERE id = ?1",
                                  [](const Statement&) -> Result<bool> { return true; }, kb);
        if (!found) return fail(fmt::format("Base de contexte introuvable : {}", kb));
        auto r = db.execute("INSERT INTO project_knowledge_bases (project_id, knowledge_base_id) VALUES (?1, ?2)",
                            project_id, kb);
        if (!r) return fail(r.error());
    }
    return {};
}

Result<Project> insert_project(store::ContextStore& store, const std::string& name, const std::string& description,
                               const std::vector<std::string>& knowledge_base_ids) {
    if (auto s = base::check_name_length(name); !s) return fail(s.error());
    if (auto s = base::check_description_length(description); !s) return fail(s.error());
    auto id = store.with_context_db([&](Db& db) -> Result<std::string> {
        auto count = db.query_row("SELECT COUNT(*) FROM projects", [](const Statement& r) { return r.get_int64(0); });
        if (!count) return fail(count.error());
        if (*count >= static_cast<std::int64_t>(max_projects)) {
            return fail(fmt::format("Limite de {} projets atteinte", max_projects));
        }
        const std::string id = base::new_uuid_v4();
        const std::string now = base::format_rfc3339_utc();
        auto r = db.execute(
            "INSERT INTO projects (id, name, description, system_instruction, created_at, updated_at)\n"
            "             VALUES (?1, ?2, ?3, '', ?4, ?4)",
            id, name, description, now);
        if (!r) return fail(r.error());
        if (auto s = replace_project_knowledge_bases(db, id, knowledge_base_ids); !s) return fail(s.error());
        return id;
    });
    if (!id) return fail(id.error());
    return get_project(store, *id, std::nullopt);
}

Result<Project> update_project_fields(store::ContextStore& store, const std::string& project_id,
                                      const ProjectChanges& changes, const std::optional<std::string>& active_id) {
    if (auto s = changes.name ? base::check_name_length(*changes.name) : Status{}; !s) return fail(s.error());
    if (auto s = changes.description ? base::check_description_length(*changes.description) : Status{}; !s)
        return fail(s.error());
    auto done = store.with_context_db([&](Db& db) -> Status {
        const std::string now = base::format_rfc3339_utc();
        if (changes.name) {
            auto s = as_status(db.execute("UPDATE projects SET name = ?1, updated_at = ?2 WHERE id = ?3",
                                          *changes.name, now, project_id));
            if (!s) return s;
        }
        if (changes.description) {
            auto s = as_status(db.execute("UPDATE projects SET description = ?1, updated_at = ?2 WHERE id = ?3",
                                          *changes.description, now, project_id));
            if (!s) return s;
        }
        if (changes.system_instruction) {
            auto s = as_status(db.execute("UPDATE projects SET system_instruction = ?1, updated_at = ?2 WHERE id = ?3",
                                          *changes.system_instruction, now, project_id));
            if (!s) return s;
        }
        if (changes.knowledge_base_ids) {
            if (auto s = replace_project_knowledge_bases(db, project_id, *changes.knowledge_base_ids); !s) return s;
            auto s = as_status(db.execute("UPDATE projects SET updated_at = ?1 WHERE id = ?2", now, project_id));
            if (!s) return s;
        }
        return {};
    });
    if (!done) return fail(done.error());
    return get_project(store, project_id, active_id);
}

Status remove_project(store::ContextStore& store, const std::string& project_id) {
    return store.with_context_db(
        [&](Db& db) -> Status { return as_status(db.execute("DELETE FROM projects WHERE id = ?1", project_id)); });
}

Result<std::pair<Project, std::vector<std::string>>> set_active_project(store::ContextStore& store,
                                                                        const std::string& project_id) {
    auto first = get_project(store, project_id, std::nullopt);
    if (!first) return fail(first.error());
    if (auto s = lib::set_active_project_id(project_id); !s) return fail(s.error());
    auto active = get_project(store, project_id, project_id);
    if (!active) return fail(active.error());
    return std::pair{std::move(*active), std::move(first->knowledge_base_ids)};
}

Result<std::vector<std::string>> get_project_knowledge_base_ids(store::ContextStore& store,
                                                                const std::string& project_id) {
    auto p = get_project(store, project_id, std::nullopt);
    if (!p) return fail(p.error());
    return std::move(p->knowledge_base_ids);
}

}  // namespace tolvaranix::projects
