#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mcp/mcp_fixture.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/install.hpp"
#include "relay/handlers/mcp_tools.hpp"
#include "relay/handlers/tool_fixture.hpp"

namespace tolvaranix::relay_handlers {
namespace fs = std::filesystem;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::frame;
using testing::wire;

class McpHandlers : public testing::ToolHandlerTest {
protected:
    McpHandlers() { mcp::testing::put_fake_first_in_path(); }

    // A fake server started as "uv" with `script`.
    lib::McpServerConfig server(const std::string& id, json script = json::object()) {
        const fs::path file = root / (id + ".json");
        std::ofstream(file) << script.dump();
        lib::McpServerConfig c;
        c.id = id;
        c.name = "Serveur " + id;
        c.command = "uv";
        c.args = {file.string()};
        c.enabled = true;
        return c;
    }
    std::string mcp_error(std::string_view message) {
        return fmt::format(R"({{"type":"mcp.error","payload":{{"message":{}}},"requestId":"req-1"}})", json(message).dump());
    }
};

constexpr std::string_view builtin_entry =
    R"j({"args":[],"command":null,"enabled":true,"id":"builtin-fs","kind":"builtin","name":"Fichiers locaux (sandbox)","toolCount":4})j";

TEST_F(McpHandlers, ListsServersAndTools) {
    EXPECT_EQ(call_one(handle_mcp_list, wire("mcp.list", nullptr)),
              fmt::format(R"({{"type":"mcp.servers","payload":{{"servers":[{}]}},"requestId":"req-1"}})", builtin_entry));

    auto off = server("off");
    off.enabled = false;
    settings.mcp_servers = {server("echo"), off};
    EXPECT_EQ(call_one(handle_mcp_list, wire("mcp.list", json::object())),
              fmt::format(R"({{"type":"mcp.servers","payload":{{"servers":[{},)"
                          R"({{"args":[{}],"command":"uv","enabled":true,"id":"echo","kind":"external","name":"Serveur echo","toolCount":1}},)"
                          R"({{"args":[{}],"command":"uv","enabled":false,"id":"off","kind":"external","name":"Serveur off","toolCount":0}}]}},"requestId":"req-1"}})",
                          builtin_entry, json((root / "echo.json").string()).dump(), json((root / "off.json").string()).dump()));

    const auto tools = payload_of(handle_mcp_tools, wire("mcp.tools", nullptr))["tools"];
    ASSERT_EQ(tools.size(), 5u);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["qualifiedName"]);
    EXPECT_EQ(names, (std::vector<std::string>{"mcp/builtin-fs/list_dir", "mcp/builtin-fs/read_file",
                                               "mcp/builtin-fs/search_chunks", "mcp/builtin-fs/stat", "mcp/echo/echo"}));
    EXPECT_EQ(tools[4].dump(), R"({"description":"Renvoie ses arguments","inputSchema":{"type":"object"},"name":"echo",)"
                               R"("qualifiedName":"mcp/echo/echo","serverId":"echo","serverName":"Serveur echo"})");
}

