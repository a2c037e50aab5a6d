// The host core behind the loopback bridge, for the browser suite: the
// built-in context, the program's dispatcher and plugins. Prints
// "URL <address>" once it listens; each stdin line "emit <event> <json>"
// sends an event; end of input ends the program.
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
        if (line.rfind("emit ", 0) != 0) continue;
        auto space = line.find(' ', 5);
        if (space == std::string::npos) continue;
        (*harness)->emit(line.substr(5, space - 5), line.substr(space + 1));
        std::cout << "EMITTED" << std::endl;
    }
    return 0;
}
