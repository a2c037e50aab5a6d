#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::commands {
namespace {

using nlohmann::json;

std::pair<bool, std::string> dispatch(const Dispatcher& d, std::string name, json args = json::object()) {
    std::pair<bool, std::string> out{false, "pas de réponse"};
    d.dispatch(platform::Invocation{std::move(name), std::move(args), {}, nullptr},
               platform::Responder([&](bool ok, std::string t) { out = {ok, t}; }));
    return out;
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
    Dispatcher d;
    EXPECT_EQ(dispatch(d, "check_ollama"), (std::pair<bool, std::string>{false, "Command check_ollama not found"}));
    EXPECT_EQ(dispatch(d, ""), (std::pair<bool, std::string>{false, "Command  not found"}));
    std::pair<bool, std::string> out;
    dispatch_command(platform::Invocation{"nom_inconnu", json::object(), {}, nullptr},
                     platform::Responder([&](bool ok, std::string t) { out = {ok, t}; }));
    EXPECT_EQ(out, (std::pair<bool, std::string>{false, "Command nom_inconnu not found"}));
}

TEST(Dispatcher, RegisteredBodiesAnswerByExactName) {
    Dispatcher d;
    ASSERT_TRUE(d.add_sync("get_default_data_dir", [](const platform::Invocation&) -> Result<std::string> {
        return R"("/home/u/.local/share/Tolvaranix")";
    }));
    ASSERT_TRUE(d.add("pull_model", [](platform::Invocation call, platform::Responder r) {
        auto model = required_arg<std::string>(call, "model");
        if (!model) return r.reject(model.error());
        r.resolve_null();
    }));
    EXPECT_EQ(dispatch(d, "get_default_data_dir").second, R"("/home/u/.local/share/Tolvaranix")");
    EXPECT_EQ(dispatch(d, "Get_default_data_dir").second, "Command Get_default_data_dir not found");
    EXPECT_EQ(dispatch(d, "pull_model", {{"model", "llama3.2:3b"}}), (std::pair<bool, std::string>{true, "null"}));
    EXPECT_EQ(dispatch(d, "pull_model").second, "command pull_model missing required key model");
    EXPECT_EQ(dispatch(d, "pull_model", {{"model", nullptr}}).second,
              "invalid args `model` for command `pull_model`: invalid type: null, expected a string");
    EXPECT_EQ(d.add_sync("pull_model", nullptr).error(), "Commande déjà enregistrée : pull_model");
    EXPECT_EQ(d.names(), (std::vector<std::string>{"get_default_data_dir", "pull_model"}));
}

TEST(Dispatcher, OptionalArgumentsReadMissingAndNullAsAbsent) {
    platform::Invocation call{"list_audit_log", {{"limit", nullptr}, {"actionFilter", "index"}}, {}, nullptr};
    EXPECT_EQ(optional_arg<std::uint32_t>(call, "limit").value(), std::nullopt);
    EXPECT_EQ(optional_arg<std::uint32_t>(call, "absent").value(), std::nullopt);
    EXPECT_EQ(optional_arg<std::string>(call, "actionFilter").value(), "index");
    call.args["limit"] = -1;
    auto bad = optional_arg<std::uint32_t>(call, "limit");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("invalid args `limit` for command `list_audit_log`: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace tolvaranix::commands
