// The command table, the dispatcher's matching and the argument and answer
// rules every command shares.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/context.hpp"
#include "commands/command_fixture.hpp"

namespace tolvaranix::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::ok;

const std::set<std::string> kRefused = {"local_chat",           "cancel_local_chat",       "start_agent_job",
                                        "get_user_memory",      "add_user_memory_fact",    "delete_user_memory_fact",
                                        "set_user_memory_enabled", "list_background_jobs", "cancel_background_job",
                                        "restart_background_services"};

TEST(CommandTable, HoldsTheSixtySixNamesOnce) {
    std::set<std::string_view> names;
    int kinds[3] = {0, 0, 0};
    for (const CommandEntry& e : command_table()) {
        names.insert(e.name);
        ++kinds[static_cast<int>(e.kind)];
        EXPECT_EQ(find_command(e.name), &e) << e.name;
        ASSERT_NE(e.run, nullptr);
    }
    EXPECT_EQ(names.size(), 66u);
    EXPECT_EQ(kinds[static_cast<int>(CommandKind::inline_command)], 12);
    EXPECT_EQ(kinds[static_cast<int>(CommandKind::sync_command)], 32);
    EXPECT_EQ(kinds[static_cast<int>(CommandKind::async_command)], 22);
    std::set<std::size_t> lengths;
    for (auto n : names) lengths.insert(n.size());
    EXPECT_EQ(*lengths.begin(), 8u);
    EXPECT_EQ(*lengths.rbegin(), 37u);
    for (std::size_t l = 28; l <= 36; ++l) EXPECT_FALSE(lengths.count(l)) << l;
    EXPECT_FALSE(lengths.count(9));
}

// Every one-byte change of every name (each byte replaced, dropped, or a byte
// added at either end) names no command, unless it lands on another name.
TEST(CommandTable, OneByteMutationsOfEveryNameMatchNothing) {
    std::set<std::string> names;
    for (const CommandEntry& e : command_table()) names.emplace(e.name);
    for (const std::string& name : names) {
        std::vector<std::string> mutants;
        for (std::size_t i = 0; i < name.size(); ++i) {
            std::string changed = name;
            changed[i] = static_cast<char>(changed[i] ^ 0x20);  // case flip for letters, '_' becomes DEL
            mutants.push_back(changed);
            std::string dropped = name;
            dropped.erase(i, 1);
            mutants.push_back(dropped);
        }
        mutants.push_back(name + " ");
        mutants.push_back(" " + name);
        mutants.push_back(name + "s");
        for (const std::string& m : mutants) {
            if (names.count(m)) continue;
            EXPECT_EQ(find_command(m), nullptr) << m;
        }
    }
    EXPECT_EQ(find_command(""), nullptr);
    EXPECT_EQ(find_command("open_urls"), nullptr);  // 9 bytes
    EXPECT_EQ(find_command(std::string(30, 'a')), nullptr);
    EXPECT_NE(find_command("pull_models"), find_command("pull_model"));
    EXPECT_NE(find_command("restart_background_services"), find_command("start_background_services"));
}

// The window's access list lets through exactly the 56 granted names; the
// ten others are refused with the access text before any command runs.
TEST(CommandTable, TheWindowIsRefusedExactlyTheTenUngrantedNames) {
    auto context = app::create_app_context();
    ASSERT_TRUE(context) << context.error();
    app::CallSite site{"main", "main", true, "tolvaranix://localhost/index.html"};
    int granted = 0;
    for (const CommandEntry& e : command_table()) {
        auto admitted = app::check_access(context->access.main_window, e.name, site);
        if (kRefused.count(std::string(e.name))) {
            ASSERT_FALSE(admitted) << e.name;
            EXPECT_EQ(admitted.error(), "Command " + std::string(e.name) + " not allowed by ACL");
        } else {
            EXPECT_TRUE(admitted) << e.name;
            ++granted;
        }
    }
    EXPECT_EQ(granted, 56);
}

class Dispatch : public testing::CommandFixture {
protected:
    // Dispatches without waiting; the answers are noted in arrival order.
    void post(std::string name, nlohmann::json args = nlohmann::json::object()) {
        dispatcher->dispatch(platform::Invocation{name, std::move(args), {}, nullptr},
                             platform::Responder([this, name](bool, std::string) {
                                 std::lock_guard lock(order_mutex);
                                 order.push_back(name);
                             }));
    }
    std::vector<std::string> arrived() {
        std::lock_guard lock(order_mutex);
        return order;
    }

    std::mutex order_mutex;
    std::vector<std::string> order;
};

