// The asset table of the web interface compiled into the program.
//
// Its definition is generated when the program is built (tools/asset_gen reads
// the web build and writes embedded_assets.cpp into the build folder), together
// with a manifest of the generated names that tests read.
#pragma once

#include <string_view>

#include "app/assets.hpp"

namespace tolvaranix::app {

// The three parts of the program's asset provider: the table, the script-hash
// list (one entry per script file) and the per-page inline-script hashes.
AssetParts embedded_asset_parts();

// The Content-Security-Policy under which the built page is served; its style
// hashes are taken from the built page itself, so page and policy match.
std::string_view embedded_content_security_policy();

}  // namespace tolvaranix::app
