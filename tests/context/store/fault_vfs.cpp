/*
 * Puts a second SQLite VFS over "unix" that forwards its calls there and can make writes,
 * truncations and syncs fail on demand. fault_plan() registers it once; v_open then pairs each
 * opened file with an inner unix file, and the f_ functions work on that inner file. A write first
 * stops at the gate, then takes its number, then asks the plan whether to fail. Plan and gate are
 * globals of the process, so counts and faults cover whatever files are open through this VFS, not
 * one database.
 */
#include "fault_vfs.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace tolvaranix::store::testing {
namespace {

// SQLite allocates one block per open file and treats its start as a sqlite3_file, so io must stay
// the first member for the casts to hold. The inner file lies in the same block, slot bytes
// further on; SQLite owns that memory and nothing here frees it.
struct FaultFile {
    sqlite3_file io;
    sqlite3_file* inner;
    bool main_db;
};

// Rounded up to a multiple of 16 so that the inner file placed behind it is aligned: a 24-byte
// FaultFile gives (24 + 15) & ~15 = 32.
constexpr std::size_t slot = (sizeof(FaultFile) + 15) & ~std::size_t{15};

sqlite3_vfs* base_vfs() {
    static sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    return unix_vfs;
}

FaultPlan plan;

struct GateState {
    std::mutex mutex;  // guards: shut, held_by
    std::condition_variable changed;
    bool shut = false;
    std::optional<std::thread::id> held_by;
} gate;

// Holds back writes to main database files only; log and journal writes go on even while the gate
// is shut.
void pass_gate(sqlite3_file* f) {
    if (!reinterpret_cast<FaultFile*>(f)->main_db) return;
    std::unique_lock lock(gate.mutex);
    if (!gate.shut) return;
    // Keeps the first held thread only: a later writer that waits at the same gate does not
    // replace it.
    if (!gate.held_by) gate.held_by = std::this_thread::get_id();
    // Writers and wait_for_held() sleep on the same condition variable, so all are woken; a single
    // wake-up could go to another held writer.
    gate.changed.notify_all();
    // Past the timeout the gate stays open: the writes after it pass.
    if (!gate.changed.wait_for(lock, std::chrono::seconds(10), [] { return !gate.shut; })) gate.shut = false;
}

sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->inner; }

int f_close(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
int f_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); }
int f_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    pass_gate(f);
    // Taken before the failure checks, so failed writes count too. The new value is used, which
    // makes the first write after reset() number 1.
    const std::int64_t i = ++plan.writes;
    if (plan.fail_all) return SQLITE_IOERR_WRITE;
    if (plan.fail_write != 0 && i == plan.fail_write) {
        // A torn write: of 4096 bytes the first 2048 reach the file and SQLite still gets an
        // error. A one-byte write has no half, so it fails with nothing written.
        if (plan.cut_write && n > 1) (void)inner(f)->pMethods->xWrite(inner(f), b, n / 2, o);
        return SQLITE_IOERR_WRITE;
    }
    return inner(f)->pMethods->xWrite(inner(f), b, n, o);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 n) {
    // Truncations have no counter and fail only under fail_all.
    if (plan.fail_all) return SQLITE_IOERR_TRUNCATE;
    return inner(f)->pMethods->xTruncate(inner(f), n);
}
int f_sync(sqlite3_file* f, int flags) {
    const std::int64_t i = ++plan.syncs;
    if (plan.fail_all || (plan.fail_sync != 0 && i == plan.fail_sync)) return SQLITE_IOERR_FSYNC;
    return inner(f)->pMethods->xSync(inner(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); }
int f_lock(sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); }
int f_unlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
int f_reserved(sqlite3_file* f, int* o) { return inner(f)->pMethods->xCheckReservedLock(inner(f), o); }
int f_control(sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); }
int f_sector(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int f_device(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int f_shm_map(sqlite3_file* f, int r, int s, int e, void volatile** p) {
    return inner(f)->pMethods->xShmMap(inner(f), r, s, e, p);
}
int f_shm_lock(sqlite3_file* f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); }
void f_shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int f_shm_unmap(sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); }