// Inline and synchronous calls answer one after the other in call order,
// unknown names included; an asynchronous call does not wait behind them.
TEST_F(Dispatch, CommandThreadKeepsCallOrderAndAsyncCommandsDoNotQueueBehindIt) {
    std::atomic<bool> release{false};
    services_override = [&](CommandServices& s) {
        s.hardware.cpu_cores = [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return std::uint64_t{4};
        };
    };
    dispatcher = std::make_unique<Dispatcher>(services());
    post("get_hardware_info");
    post("nom_inconnu");
    post("get_default_data_dir");
    post("pull_model");  // its argument error comes from the pool
    ASSERT_TRUE(testing::wait_until_true([&] { return arrived().size() == 1; }));
    EXPECT_EQ(arrived(), std::vector<std::string>{"pull_model"});
    release = true;
    ASSERT_TRUE(testing::wait_until_true([&] { return arrived().size() == 4; }));
    EXPECT_EQ(arrived(), (std::vector<std::string>{"pull_model", "get_hardware_info", "nom_inconnu", "get_default_data_dir"}));
}

TEST_F(Dispatch, NamesOutsideTheTableAreNotFoundAsSent) {
    for (std::string name : {"get_host_status ", "Get_host_status", "get_host_statu", "GET_HOST_STATUS", "", "nom_inconnu",
                             "set_knowledge_base_system_instructioN", "set_knowledge_base_system_instructio"}) {
        EXPECT_EQ(call(name), err("Command " + name + " not found")) << name;
    }
    auto found = std::make_shared<std::promise<Answer>>();
    bool matched = dispatcher->dispatch(platform::Invocation{"plugin:app|version", {}, {}, nullptr},
                                        platform::Responder([found](bool o, std::string t) { found->set_value({o, t}); }));
    EXPECT_FALSE(matched);
    EXPECT_EQ(found->get_future().get(), err("Command plugin:app|version not found"));
}

// The argument error texts: the key, the quoted label, then the reason.
TEST_F(Dispatch, ArgumentErrorsFollowOneTemplate) {
    using nlohmann::json;
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"list_context_links", json::object(),
         R"(invalid args `kbId` for command `"list_context_links"`: command "list_context_links" missing required key kbId)"},
        {"list_context_links", {{"kbId", nullptr}},
         R"(invalid args `kbId` for command `"list_context_links"`: invalid type: null, expected a string)"},
        {"list_context_links", {{"kbId", 7}},
         R"(invalid args `kbId` for command `"list_context_links"`: invalid type: integer `7`, expected a string)"},
        {"set_context_link_enabled", {{"linkId", "l"}, {"enabled", "true"}},
         R"(invalid args `enabled` for command `"set_context_link_enabled"`: invalid type: string "true", expected a boolean)"},
        {"collect_gh_pr_diff", {{"repoPath", "/x"}, {"prNumber", -1}},
         R"(invalid args `prNumber` for command `"collect_gh_pr_diff"`: invalid value: integer `-1`, expected u32)"},
        {"collect_gh_pr_diff", {{"repoPath", "/x"}, {"prNumber", 4294967296LL}},
         R"(invalid args `prNumber` for command `"collect_gh_pr_diff"`: invalid value: integer `4294967296`, expected u32)"},
        {"list_audit_log", {{"limit", 1.5}},
         R"(invalid args `limit` for command `"list_audit_log"`: invalid type: floating point `1.5`, expected u32)"},
        // The second key fails although the first names no provider: both are read first.
        {"save_cloud_provider_key", {{"providerId", "OpenAI"}},
         R"(invalid args `apiKey` for command `"save_cloud_provider_key"`: command "save_cloud_provider_key" missing required key apiKey)"},
        {"create_project", {{"name", "p"}, {"description", "d"}, {"knowledgeBaseIds", {"a", 1}}},
         R"(invalid args `knowledgeBaseIds` for command `"create_project"`: invalid type: integer `1`, expected a string)"},
        // Asynchronous commands read their arguments with the same readers.
        {"pull_model", json::object(),
         R"(invalid args `model` for command `"pull_model"`: command "pull_model" missing required key model)"},
        {"link_context_folder", {{"kbId", "k"}, {"path", "/p"}},
         R"(invalid args `recursive` for command `"link_context_folder"`: command "link_context_folder" missing required key recursive)"},
        {"save_host_settings", json::object(),
         R"(invalid args `settings` for command `"save_host_settings"`: command "save_host_settings" missing required key settings)"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), err(c.text)) << c.command << " " << c.args.dump();
}

}  // namespace
}  // namespace tolvaranix::commands
