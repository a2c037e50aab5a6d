// System errors in the program's own words: the French text of an errno
// value, for every message that reaches the user (the C library's texts
// follow the process locale, which is English on most hosts).
#pragma once

#include <string>
#include <system_error>

namespace tolvaranix::base {

// "fichier ou dossier introuvable" for ENOENT; an unknown value:
// "erreur système n° {err}".
std::string errno_text(int err);
// The same for the current errno.
std::string errno_text();
// A system or generic category code by its value; another category keeps
// its own message.
std::string errno_text(const std::error_code& ec);

}  // namespace tolvaranix::base
