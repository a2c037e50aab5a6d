/*
 * Runs a conversation between a model and its tools until the model answers in plain text. Each
 * step sends the whole conversation, then either returns the text or appends the assistant's
 * message and one result for each call, so the next request carries everything so far. The
 * conversation vector is the only state that passes from step to step. Errors of the request end
 * the run, while errors of a tool become text in the conversation.
 */
#include "agent/agent_loop.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "ollama/chat.hpp"
#include "ollama/tool_calls.hpp"
#include "records/tools.hpp"

namespace tolvaranix::agent {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNativeChatPath = "/api/chat";

// An empty callback is allowed: the run then goes on without progress reports.
void report(const AgentStepCallback& on_step, std::uint32_t step, std::string_view label, std::string_view status) {
    if (on_step) on_step(step, label, status);
}

// A failure becomes ordinary content: an error "x" reads {"error": "x"}, so the loop treats both
// outcomes alike.
std::string tool_result_text(const Result<Json>& result) {
    if (result) return tolvaranix::json::write_value(*result);
    return tolvaranix::json::write_value(Json{{"error", result.error()}});
}

// Names that parse as MCP names go to `call_tool` in their qualified form, without the roots;
// other names go to the built-in tools. An unset service is reported as a tool that was not found,
// which the model can read and work around.
Result<Json> run_one_tool(const ollama::ToolCall& call, std::span<const std::filesystem::path> roots,
                          std::span<const std::string> context_ids, const AgentServices& services) {
    if (const auto parsed = records::parse_mcp_tool_name(call.name)) {
        if (!services.call_tool) return fail(fmt::format("Outil introuvable : {}", call.name));
        return services.call_tool(records::qualify_tool_name(parsed->server_id, parsed->tool_name), call.arguments,
                                  context_ids);
    }
    if (!services.run_builtin_tool) return fail(fmt::format("Outil introuvable : {}", call.name));
    return services.run_builtin_tool(call.name, call.arguments, roots, context_ids);
}

// One request of a step: the decoded answer, or the text that ends the run.
Result<Json> ask_model(std::string_view model, const std::vector<Json>& conversation, const std::vector<Json>& tools,
                       const AgentServices& services) {
    // Checked again on each step, so a model removed during a run ends it with this text and not
    // with a server error. An unset check counts as not installed.
    if (!services.is_model_installed || !services.is_model_installed(model))
        return fail(ollama::model_not_installed_text(model));
    if (!services.build_client) return fail("Client HTTP indisponible");
    auto client = services.build_client();
    if (!client) return fail(client.error());
    http::Request request = client->request("POST", kNativeChatPath, agent_request_body(model, conversation, tools));
    request.headers = {{"Content-Type", "application/json"}};
    auto response = http::send(request);
    if (!response) return fail(response.error());
    if (!response->ok()) return fail(ollama::server_error_text(response->status, response->body));
    // With exceptions off, a malformed body gives a discarded value, which must be tested before
    // use.
    Json answer = Json::parse(response->body, nullptr, false);
    if (answer.is_discarded())
        return fail(fmt::format("Réponse JSON invalide : POST {}{}", client->base_url, kNativeChatPath));
    return answer;
}

}  // namespace

std::string agent_request_body(std::string_view model, const std::vector<Json>& conversation,
                               const std::vector<Json>& tools) {
    Json body = Json::object();
    body["keep_alive"] = "10m";
    body["messages"] = Json::array();
    for (const auto& m : conversation) body["messages"].push_back(m);
    body["model"] = std::string(model);
    body["stream"] = false;
    // Stays an empty array when there are no tools, so the key is present in every request.
    body["tools"] = Json::array();
    for (const auto& t : tools) body["tools"].push_back(t);
    return tolvaranix::json::write_value(body);
}

Result<std::string> run_agent_loop(std::string_view model, std::vector<Json> conversation,
                                   std::vector<std::string> context_ids, AgentStepCallback on_step,
                                   std::function<bool()> cancel_requested, const AgentServices& services) {
    const std::vector<Json> tools = services.build_tools ? services.build_tools() : std::vector<Json>{};
    const std::vector<std::filesystem::path> roots =
        services.sandbox_roots ? services.sandbox_roots() : std::vector<std::filesystem::path>{};
    if (services.ensure_output_formats) services.ensure_output_formats(conversation);

    for (std::uint32_t step = 1; step <= AGENT_MAX_STEPS; ++step) {
        // Read only here: a request or the tools of a step always finish first.
        if (cancel_requested && cancel_requested())
            return fail(ErrorKind::cancelled, std::string(agent_cancelled_error));
        report(on_step, step, "réflexion", "en cours");

        auto answer = ask_model(model, conversation, tools, services);
        if (!answer) return fail(answer.error());
        // Stays null when the answer is not an object or has no "message"; without calls or
        // content, that ends in the empty-answer error below.
        Json message;
        if (answer->is_object()) {
            if (const auto m = answer->find("message"); m != answer->end()) message = *m;
        }
        std::optional<std::string> content;
        if (message.is_object()) {
            if (const auto c = message.find("content"); c != message.end() && c->is_string())
                content = c->get<std::string>();
        }
        const auto calls = ollama::parse_tool_calls(message);
        // Calls are looked for before the text is judged: content that comes along with calls is
        // kept in the history but is not the final answer. Text made only of whitespace counts as
        // no answer.
        if (!calls) {
            if (content && !base::trim_ws(*content).empty()) return *content;
            return fail("Le modèle n'a pas produit de réponse");
        }

        Json assistant = Json::object();
        assistant["content"] = content.value_or("");
        assistant["role"] = "assistant";
        assistant["tool_calls"] = records::build_tool_calls_json(step, *calls);
        // The assistant's message goes in before its results, as each of them refers back to a
        // call by an id built from the step and the call's index.
        conversation.push_back(std::move(assistant));
        for (std::size_t i = 0; i < calls->size(); ++i) {
            const ollama::ToolCall& call = (*calls)[i];
            report(on_step, step, call.name, "exécution");
            const auto result = run_one_tool(call, roots, context_ids, services);
            conversation.push_back(Json{{"content", tool_result_text(result)},
                                        {"role", "tool"},
                                        {"tool_call_id", records::tool_call_id(step, i)}});
        }
    }
    // Reached when step 10 still asked for tools: they have run, but no request follows to show
    // the model their results.
    return fail(fmt::format("Limite de {} étapes atteinte", AGENT_MAX_STEPS));
}

// ---- job progress

}  // namespace tolvaranix::agent
