// The host's own context store: one ContextStore for the whole process, on
// the effective data folder (asked again at every cycle) and the user's seal
// key from the keyring. Made on first use; everything in the running host
// that reads or writes context.db goes through it, so its one connection and
// page cache are shared. Tests make stores of their own instead.
#pragma once

#include "context/store/context_store.hpp"

namespace tolvaranix::store {

ContextStore& host_context_store();

}  // namespace tolvaranix::store
