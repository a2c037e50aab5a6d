// The commands the dispatcher carries out itself, over real stores in a temp
// folder.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/credentials_answer.hpp"
#include "context/store/links.hpp"
#include "lib/credentials.hpp"

namespace tolvaranix::commands {
namespace {

using nlohmann::json;
using testing::err;
using testing::ok;

class InlineCommands : public testing::CommandFixture {};

TEST_F(InlineCommands, CredentialsAreNullUnpairedAndNeverShowTheSecret) {
    EXPECT_EQ(call("get_credentials"), ok("null"));
    ASSERT_TRUE(lib::store_credentials(secrets, {"host-1", "secret-de-l-appareil", std::nullopt}));
    EXPECT_EQ(call("get_credentials"), ok(R"({"host_id":"host-1","device_secret":"********","supabase_url":null})"));
    ASSERT_TRUE(lib::store_credentials(secrets, {"host-2", "s2", "https://b.example"}));
    auto answer = call("get_credentials");
    EXPECT_EQ(answer, ok(R"({"host_id":"host-2","device_secret":"********","supabase_url":"https://b.example"})"));
    // The window must be able to show the pairing without holding the secret, so the raw answer
    // text is searched as well as compared.
    EXPECT_EQ(answer.text.find("s2\""), std::string::npos);
    // An empty secret gets the same eight asterisks as a real one, so the mask gives away neither
    // the length nor whether there is anything behind it.
    EXPECT_EQ(write_masked_credentials({"h", "", std::nullopt}),
              R"({"host_id":"h","device_secret":"********","supabase_url":null})");
}

TEST_F(InlineCommands, SettingsAreReplacedWholeAndValidatedBeforeAnyWrite) {
    json defaults = value("get_host_settings");
    EXPECT_EQ(defaults["defaultModel"], "llama3.2:3b");
    // Declared order, not byte order.
    EXPECT_EQ(nlohmann::ordered_json::parse(call("get_host_settings").text).begin().key(), "dataDir");

    EXPECT_EQ(call("save_host_settings",
                   {{"settings", {{"selectedModels", {"mistral:7b"}}, {"defaultModel", "mistral:7b"}, {"airGapped", true}}}}),
              ok("null"));
    json saved = value("get_host_settings");
    EXPECT_EQ(saved["selectedModels"], json({"mistral:7b"}));
    EXPECT_EQ(saved["airGapped"], true);
    // Neither this field nor the next was in the saved object. A save that leaves fields out still
    // reads back with a value for them, true here and false below.
    EXPECT_EQ(saved["desktopNotifications"], true);
    EXPECT_EQ(saved["userMemoryEnabled"], false);
    // The file's text is kept to compare after both refusals below, which catches a save that
    // writes first and validates afterwards.
    std::string file_before = testing::read_text(lib::settings_path());

    EXPECT_EQ(call("save_host_settings", {{"settings", {{"selectedModels", json::array()}, {"defaultModel", "x"}}}}),
              err("Sélectionnez au moins un modèle"));
    EXPECT_EQ(call("save_host_settings", {{"settings", {{"selectedModels", {"a"}}, {"defaultModel", "b"}}}}),
              err("Le modèle par défaut doit faire partie de la sélection"));
    EXPECT_EQ(testing::read_text(lib::settings_path()), file_before);
    // The default model is outside the selection here too, yet the save goes through, while "b"
    // was refused just above: a model named with the openai: prefix need not be among the selected
    // ones.
    EXPECT_EQ(call("save_host_settings", {{"settings", {{"selectedModels", {"a"}}, {"defaultModel", "openai:gpt-4o-mini"}}}}),
              ok("null"));

    auto wrong = call("save_host_settings", {{"settings", {{"airGapped", "oui"}}}});
    EXPECT_FALSE(wrong.ok);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own wording after it free.
    EXPECT_EQ(wrong.text.rfind(R"(invalid args `settings` for command `"save_host_settings"`: )", 0), 0u) << wrong.text;
}

TEST_F(InlineCommands, DefaultFoldersAreTheAppRootAndTheServersOwnStore) {
    EXPECT_EQ(value("get_default_data_dir"), (tmp.path() / "home/.local/share/Tolvaranix").string());
    EXPECT_EQ(value("get_default_models_dir"), (tmp.path() / "home/.ollama/models").string());
}

TEST_F(InlineCommands, ModelServerAndHardwareAdapters) {
    EXPECT_EQ(call("delete_ollama_model", {{"model", "llama3.2:3b"}}), err("Binaire Ollama introuvable"));
    json advice = value("get_quantization_advice", {{"model", "llama3.2:3b"}});
    EXPECT_TRUE(advice.is_object()) << advice;
    json providers = value("get_cloud_providers_status");
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0]["id"], "openai");
    EXPECT_EQ(providers[1]["id"], "anthropic");
    EXPECT_EQ(providers[0]["configured"], false);
}

TEST_F(InlineCommands, ProjectsListUpdateAndKnowledgeBaseInstruction) {
    json base = value("create_knowledge_base", {{"name", "Docs"}, {"description", ""}});
    std::string kb = base["id"];
    json project = value("create_project", {{"name", "P"}, {"description", "d"}, {"knowledgeBaseIds", {kb}}});
    std::string id = project["id"];

    // A null description counts as one not given: "d" stays, and so do the knowledge bases, which
    // the call does not mention. Only the name changes.
    json updated = value("update_project", {{"id", id}, {"name", "P2"}, {"description", nullptr}});
    EXPECT_EQ(updated["name"], "P2");
    EXPECT_EQ(updated["description"], "d");
    EXPECT_EQ(updated["knowledgeBaseIds"], json({kb}));
    // An empty list is a value, unlike a missing key or null: it detaches every base from the
    // project.
    EXPECT_EQ(value("update_project", {{"id", id}, {"knowledgeBaseIds", json::array()}})["knowledgeBaseIds"], json::array());
    EXPECT_EQ(call("update_project", {{"id", id}, {"knowledgeBaseIds", {"absente"}}}), err("Base de contexte introuvable : absente"));
    // The id is the one argument an update cannot do without, and its absence is answered as an
    // argument error before any project is looked up.
    EXPECT_EQ(call("update_project", {{"name", "x"}}).text,
              R"(invalid args `id` for command `"update_project"`: command "update_project" missing required key id)");

    // The flag follows the settings file as it stands at each listing. Opening the project turns
    // it on, and overwriting that file alone, with the project untouched, turns it off again.
    EXPECT_EQ(value("list_projects")[0]["isActive"], false);
    ASSERT_TRUE(value("open_project", {{"id", id}})["isActive"]);
    EXPECT_EQ(value("list_projects")[0]["isActive"], true);
    // Unreadable settings: nobody is active.
    testing::write_text(lib::settings_path(), "{pas du json");
    EXPECT_EQ(value("list_projects")[0]["isActive"], false);
    std::filesystem::remove(lib::settings_path());

    // An empty instruction is accepted like any other text; only an unknown base makes this
    // command fail.
    EXPECT_EQ(call("set_knowledge_base_system_instruction", {{"kbId", kb}, {"systemInstruction", ""}}), ok("null"));
    EXPECT_EQ(call("set_knowledge_base_system_instruction", {{"kbId", kb}, {"systemInstruction", "Réponds en français."}}),
              ok("null"));
    EXPECT_EQ(value("list_knowledge_bases")[0]["systemInstruction"], "Réponds en français.");
    EXPECT_EQ(call("set_knowledge_base_system_instruction", {{"kbId", "absente"}, {"systemInstruction", "x"}}),
              err("Base de contexte introuvable"));
}

TEST_F(InlineCommands, LinkEnabledFlagChangesTheLinkAndIgnoresUnknownIds) {
    json base = value("create_knowledge_base", {{"name", "Docs"}, {"description", ""}});
    // The link goes straight into the store instead of through a linking command, so the test
    // needs neither a sync nor a model server.
    auto link = store::insert_context_link(store, base["id"].get<std::string>(), "folder", tmp.path().string(), true,
                                           std::nullopt);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(call("set_context_link_enabled", {{"linkId", link->id}, {"enabled", false}}), ok("null"));
    EXPECT_EQ(value("list_context_links", {{"kbId", base["id"]}})[0]["enabled"], false);
    // An unknown link id is answered as a success, unlike the unknown base of the instruction
    // command, so a caller cannot learn from this answer whether the link exists.
    EXPECT_EQ(call("set_context_link_enabled", {{"linkId", "inconnu"}, {"enabled", true}}), ok("null"));
}

}  // namespace
}  // namespace tolvaranix::commands
