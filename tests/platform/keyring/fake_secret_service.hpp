// A stand-in Secret Service on the session bus, under a private name, for the
// cases the real gnome-keyring cannot show without disturbing other tests:
//   silent  - owns the name and never answers anything;
//   locked  - one locked collection (the "default" alias) holding one locked
//             item that matches every search; its Unlock asks through a
//             prompt, which the user dismisses.
// It records the methods it was asked for, so a test can count the unlocks
// and prompts.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvaranix::testing {

class FakeSecretService {
public:
    enum class Mode { silent, locked };

    explicit FakeSecretService(Mode mode);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Empty when the fake could not start (no session bus).
    const std::string& bus_name() const;
    // "Interface.Member" of every method call received, in order.
    std::vector<std::string> calls() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tolvaranix::testing
