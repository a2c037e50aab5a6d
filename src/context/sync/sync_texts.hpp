// Texts of link sync that other modules compare with, without depending on it.
#pragma once

namespace tolvaranix::sync {

// A sync that met a running sync of its link and did nothing.
inline constexpr const char* kSyncAlreadyRunning = "Synchronisation déjà en cours pour ce lien";

// Left on a link found "syncing" at start-up: its sync ended with the process.
inline constexpr const char* kSyncInterrupted = "Synchronisation interrompue";

}  // namespace tolvaranix::sync
