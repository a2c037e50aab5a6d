/*
 * Runs the agent loop against a scripted chat server and a real McpClient, and checks what goes in
 * and out at each step. A test queues model answers, calls run(), and the loop posts the
 * conversation, executes the tool calls it gets back, appends their results and asks again. The
 * run ends on an answer without usable tool calls, an error, a cancel or the tenth step. Three
 * traces are then compared: the returned text, the progress reports, and the request bodies the
 * server recorded.
 */
#include "agent/agent_loop.hpp"

#include <deque>
#include <mutex>
#include <tuple>

#include "agent/agent_fixture.hpp"
#include "mcp/agent_services.hpp"
#include "mcp_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "support/result_text.hpp"

namespace tolvaranix::mcp::testing {
namespace {

using nlohmann::json;
using tolvaranix::testing::read_text;
using tolvaranix::testing::write_text;
using Report = std::tuple<std::uint32_t, std::string, std::string>;
constexpr std::string_view kModel = "llama3.2:3b";

// A model server whose /api/chat answers from a script, one body per request
// (the last one again once the script runs out).
class AgentLoopTest : public agent::testing::AgentTest {
protected:
    // The tool server is configured as plain "uv", so the fake program must come first in PATH
    // before a run starts it. The runtime is built last because it needs the URL of the running
    // chat server.
    AgentLoopTest() {
        put_fake_first_in_path();
        server.set_models({std::string(kModel)});
        server.http().route("POST", "/api/chat", [this](const tolvaranix::testing::HttpRequest&) {
            // The last reply is copied and left in place, which lets one scripted answer serve a
            // whole run. The script must hold at least one reply by the time a chat request
            // arrives, since front() on an empty deque is undefined.
            std::lock_guard lock(script_mutex);
            tolvaranix::testing::HttpReply reply = script.front();
            if (script.size() > 1) script.pop_front();
            return reply;
        });
        ollama::Environment env;
        env.base_url = server.url();
        runtime = std::make_unique<ollama::OllamaRuntime>(env);
        settings.mcp_servers = {echo_server()};
    }

    // The JSON file passed as the sole argument tells the server where to write its log; a test
    // reads that log to see which requests arrived.
    lib::McpServerConfig echo_server() {
        fs::path script_file = root / "srv.json";
        write_text(script_file, json{{"log", (root / "srv.log").string()}}.dump());
        lib::McpServerConfig c;
        c.id = "srv";
        c.name = "Serveur srv";
        c.command = "uv";
        c.args = {script_file.string()};
        c.enabled = true;
        return c;
    }

    // Wraps the message in the envelope of a chat response with status 200. Calls add up: the
    // first one queued answers step 1, the second step 2.
    void answer(const json& message) { reply(tolvaranix::testing::HttpReply::json(json{{"message", message}}.dump())); }
    void reply(tolvaranix::testing::HttpReply r) {
        std::lock_guard lock(script_mutex);
        script.push_back(std::move(r));
    }
    // Replaces the whole script, so a reply left over from an earlier run, which would otherwise
    // be served first, is gone.
    void only(tolvaranix::testing::HttpReply r) {
        std::lock_guard lock(script_mutex);
        script = {std::move(r)};
    }

    // Built afresh for each run, while settings, client and store belong to the fixture and
    // outlive it. The settings are read through the lambda, so a change made by a test counts from
    // the next read.
    agent::AgentServices services() {
        McpContext ctx{[this]() -> Result<lib::HostSettings> { return settings; }, &client, &store};
        // Stands in for the step that adds the output formats. It leaves a conversation that
        // already has a system message alone, so the block can't be inserted twice.
        return make_agent_services(ctx, *runtime, [](std::vector<json>& conversation) {
            for (const auto& m : conversation)
                if (m.value("role", "") == "system") return;
            conversation.insert(conversation.begin(), json{{"content", "FORMATS"}, {"role", "system"}});
        });
    }

    // Starts a loop with one user message. Progress lands in reports, which is not cleared between
    // runs, so a test that runs more than once sees the entries add up.
    Result<std::string> run(std::function<bool()> cancel = nullptr, std::string_view model = kModel) {
        return agent::run_agent_loop(
            model, {json{{"role", "user"}, {"content", "Analyse"}}}, {"kb-1"},
            [this](std::uint32_t step, std::string_view label, std::string_view status) {
                reports.emplace_back(step, std::string(label), std::string(status));
            },
            std::move(cancel), services());
    }

    // Keeps only the chat requests, in order of arrival, so element 0 is the body sent in step 1.
    std::vector<json> chat_bodies() {
        std::vector<json> out;
        for (const auto& r : server.requests())
            if (r.path == "/api/chat") out.push_back(json::parse(r.body));
        return out;
    }

