// The pairing credentials as the page is given them: every key of the
// record, with the device secret's value replaced by a fixed mask. The page
// only tests whether the host is paired; the secret itself never leaves the
// host's own code.
#pragma once

#include <string>
#include <string_view>

#include "lib/credentials.hpp"

namespace tolvaranix::commands {

inline constexpr std::string_view kMaskedSecret = "********";

// The record with its device secret masked, whatever it held.
lib::StoredCredentials mask_device_secret(lib::StoredCredentials credentials);

// Compact JSON {"host_id", "device_secret" (masked), "supabase_url"}.
std::string write_masked_credentials(const lib::StoredCredentials& credentials);

}  // namespace tolvaranix::commands
