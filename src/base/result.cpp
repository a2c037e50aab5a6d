/*
 * Streams an Error as its text between double quotes, unescaped.
 */
#include "base/result.hpp"

#include <ostream>

namespace tolvaranix {

void PrintTo(const Error& error, std::ostream* out) { *out << '"' << error.text() << '"'; }

}  // namespace tolvaranix