    // Arguments may be an object, a string holding JSON, or something unusable such as a number;
    // the loop has to cope with each of them.
    static json call(const std::string& name, json arguments) {
        return json{{"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
    }

    tolvaranix::testing::FakeModelServer server;
    // Guards script, which the test fills and the route handler reads while a request is served.
    std::mutex script_mutex;
    std::deque<tolvaranix::testing::HttpReply> script;
    std::unique_ptr<ollama::OllamaRuntime> runtime;
    lib::HostSettings settings = lib::default_host_settings();
    McpClient client{McpTimings{std::chrono::milliseconds(30'000), std::chrono::milliseconds(200)}};
    std::vector<Report> reports;
};

TEST_F(AgentLoopTest, ToolCallsOfEveryKindRunAndTheModelReadsTheirResults) {
    write_text(files / "notes.txt", "ligne un\nligne deux\n");
    link(files);
    const std::string notes = canonical(files / "notes.txt");
    // The first call passes its arguments as JSON text and the second as an object. Both must
    // reach their tool as an object, and the next request must show them in that form.
    answer({{"role", "assistant"},
            {"content", "Je lis."},
            {"tool_calls",
             {call("read_file", json{{"path", notes}}.dump()), call("mcp/srv/echo", {{"x", 1}})}}});
    answer({{"role", "assistant"},
            {"tool_calls", {call("mcp/builtin-fs/stat", 5), call("mcp/nosuch", "pas du json")}}});
    answer({{"role", "assistant"}, {"content", " Fini.\n"}});

    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, " Fini.\n");  // returned as received, not trimmed

    // A step reports its thinking phase first, then each tool in the order the model asked for it.
    // Step 3 has no tools, hence a single entry.
    EXPECT_EQ(reports, (std::vector<Report>{{1, "réflexion", "en cours"},
                                            {1, "read_file", "exécution"},
                                            {1, "mcp/srv/echo", "exécution"},
                                            {2, "réflexion", "en cours"},
                                            {2, "mcp/builtin-fs/stat", "exécution"},
                                            {2, "mcp/nosuch", "exécution"},
                                            {3, "réflexion", "en cours"}}));

    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["keep_alive"], "10m");
    EXPECT_EQ(bodies[0]["model"], kModel);
    EXPECT_EQ(bodies[0]["stream"], false);
    std::vector<std::string> tool_names;
    for (const auto& t : bodies[0]["tools"]) tool_names.push_back(t["function"]["name"]);
    EXPECT_EQ(tool_names, (std::vector<std::string>{"mcp/builtin-fs/list_dir", "mcp/builtin-fs/read_file",
                                                    "mcp/builtin-fs/search_chunks", "mcp/builtin-fs/stat",
                                                    "mcp/srv/echo"}));
    // The output-format block once, then the caller's message.
    EXPECT_EQ(bodies[0]["messages"],
              json::parse(R"([{"content":"FORMATS","role":"system"},{"content":"Analyse","role":"user"}])"));
    // Keys go out in byte order at every depth.
    const std::string raw = server.requests().back().body;
    // Checked on the raw text because a parsed object would hide the order of the keys.
    EXPECT_TRUE(raw.starts_with(R"({"keep_alive":"10m","messages":[{"content":"FORMATS","role":"system"})")) << raw;

    const json& m = bodies[2]["messages"];
    // System and user, then twice an assistant message followed by its two tool results: 2 + 3 + 3
    // = 8. Call ids are built from the step, counted from 1, and the place in the list, counted
    // from 0.
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[2], json::parse(R"({"content":"Je lis.","role":"assistant","tool_calls":[
        {"function":{"arguments":{"path":")" + notes + R"("},"name":"read_file"},"id":"call_1_0","type":"function"},
        {"function":{"arguments":{"x":1},"name":"mcp/srv/echo"},"id":"call_1_1","type":"function"}]})"));
    EXPECT_EQ(m[3]["role"], "tool");
    EXPECT_EQ(m[3]["tool_call_id"], "call_1_0");
    const json read = json::parse(m[3]["content"].get<std::string>());
    EXPECT_EQ(read["lines"], json::parse(R"(["ligne un","ligne deux"])"));
    EXPECT_EQ(m[4]["tool_call_id"], "call_1_1");
    // A tool result travels as text: the server's JSON is serialised into the content string, so
    // its inner quotes are escaped once more.
    EXPECT_EQ(m[4]["content"], R"({"content":[{"text":"{\"x\":1}","type":"text"}]})");
    // A number and a text that is no JSON both become an empty object.
    EXPECT_EQ(m[5], json::parse(R"({"content":"","role":"assistant","tool_calls":[
        {"function":{"arguments":{},"name":"mcp/builtin-fs/stat"},"id":"call_2_0","type":"function"},
        {"function":{"arguments":{},"name":"mcp/nosuch"},"id":"call_2_1","type":"function"}]})"));
    EXPECT_EQ(m[6]["tool_call_id"], "call_2_0");
    // Calling stat without a path fails, yet the run goes on: the failure is handed to the model
    // as a tool result.
    EXPECT_TRUE(json::parse(m[6]["content"].get<std::string>()).contains("error"));
    // "mcp/" without a second "/" is no qualified name: the built-in runner refuses it.
    EXPECT_EQ(m[7]["tool_call_id"], "call_2_1");
    const json unknown = json::parse(m[7]["content"].get<std::string>());
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_TRUE(unknown["error"].get<std::string>().find("mcp/nosuch") != std::string::npos) << unknown;
}

