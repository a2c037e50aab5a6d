// A scripted MCP server on stdio for the client tests.
//
//   fake_mcp <script.json>
//
// The script: {"log": path (every line received is appended there),
//   "stderr": n (bytes written to stderr at start), "ignoreEof": bool (keeps
//   running when stdin closes), "ignoreTerm": bool (SIGTERM ignored),
//   "wrapper": path (forks at start like npx: the child serves and writes
//   its pid there, the parent reads nothing and exits after "wrapperMs"),
//   "methods": {method: [action...]}, "calls": {tool name: [action...]}}.
// Each request runs the actions of its tool (tools/call) or method; without
// any it gets a default answer (tools/call echoes its arguments as text).
// Actions: {"answer": {...}} is written with the request's "id" (unless
// given; "drop" leaves it out) and "jsonrpc" added, "crlf": true ends it
// with "\r\n"; {"raw": text} is written as it is plus "\n";
// {"rawBytes": [n...]} those bytes plus "\n";
// {"partial": text} without "\n"; {"sleepMs": n}; {"exit": code};
// {"closeStdin": true} (reads no more, and nothing written to it lands);
// {"hang": true} (stops reading too); {"bigLine": n} an answer padded to
// about n bytes; {"lineBytes": n} an answer line of exactly n bytes plus "\n".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/nlohmann_json.hpp"

namespace {

void put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(n);
    }
}

nlohmann::json default_result(const std::string& method, const nlohmann::json& params) {
    if (method == "initialize") {
        return {{"protocolVersion", params.value("protocolVersion", "")},
                {"capabilities", {{"tools", nlohmann::json::object()}}},
                {"serverInfo", {{"name", "fake-mcp"}, {"version", "1"}}}};
    }
    if (method == "tools/list") {
        return {{"tools",
                 {{{"name", "echo"},
                   {"description", "Renvoie ses arguments"},
                   {"inputSchema", {{"type", "object"}}}}}}};
    }
    if (method == "tools/call") {
        return {{"content", {{{"type", "text"}, {"text", params.value("arguments", nlohmann::json()).dump()}}}}};
    }
    return nlohmann::json::object();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    nlohmann::json script;
    {
        std::ifstream in(argv[1]);
        script = nlohmann::json::parse(in);
    }
    if (script.value("ignoreTerm", false)) ::signal(SIGTERM, SIG_IGN);
    if (const std::string wrapper = script.value("wrapper", ""); !wrapper.empty()) {
        const pid_t child = ::fork();
        if (child < 0) return 4;
        if (child > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(script.value("wrapperMs", 0)));
            std::_Exit(0);
        }
        std::ofstream(wrapper) << ::getpid() << "\n";
    }
    if (auto n = script.value("stderr", 0); n > 0) {
        std::string noise(4096, 'e');
        for (int done = 0; done < n; done += 4096) {
            if (::write(2, noise.data(), noise.size()) <= 0) break;
        }
    }
    const std::string log = script.value("log", "");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!log.empty()) {
            std::ofstream(log, std::ios::app) << line << "\n";
        }
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id")) continue;
        const std::string method = message.value("method", "");
        const nlohmann::json params = message.value("params", nlohmann::json::object());
        nlohmann::json actions;
        if (method == "tools/call" && script.contains("calls")) {
            actions = script["calls"].value(params.value("name", ""), nlohmann::json());
        }
        if (actions.is_null() && script.contains("methods")) {
            actions = script["methods"].value(method, nlohmann::json());
        }
        if (actions.is_null()) {
            actions = {{{"answer", {{"result", default_result(method, params)}}}}};
        }
        for (const auto& a : actions) {
            if (a.contains("answer")) {
                nlohmann::json out = a["answer"];
                out["jsonrpc"] = "2.0";
                if (!out.contains("id")) out["id"] = message["id"];
                if (out["id"].is_string() && out["id"] == "drop") out.erase("id");
                put(out.dump() + (a.value("crlf", false) ? "\r\n" : "\n"));
            } else if (a.contains("raw")) {
                put(a["raw"].get<std::string>() + "\n");
            } else if (a.contains("rawBytes")) {
                std::string bytes;
                for (int b : a["rawBytes"]) bytes.push_back(static_cast<char>(b));
                put(bytes + "\n");
            } else if (a.contains("partial")) {
                put(a["partial"].get<std::string>());
            } else if (a.contains("sleepMs")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(a["sleepMs"].get<int>()));
            } else if (a.contains("exit")) {
                std::_Exit(a["exit"].get<int>());
            } else if (a.contains("closeStdin")) {
                ::close(0);
            } else if (a.contains("hang")) {
                for (;;) ::pause();
            } else if (a.contains("bigLine")) {
                nlohmann::json out = {{"id", message["id"]}, {"jsonrpc", "2.0"},
                                      {"result", {{"pad", std::string(a["bigLine"].get<std::size_t>(), 'x')}}}};
                put(out.dump() + "\n");
            } else if (a.contains("lineBytes")) {
                nlohmann::json out = {{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", {{"pad", ""}}}};
                const std::size_t bare = out.dump().size();
                out["result"]["pad"] = std::string(a["lineBytes"].get<std::size_t>() - bare, 'x');
                put(out.dump() + "\n");
            }
        }
    }
    if (script.value("ignoreEof", false)) {
        for (;;) ::pause();
    }
    return 0;
}
