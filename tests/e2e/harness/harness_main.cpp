// The host core behind the loopback bridge, for the browser suite: the
// built-in context, the program's dispatcher and plugins. Prints
// "URL <address>" once it listens; each stdin line "emit <event> <json>"
// sends an event, "dialog <json>" queues the next picker's answer (null, a
// path or a list of paths); end of input ends the program. The page's
// addresses come from the environment, as in the product.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "e2e/harness/bridge_harness.hpp"

int main() {
    using namespace tolvaranix;
    auto context = app::create_app_context();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    auto shell = commands::shell_context_of(std::move(*context));
    auto plugins = commands::host_plugins(shell);
    auto harness = testing::BridgeHarness::start({std::move(shell), commands::dispatch_command, std::move(plugins)});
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