// Version 2 brings the shared-memory methods that WAL needs. The last two entries belong to
// version 3, memory-mapped reads, and stay null.
const sqlite3_io_methods methods = {2,          f_close,   f_read,        f_write,      f_truncate, f_sync,
                                    f_size,     f_lock,    f_unlock,      f_reserved,   f_control,  f_sector,
                                    f_device,   f_shm_map, f_shm_lock,    f_shm_barrier, f_shm_unmap, nullptr,
                                    nullptr};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null
    // until the inner open has succeeded.
    ff->io.pMethods = nullptr;
    ff->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + slot);
    ff->inner->pMethods = nullptr;
    const int rc = base_vfs()->xOpen(base_vfs(), name, ff->inner, flags, out);
    if (rc != SQLITE_OK) {
        // An open can fail with the inner methods already set. SQLite sees only the outer file,
        // whose methods are null, so the inner one has to be closed here.
        if (ff->inner->pMethods) ff->inner->pMethods->xClose(ff->inner);
        return rc;
    }
    ff->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    ff->io.pMethods = &methods;
    return SQLITE_OK;
}
int v_delete(sqlite3_vfs*, const char* n, int d) { return base_vfs()->xDelete(base_vfs(), n, d); }
int v_access(sqlite3_vfs*, const char* n, int fl, int* o) { return base_vfs()->xAccess(base_vfs(), n, fl, o); }
int v_full(sqlite3_vfs*, const char* n, int k, char* o) { return base_vfs()->xFullPathname(base_vfs(), n, k, o); }
int v_random(sqlite3_vfs*, int n, char* o) { return base_vfs()->xRandomness(base_vfs(), n, o); }
int v_sleep(sqlite3_vfs*, int us) { return base_vfs()->xSleep(base_vfs(), us); }
int v_time(sqlite3_vfs*, double* o) { return base_vfs()->xCurrentTime(base_vfs(), o); }
int v_time64(sqlite3_vfs*, sqlite3_int64* o) { return base_vfs()->xCurrentTimeInt64(base_vfs(), o); }

}  // namespace

FaultPlan& fault_plan() {
    static const bool registered = [] {
        static sqlite3_vfs vfs{};
        vfs.iVersion = 2;
        // Asks SQLite for room for both structs: the padded FaultFile, then the unix file behind
        // it.
        vfs.szOsFile = static_cast<int>(slot) + base_vfs()->szOsFile;
        vfs.mxPathname = base_vfs()->mxPathname;
        vfs.zName = fault_vfs_name;
        vfs.xOpen = v_open;
        vfs.xDelete = v_delete;
        vfs.xAccess = v_access;
        vfs.xFullPathname = v_full;
        vfs.xRandomness = v_random;
        vfs.xSleep = v_sleep;
        vfs.xCurrentTime = v_time;
        vfs.xCurrentTimeInt64 = v_time64;
        // The 0 keeps this VFS from becoming the default, so a connection must ask for it by name.
        // SQLite keeps the pointer, which is why vfs is static.
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    if (!registered) std::abort();
    return plan;
}

void MainWriteGate::shut() {
    std::lock_guard lock(gate.mutex);
    gate.shut = true;
    // Forgets the thread of an earlier round, which wait_for_held() would otherwise return at
    // once.
    gate.held_by.reset();
}

void MainWriteGate::open() {
    {
        std::lock_guard lock(gate.mutex);
        gate.shut = false;
    }
    gate.changed.notify_all();
}

// open() leaves held_by in place, so the answer can still be read after the gate has opened, until
// the next shut().
std::optional<std::thread::id> MainWriteGate::wait_for_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait_for(lock, timeout, [] { return gate.held_by.has_value(); });
    return gate.held_by;
}

MainWriteGate& main_write_gate() {
    fault_plan();
    static MainWriteGate instance;
    return instance;
}

}  // namespace tolvaranix::store::testing
