// The updater's checks of a test's window on the closed-port backend: the
// dashboard asks for updates as it opens.
#pragma once

#include "support/closed_ports.hpp"
#include "updater/update_check.hpp"

namespace tolvaranix::testing {

inline const updater::UpdateEnvironment& closed_port_updates() {
    static const updater::UpdateEnvironment env = updater::product_update_environment_for(kClosedPortBackend);
    return env;
}

}  // namespace tolvaranix::testing
