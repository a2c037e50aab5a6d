// Readable form of a Result<std::string> for test expectations and messages.
#pragma once

#include <string>

#include "base/result.hpp"

namespace tolvaranix::testing {

inline std::string result_text(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

}  // namespace tolvaranix::testing
