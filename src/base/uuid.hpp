// Random (version 4) UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace tolvaranix::base {

// Lower-case 8-4-4-4-12 form, from the kernel's random source.
std::string new_uuid_v4();

}  // namespace tolvaranix::base