TEST_F(McpHandlers, CallsATool) {
    settings.mcp_servers = {server("echo")};
    const auto result = [](std::string_view echoed) {
        return fmt::format(R"({{"type":"mcp.result","payload":{{"qualifiedName":"mcp/echo/echo","result":{{"content":[{{"text":{},"type":"text"}}]}}}},"requestId":"req-1"}})",
                           json(echoed).dump());
    };
    EXPECT_EQ(call_one(handle_mcp_call, wire("mcp.call", {{"qualifiedName", "  mcp/echo/echo\t"}, {"arguments", {{"a", 1}}}})),
              result(R"({"a":1})"));
    EXPECT_EQ(call_one(handle_mcp_call, wire("mcp.call", {{"qualifiedName", "mcp/echo/echo"}, {"contextIds", "kb"}})), result("{}"));
    EXPECT_EQ(call_one(handle_mcp_call, wire("mcp.call", {{"qualifiedName", "mcp/echo/echo"}, {"arguments", nullptr}})),
              result("null"));

    // The built-in tools work on the linked folder.
    tolvaranix::testing::write_text(folder / "lisez-moi.txt", "bonjour");
    const auto read = json::parse(call_one(handle_mcp_call, wire("mcp.call", {
        {"qualifiedName", "mcp/builtin-fs/read_file"}, {"arguments", {{"path", (folder / "lisez-moi.txt").string()}}}})));
    EXPECT_EQ(read["type"], "mcp.result") << read.dump();
    EXPECT_NE(read["payload"]["result"].dump().find("bonjour"), std::string::npos) << read.dump();

    auto off = server("off");
    off.enabled = false;
    settings.mcp_servers.push_back(off);
    struct Case {
        json payload;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::object(), "qualifiedName requis"},
        {{{"qualifiedName", " \t "}}, "qualifiedName requis"},
        {{{"qualifiedName", 3}}, "qualifiedName requis"},
        {{{"qualifiedName", "echo"}}, "Nom d'outil MCP invalide : echo"},
        {{{"qualifiedName", "mcp/inconnu/x"}}, "Serveur MCP inconnu : inconnu"},
        {{{"qualifiedName", "mcp/off/echo"}}, "Serveur MCP désactivé : Serveur off"},
        {{{"qualifiedName", "mcp/builtin-fs/effacer"}}, "Outil builtin inconnu : effacer"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_one(handle_mcp_call, wire("mcp.call", c.payload)), mcp_error(c.message)) << c.payload;
}

// The handlers reached through the dispatch, each family on its own lane.
TEST_F(McpHandlers, TheDispatchReachesEveryToolFamily) {
    settings.mcp_servers = {server("lent", json::parse(R"({"calls": {"echo": [{"sleepMs": 3000}, {"answer": {"result": {"fin": true}}}]}})"))};
    relay::RelayDispatcher dispatcher(relay::RelayDispatchOptions{.emit_host_status = [] {}});
    install_tool_relay_handlers(dispatcher, services());
    auto rec = tolvaranix::testing::make_recording_sink();

    dispatcher.dispatch(frame(R"({"type":"mcp.call","payload":{"qualifiedName":"mcp/lent/echo"},"requestId":"m"})"), rec.sink);
    dispatcher.dispatch(frame(R"({"type":"history.list","payload":{},"requestId":"h"})"), rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(1, std::chrono::seconds(60)));
    // A slow tool holds only its own lane.
    EXPECT_EQ(rec.writer->frames()[0], R"({"type":"history.list","payload":{"threads":[]},"requestId":"h"})");
    ASSERT_TRUE(rec.writer->wait_for_frames(2, std::chrono::seconds(60)));
    EXPECT_EQ(rec.writer->frames()[1], R"({"type":"mcp.result","payload":{"qualifiedName":"mcp/lent/echo","result":{"fin":true}},"requestId":"m"})");

    dispatcher.dispatch(frame(fmt::format(R"({{"type":"terminal.exec","payload":{{"program":"echo","args":["bonjour"],"cwd":{}}},"requestId":"t"}})",
                                          json(root.string()).dump())),
                        rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(4, std::chrono::seconds(60)));
    EXPECT_EQ(rec.writer->frames()[2], R"({"type":"terminal.output","payload":{"data":"bonjour","stream":"stdout"},"requestId":"t"})");
    EXPECT_EQ(rec.writer->frames()[3], R"({"type":"terminal.done","payload":{"exitCode":0},"requestId":"t"})");

    for (const char* type : {"inline_edit.preview", "inline_edit.apply", "patch.preview", "pr.review", "model.pull", "mcp.list"}) {
        const std::size_t before = rec.writer->frames().size();
        dispatcher.dispatch(frame(fmt::format(R"({{"type":"{}","payload":[],"requestId":"x"}})", type)), rec.sink);
        ASSERT_TRUE(rec.writer->wait_for_frames(before + 1, std::chrono::seconds(60))) << type;
        const auto reply = json::parse(rec.writer->frames()[before]);
        EXPECT_EQ(reply["requestId"], "x");
        const std::string got = reply["type"];
        const std::string family = std::string(type).substr(0, std::string(type).find('.'));
        EXPECT_TRUE(got.starts_with(family)) << type << " -> " << got;
    }
}

}  // namespace
}  // namespace tolvaranix::relay_handlers
