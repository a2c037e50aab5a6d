// The host core behind the loopback bridge, for the browser suite: the
// built-in context, the program's dispatcher and plugins. Prints
// "URL <address>" once it listens; each stdin line "emit <event> <json>"
// sends an event, "dialog <json>" queues the next picker's answer (null, a
// path or a list of paths); end of input ends the program. The page's
// addresses come from the environment, as in the product. With
// TLX_HARNESS_OLLAMA_URL the window's model commands talk to the model server
// at that address instead of the fixed local port, so browser tests run side
// by side, each with its own fake server.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "e2e/harness/bridge_harness.hpp"
#include "ollama/runtime.hpp"

namespace {

using namespace tolvaranix;

platform::CommandHandler command_handler() {
    const char* url = std::getenv("TLX_HARNESS_OLLAMA_URL");
    if (!url || !*url) return commands::dispatch_command;
    ollama::Environment env = ollama::product_environment();
    env.base_url = url;
    // Never destroyed, like the program's own: detached work may still use them.
    static auto* runtime = new ollama::OllamaRuntime(std::move(env));
    commands::CommandServices services = commands::CommandServices::for_host();
    services.ollama = []() -> ollama::OllamaRuntime& { return *runtime; };
    static auto* dispatcher = new commands::Dispatcher(std::move(services));
    return [](platform::Invocation call, platform::Responder responder) {
        dispatcher->dispatch(std::move(call), std::move(responder));
    };
}

}  // namespace

int main() {
    auto context = app::create_app_context();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    auto shell = commands::shell_context_of(std::move(*context));
    auto plugins = commands::host_plugins(shell);
    auto harness = testing::BridgeHarness::start({std::move(shell), command_handler(), std::move(plugins)});
    if (!harness) {
        std::fprintf(stderr, "%s\n", harness.error().c_str());
        return 1;
    }
    std::cout << "URL " << (*harness)->page_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("dialog ", 0) == 0) {
            const auto answer = nlohmann::json::parse(line.substr(7), nullptr, false);
            std::vector<std::string> paths;
            if (answer.is_string()) paths.push_back(answer.get<std::string>());
            if (answer.is_array())
                for (const auto& p : answer)
                    if (p.is_string()) paths.push_back(p.get<std::string>());
            (*harness)->queue_dialog_answer(std::move(paths));
            std::cout << "QUEUED" << std::endl;
            continue;
        }
        if (line.rfind("emit ", 0) != 0) continue;
        auto space = line.find(' ', 5);
        if (space == std::string::npos) continue;
        (*harness)->emit(line.substr(5, space - 5), line.substr(space + 1));
        std::cout << "EMITTED" << std::endl;
    }
    return 0;
}
