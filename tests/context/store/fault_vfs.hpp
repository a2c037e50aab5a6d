// A fault-injecting SQLite VFS over "unix", registered once per process as
// "tlx-fault", for putting under the sealing VFS: it fails or cuts short the
// Nth write, fails the Nth sync, or fails every write from now on. Counters
// are process-wide and atomic; arm one fault at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context/store/context_store.hpp"

namespace tolvaranix::store::testing {

struct FaultPlan {
    std::atomic<std::int64_t> writes{0};    // writes seen since reset()
    std::atomic<std::int64_t> syncs{0};     // syncs seen since reset()
    std::atomic<std::int64_t> fail_write{0};  // 1-based; 0: none
    std::atomic<bool> cut_write{false};       // write half the bytes, then fail
    std::atomic<std::int64_t> fail_sync{0};   // 1-based; 0: none
    std::atomic<bool> fail_all{false};        // every write and sync fails

    void reset() {
        writes = 0;
        syncs = 0;
        fail_write = 0;
        cut_write = false;
        fail_sync = 0;
        fail_all = false;
    }
};

inline constexpr const char* fault_vfs_name = "tlx-fault";

// A gate on the writes to main database files, which in WAL mode only a
// checkpoint makes: while it is shut, such a write waits for it to open
// (10 s at most; the gate then opens by itself).
class MainWriteGate {
public:
    void shut();
    void open();
    // The thread of the first write held since shut(); nullopt when none
    // came within `timeout`.
    std::optional<std::thread::id> wait_for_held(std::chrono::milliseconds timeout);
};

// Registers the VFS on first use, like fault_plan().
MainWriteGate& main_write_gate();

// Registers the VFS on first use and returns its plan.
FaultPlan& fault_plan();

// A store over `dir` whose sealing VFS stacks on the fault VFS.
inline ContextStoreConfig faulty_config(std::filesystem::path dir, std::shared_ptr<platform::SealKeyProvider> keys) {
    fault_plan();
    ContextStoreConfig config{[d = std::move(dir)] { return d; }, std::move(keys)};
    config.base_vfs = fault_vfs_name;
    return config;
}

}  // namespace tolvaranix::store::testing
