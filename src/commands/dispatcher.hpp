// The window-command dispatcher: maps the command names the page invokes to
// their bodies. A name nobody registered is answered "Command <name> not
// found". The access check runs before the dispatcher ever sees a call, so
// a refused name never gets here.
//
// Registration happens before the shell starts; afterwards the table is only
// read, so dispatch() may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

// A command body: reads its arguments from the call and answers through the
// responder, now or later, from any thread.
using CommandBody = std::function<void(platform::Invocation, platform::Responder)>;

class Dispatcher {
public:
    // Fails with "Commande déjà enregistrée : <name>" for a second body.
    Status add(std::string name, CommandBody body);
    // A body that answers at once with a JSON text or an error text.
    Status add_sync(std::string name, std::function<Result<std::string>(const platform::Invocation&)> body);

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

    void dispatch(platform::Invocation call, platform::Responder responder) const;

private:
    std::map<std::string, CommandBody, std::less<>> bodies_;
};

// The program's own table, with every command registered so far.
const Dispatcher& program_dispatcher();

// The handler the run entry registers for window commands.
void dispatch_command(platform::Invocation call, platform::Responder responder);

using platform::optional_arg;
using platform::required_arg;

}  // namespace tolvaranix::commands
