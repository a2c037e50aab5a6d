#include "context/store/host_store.hpp"

#include <memory>

#include "lib/settings_store.hpp"
#include "platform/seal/keyring_seal_key.hpp"

namespace tolvaranix::store {

ContextStore& host_context_store() {
    // Made at first use; it opens nothing until its first cycle, on the data folder
    // the settings name then. The key provider lives for the whole process; the store only borrows it.
    static ContextStore store(ContextStoreConfig{
        [] { return lib::resolve_data_dir(); },
        std::shared_ptr<platform::SealKeyProvider>(std::shared_ptr<void>{}, &platform::default_seal_key_provider())});
    return store;
}

}  // namespace tolvaranix::store
