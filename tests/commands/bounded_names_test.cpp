// The window's paths to the names and descriptions the store bounds: a base,
// a project created or renamed. A text one character past its bound is
// refused with the store's French text and nothing is stored.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"

namespace tolvaranix::commands {
namespace {

using testing::err;

std::string bound_text(std::size_t n, std::string_view one = "é") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += one;
    return s;
}

class BoundedNames : public testing::CommandFixture {};

TEST_F(BoundedNames, TheWindowMeetsTheStoresBounds) {
    const std::string name_error = "Nom trop long (max 200 caractères)";
    const std::string description_error = "Description trop longue (max 2000 caractères)";
    EXPECT_EQ(call("create_knowledge_base", {{"name", std::string(1u << 20, 'n')}, {"description", ""}}), err(name_error));
    EXPECT_EQ(call("create_knowledge_base", {{"name", "Docs"}, {"description", bound_text(2001)}}), err(description_error));
    EXPECT_EQ(value("list_knowledge_bases"), nlohmann::json::array());
    const auto base = value("create_knowledge_base", {{"name", bound_text(200)}, {"description", bound_text(2000)}});
    EXPECT_EQ(base["name"], bound_text(200));

    EXPECT_EQ(call("create_project", {{"name", bound_text(201)}, {"description", ""}, {"knowledgeBaseIds", nlohmann::json::array()}}),
              err(name_error));
    const auto project =
        value("create_project", {{"name", "Projet"}, {"description", ""}, {"knowledgeBaseIds", nlohmann::json::array()}});
    ASSERT_TRUE(project.is_object());
    EXPECT_EQ(call("update_project", {{"id", project["id"]}, {"name", bound_text(201, "a")}}), err(name_error));
    EXPECT_EQ(call("update_project", {{"id", project["id"]}, {"description", bound_text(2001, "a")}}), err(description_error));
    const auto projects = value("list_projects");
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["name"], "Projet");
}

}  // namespace
}  // namespace tolvaranix::commands