TEST_F(AgentLoopTest, AnswersWithoutUsableToolCallsEndTheRun) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string expected;  // "ok: …" or "error: …"
    };
    const std::vector<Case> cases = {
        {"empty tool list", R"({"message":{"content":"Voilà","tool_calls":[]}})", 200, "ok: Voilà"},
        {"one malformed call discards all",
         R"({"message":{"content":"Texte","tool_calls":[{"function":{"name":"read_file"}},{"function":{}}]}})", 200,
         "ok: Texte"},
        {"blank content", R"({"message":{"content":"  \n \n"}})", 200, "error: Le modèle n'a pas produit de réponse"},
        {"no message", R"({"error":"boom"})", 200, "error: Le modèle n'a pas produit de réponse"},
        {"message not an object", R"({"message":"texte"})", 200, "error: Le modèle n'a pas produit de réponse"},
        {"status 404", "modèle absent", 404, "error: Ollama a renvoyé une erreur (404 Not Found) : modèle absent"},
        {"status 599", "", 599, "error: Ollama a renvoyé une erreur (599 <unknown status code>) : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Blank content counts as no answer at all, whereas text with blanks around it is returned
        // untouched. A status without a known reason phrase still gets a readable message, and an
        // empty body leaves nothing after the colon.
        only(tolvaranix::testing::HttpReply::text(c.status, c.body, "application/json"));
        EXPECT_EQ(tolvaranix::testing::result_text(run()), c.expected);
    }

    // Truncated JSON with status 200 is told apart from a missing message: the error names the
    // method and the URL.
    only(tolvaranix::testing::HttpReply::json("{\"message\":"));
    auto broken = run();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Réponse JSON invalide : POST " + server.url() + "/api/chat"))
        << broken.error();

    // An uninstalled model is refused before any request.
    const auto before = server.count("/api/chat");
    EXPECT_EQ(tolvaranix::testing::result_text(run(nullptr, "mistral")),
              "error: Le modèle « mistral » n'est pas installé sur ce PC. Téléchargez-le depuis le gestionnaire de "
              "modèles.");
    EXPECT_EQ(server.count("/api/chat"), before);
}

TEST_F(AgentLoopTest, TenStepsOfToolCallsHitTheLimit) {
    // As the sole entry in the script, this answer comes back at every step, so the model asks for
    // a tool without end.
    answer({{"role", "assistant"}, {"tool_calls", {call("list_dir", {{"path", files.string()}})}}});
    link(files);
    EXPECT_EQ(tolvaranix::testing::result_text(run()), "error: Limite de 10 étapes atteinte");
    EXPECT_EQ(server.count("/api/chat"), 10u);
    // Two entries per step, thinking and tool, over ten steps. The tool of step 10 is still run
    // before the limit is reported.
    ASSERT_EQ(reports.size(), 20u);
    EXPECT_EQ(reports[18], Report(10, "réflexion", "en cours"));
    EXPECT_EQ(reports[19], Report(10, "list_dir", "exécution"));
    // The tenth answer's call ids were the last ones sent.
    const json last = chat_bodies().back()["messages"];
    // The tenth request ends with the result of the ninth step's call; what step 10 produced is
    // not sent.
    EXPECT_EQ(last.back()["tool_call_id"], "call_9_0");
}

TEST_F(AgentLoopTest, CancelIsReadAtTheTopOfEachStep) {
    answer({{"role", "assistant"}, {"tool_calls", {call("stat", {{"path", "x"}})}}});
    EXPECT_EQ(tolvaranix::testing::result_text(run([] { return true; })), "error: Annulé");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(server.count("/api/chat"), 0u);
    // The tool list was still built once: the MCP server was asked.
    const std::string asked = read_text(root / "srv.log");
    EXPECT_NE(asked.find(R"("method":"tools/list")"), std::string::npos) << asked;

    // The first two checks return false and let steps 1 and 2 send their request; the third
    // returns true and stops step 3 before it sends one.
    int checks = 0;
    EXPECT_EQ(tolvaranix::testing::result_text(run([&] { return ++checks > 2; })), "error: Annulé");
    EXPECT_EQ(server.count("/api/chat"), 2u);
}

}  // namespace
}  // namespace tolvaranix::mcp::testing
