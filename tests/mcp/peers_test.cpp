// The published MCP servers, installed from the lock file of tests/mcp_peers
// by scripts/setup; skipped when they are not installed.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mcp/client.hpp"
#include "base/process/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This is set during static initialisation, before any test runs. TLX_MCP_PEERS has to come from
// the build as a path string.
const fs::path peers = fs::path(TLX_MCP_PEERS) / "node_modules" / "@modelcontextprotocol";

// Runs a package's built entry script straight with node. The script path has to come before
// `args`, because node would take options placed ahead of it as its own.
lib::McpServerConfig peer(const std::string& id, const std::string& package,
                          std::vector<std::string> args) {
    lib::McpServerConfig c;
    c.id = id;
    c.name = id;
    c.command = "node";
    c.args = {(peers / package / "dist" / "index.js").string()};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.enabled = true;
    return c;
}

// A tool without a name counts as "", so it matches no real name. A name that is not a string
// makes value() throw, which fails the test.
bool has_tool(const std::vector<json>& tools, const std::string& name) {
    for (const auto& t : tools) {
        if (t.value("name", "") == name) return true;
    }
    return false;
}

class McpPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One absent package skips both tests, even the one that does not use it. A skip raised in
        // SetUp keeps the test body from running.
        if (!fs::exists(peers / "server-everything") || !fs::exists(peers / "server-filesystem") ||
            !process::find_in_path("node")) {
            GTEST_SKIP() << "serveurs MCP publiés absents (scripts/setup les installe)";
        }
    }
};

TEST_F(McpPeersTest, EverythingServerListsAndEchoes) {
    McpClient client({std::chrono::milliseconds(20'000), std::chrono::milliseconds(1'000)});
    auto c = peer("everything", "server-everything", {"stdio"});
    auto tools = client.list_tools(c);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    EXPECT_TRUE(has_tool(*tools, "echo"));
    auto got = client.call_tool(c, "echo", json{{"message", "bonjour"}});
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE((*got)["content"].is_array());
    // A search rather than an equality, so the server may put words of its own around the message.
    EXPECT_NE((*got)["content"][0]["text"].get<std::string>().find("bonjour"), std::string::npos);
}

TEST_F(McpPeersTest, FilesystemServerReadsAFileOfItsFolder) {
    tolvaranix::testing::TempDir tmp;
    // The temporary folder may be reached through a symbolic link. With the resolved path, the
    // folder given to the server and the file asked of it share one spelling.
    const fs::path root = fs::canonical(tmp.path());
    tolvaranix::testing::write_text(root / "note.txt", "contenu de la note");
    McpClient client({std::chrono::milliseconds(20'000), std::chrono::milliseconds(1'000)});
    auto c = peer("files", "server-filesystem", {root.string()});
    auto tools = client.list_tools(c);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    EXPECT_TRUE(has_tool(*tools, "read_text_file") || has_tool(*tools, "read_file"));
    EXPECT_GT(json(*tools).dump().size(), 8192u);  // one line longer than a read buffer
    // Either tool name is accepted above, so the call has to use the one this server really lists.
    const std::string tool = has_tool(*tools, "read_text_file") ? "read_text_file" : "read_file";
    auto got = client.call_tool(c, tool, json{{"path", (root / "note.txt").string()}});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["content"][0]["text"], "contenu de la note");
}

}  // namespace
}  // namespace tolvaranix::mcp
