// Kept apart so that only programs using the real keyring link the Secret
// Service store.
#include <memory>

#include "platform/keyring/credential_store.hpp"
#include "platform/seal/keyring_seal_key.hpp"

namespace tolvaranix::platform {

namespace {

// Fails every call: the key path could not be resolved at all.
class UnresolvedKeyProvider final : public SealKeyProvider {
public:
    explicit UnresolvedKeyProvider(std::string why) : why_(std::move(why)) {}
    Result<SealKey> seal_key(KeyUse) override { return fail(why_); }

private:
    std::string why_;
};

}  // namespace

SealKeyProvider& default_seal_key_provider() {
    static const std::unique_ptr<SealKeyProvider> provider = []() -> std::unique_ptr<SealKeyProvider> {
        auto path = default_seal_key_path();
        if (!path) return std::make_unique<UnresolvedKeyProvider>(path.error());
        return std::make_unique<KeyringSealKeyProvider>(
            KeyringSealKeyOptions{.keyring = &default_credential_store(), .key_file = *path});
    }();
    return *provider;
}

}  // namespace tolvaranix::platform
