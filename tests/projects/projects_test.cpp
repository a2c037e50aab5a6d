#include "projects/projects.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "lib/settings_store.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::projects {
namespace {

using tolvaranix::testing::TempDir;

class ProjectsTest : public ::testing::Test {
protected:
    TempDir tmp;
    store::ContextStore store{tmp.path() / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x21)};

    void SetUp() override { ::setenv("XDG_DATA_HOME", (tmp.path() / "home").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    void add_base(const std::string& id) {
        auto r = store.with_context_db([&](store::Db& db) -> Status {
            auto n = db.execute("INSERT INTO knowledge_bases (id, name, created_at) VALUES (?1, ?1, 'x')", id);
            if (!n) return fail(n.error());
            return {};
        });
        ASSERT_TRUE(r) << r.error();
    }

    records::Project make(const std::string& name, std::vector<std::string> kbs = {}) {
        auto p = insert_project(store, name, "desc", kbs);
        EXPECT_TRUE(p) << p.error();
        return p.value_or(records::Project{});
    }
};

TEST_F(ProjectsTest, NewProjectShapeAndSortedBases) {
    add_base("b");
    add_base("a");
    auto p = make("Mon projet", {"b", "a"});
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(p.knowledge_base_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.system_instruction, "");
    EXPECT_FALSE(p.is_active);
    EXPECT_EQ(p.created_at, p.updated_at);
    auto empty = make("vide");
    EXPECT_TRUE(empty.knowledge_base_ids.empty());
    records::Project shown{"i", "n", "d", "s", {"a"}, "c", "u", true};
    EXPECT_EQ(json::write_record(shown),
              R"({"id":"i","name":"n","description":"d","systemInstruction":"s","knowledgeBaseIds":["a"],)"
              R"("createdAt":"c","updatedAt":"u","isActive":true})");
    EXPECT_EQ(json::to_value(shown).dump().substr(0, 14), R"({"createdAt":")");
}

TEST_F(ProjectsTest, FiftyProjectLimit) {
    for (int i = 0; i < 49; ++i) make("p" + std::to_string(i));
    EXPECT_TRUE(insert_project(store, "49e", "", {}));
    auto r = insert_project(store, "51e", "", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Limite de 50 projets atteinte");
    EXPECT_EQ(list_project_records(store, std::nullopt)->size(), 50u);
}

TEST_F(ProjectsTest, UnknownBaseKeepsWhatWasWritten) {
    add_base("a");
    auto r = insert_project(store, "p", "", {"a", "zzz"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Base de contexte introuvable : zzz");
    auto list = list_project_records(store, std::nullopt).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].knowledge_base_ids, std::vector<std::string>{"a"});
    auto dup = update_project_fields(store, list[0].id, {.knowledge_base_ids = std::vector<std::string>{"a", "a"}},
                                     std::nullopt);
    EXPECT_FALSE(dup);
}

TEST_F(ProjectsTest, UpdatesRenewTheTimestamp) {
    add_base("a");
    auto p = make("p", {"a"});
    auto same = update_project_fields(store, p.id, {}, std::nullopt).value();
    EXPECT_EQ(same, p);
    auto renamed = update_project_fields(store, p.id, {.name = "q", .system_instruction = "Sois bref"}, std::nullopt)
                       .value();
    EXPECT_EQ(renamed.name, "q");
    EXPECT_EQ(renamed.system_instruction, "Sois bref");
    EXPECT_GT(renamed.updated_at, p.updated_at);
    auto unlinked = update_project_fields(store, p.id, {.knowledge_base_ids = std::vector<std::string>{}}, p.id).value();
    EXPECT_TRUE(unlinked.knowledge_base_ids.empty());
    EXPECT_GT(unlinked.updated_at, renamed.updated_at);
    EXPECT_TRUE(unlinked.is_active);
    auto missing = update_project_fields(store, "nope", {.name = "x"}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Query returned no rows");
}

// Names up to 200 characters and descriptions up to 2000 are taken, counted
// in characters (two bytes each here); one more is refused with its French
// text, on creation and on update, and nothing of the call is stored.
TEST_F(ProjectsTest, NamesAndDescriptionsHaveALengthBound) {
    const auto chars = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "é";
        return s;
    };
    const std::string name_error = "Nom trop long (max 200 caractères)";
    const std::string description_error = "Description trop longue (max 2000 caractères)";
    ASSERT_TRUE(insert_project(store, chars(200), chars(2000), {}));
    auto long_name = insert_project(store, chars(201), "", {});
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error(), name_error);
    EXPECT_TRUE(long_name.error().is(ErrorKind::too_large));
    auto long_description = insert_project(store, "p", std::string(1u << 20, 'd'), {});
    ASSERT_FALSE(long_description);
    EXPECT_EQ(long_description.error(), description_error);
    EXPECT_EQ(list_project_records(store, std::nullopt)->size(), 1u);

    auto p = make("p");
    auto renamed = update_project_fields(store, p.id, {.name = chars(201), .description = "nouvelle"}, std::nullopt);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), name_error);
    auto redescribed = update_project_fields(store, p.id, {.description = chars(2001)}, std::nullopt);
    ASSERT_FALSE(redescribed);
    EXPECT_EQ(redescribed.error(), description_error);
    EXPECT_EQ(get_project(store, p.id, std::nullopt).value(), p);
}

TEST_F(ProjectsTest, ActiveProject) {
    auto p1 = make("un");
    auto p2 = make("deux");
    auto bad = set_active_project(store, "nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Query returned no rows");
    EXPECT_EQ(lib::get_active_project_id().value(), std::nullopt);

    auto opened = set_active_project(store, p1.id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->first.is_active);
    EXPECT_EQ(lib::get_active_project_id().value(), p1.id);
    auto list = list_project_records(store, lib::get_active_project_id().value()).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, p2.id);  // most recently updated first
    EXPECT_FALSE(list[0].is_active);
    EXPECT_TRUE(list[1].is_active);
    auto none = list_project_records(store, std::string("autre")).value();
    for (const auto& p : none) EXPECT_FALSE(p.is_active);
}

TEST_F(ProjectsTest, RemovalCascades) {
    add_base("a");
    add_base("b");
    auto p1 = make("un", {"a", "b"});
    auto p2 = make("deux", {"a"});
    ASSERT_TRUE(store.with_context_db([](store::Db& db) -> Status {
        auto n = db.execute("DELETE FROM knowledge_bases WHERE id = 'a'");
        if (!n) return fail(n.error());
        return {};
    }));
    EXPECT_EQ(get_project_knowledge_base_ids(store, p1.id).value(), std::vector<std::string>{"b"});
    EXPECT_TRUE(get_project_knowledge_base_ids(store, p2.id)->empty());
    ASSERT_TRUE(remove_project(store, p1.id));
    EXPECT_TRUE(remove_project(store, p1.id));
    EXPECT_EQ(get_project(store, p1.id, std::nullopt).error(), "Query returned no rows");
    auto links = store.with_context_db_read([](store::Db& db) {
        return db.query_row("SELECT COUNT(*) FROM project_knowledge_bases",
                            [](const store::Statement& r) { return r.get_int64(0); });
    });
    EXPECT_EQ(links.value(), 0);
}

}  // namespace
}  // namespace tolvaranix::projects
