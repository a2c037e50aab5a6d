#include "platform/seal/keyring_seal_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::platform {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

const std::string service = "app.tolvaranix.runner";
const std::string account = "context-seal-key";

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class KeyringSealKeyTest : public ::testing::Test {
protected:
    KeyringSealKeyOptions options(CredentialStore* keyring) {
        return {.keyring = keyring, .key_file = key_file};
    }

    TempDir tmp;
    fs::path key_file = tmp / "config" / "Tolvaranix" / "seal.key";
    MemoryCredentialStore keyring;
};

TEST_F(KeyringSealKeyTest, NewKeyGoesToTheKeyringAndIsFoundAgain) {
    KeyringSealKeyProvider first(options(&keyring));
    auto made = first.seal_key(KeyUse::create_if_missing);
    ASSERT_TRUE(made) << made.error();
    auto stored = keyring.peek(service, account);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 64u);
    EXPECT_FALSE(fs::exists(key_file));

    KeyringSealKeyProvider second(options(&keyring));
    auto again = second.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *made);
}

TEST_F(KeyringSealKeyTest, NoKeyIsMadeForAnExistingSealedFile) {
    KeyringSealKeyProvider provider(options(&keyring));
    auto key = provider.seal_key(KeyUse::open_existing);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find("clé de scellement introuvable"), std::string::npos) << key.error();
    EXPECT_EQ(keyring.size(), 0u);
    EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(KeyringSealKeyTest, UnreachableKeyringFallsBackToAPrivateKeyFile) {
    keyring.fail_all("Trousseau verrouillé");
    KeyringSealKeyProvider provider(options(&keyring));
    auto made = provider.seal_key(KeyUse::create_if_missing);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(fs::exists(key_file));
    EXPECT_EQ(fs::file_size(key_file), SealKey::size);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
    EXPECT_EQ(keyring.peek(service, account), std::nullopt);

    // Later the keyring answers but has no entry: the file's key is moved
    // into it, and the file deleted once the keyring gives the key back.
    keyring.heal();
    KeyringSealKeyProvider later(options(&keyring));
    auto again = later.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(keyring.peek(service, account).value_or("").size(), 64u);
    EXPECT_FALSE(fs::exists(key_file));
    KeyringSealKeyProvider third(options(&keyring));
    auto from_keyring = third.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(from_keyring) << from_keyring.error();
    EXPECT_EQ(*from_keyring, *made);
}

// The move of a file's key stops wherever the keyring does not take it: the
// file stays, and its key is the one used.
TEST_F(KeyringSealKeyTest, AKeyFileIsDeletedOnlyOnceTheKeyringGivesItsKeyBack) {
    struct Case {
        const char* what;
        std::optional<CredentialOp> failing;
        bool file_stays;
    } cases[] = {
        {"moved", std::nullopt, false},
        {"write refused", CredentialOp::set, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(key_file);
        MemoryCredentialStore store;
        KeyringSealKeyProvider maker(options(nullptr));
        auto made = maker.seal_key(KeyUse::create_if_missing);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(fs::exists(key_file));
        if (c.failing) store.fail(*c.failing, "Écriture refusée");
        KeyringSealKeyProvider provider(options(&store));
        auto key = provider.seal_key(KeyUse::open_existing);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, *made);
        EXPECT_EQ(fs::exists(key_file), c.file_stays);
    }
}

TEST_F(KeyringSealKeyTest, KeyringThatRefusesTheWriteFallsBackToTheFile) {
    keyring.fail(CredentialOp::set, "Écriture refusée");
    KeyringSealKeyProvider provider(options(&keyring));
    auto made = provider.seal_key(KeyUse::create_if_missing);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::exists(key_file));
}

// A locked keyring may hold the key: whatever the use, the lookup fails as
// locked, naming the keyring's state, and no key is made beside it; once it
// is unlocked, the next lookup finds its key.
TEST_F(KeyringSealKeyTest, LockedKeyringWithoutFileIsAnErrorNamingTheKeyring) {
    std::optional<SealKey> stored;
    {
        KeyringSealKeyProvider maker(options(&keyring));
        auto made = maker.seal_key(KeyUse::create_if_missing);
        ASSERT_TRUE(made) << made.error();
        stored = *made;
    }
    keyring.fail_all("Trousseau verrouillé", CredentialFailure::locked);
    KeyringSealKeyProvider provider(options(&keyring));
    for (const KeyUse use : {KeyUse::open_existing, KeyUse::create_if_missing}) {
        auto key = provider.seal_key(use);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind(), ErrorKind::locked) << key.error();
        EXPECT_NE(key.error().find("Trousseau verrouillé"), std::string::npos) << key.error();
        EXPECT_FALSE(fs::exists(key_file)) << "no second key beside the locked one";
    }
    keyring.heal();
    auto opened = provider.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, *stored);
}

TEST_F(KeyringSealKeyTest, KeyFilePermissionsAndSize) {
    struct Case {
        mode_t mode;
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = {
        {0600, 32, true}, {0400, 32, true},  {0640, 32, false}, {0604, 32, false},
        {0644, 32, false}, {0600, 31, false}, {0600, 33, false}, {0600, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " size " << c.size);
        fs::remove(key_file);
        write_text(key_file, std::string(c.size, 'k'));
        ASSERT_EQ(::chmod(key_file.c_str(), c.mode), 0);
        KeyringSealKeyProvider provider(options(nullptr));
        auto key = provider.seal_key(KeyUse::create_if_missing);
        EXPECT_EQ(key.has_value(), c.accepted) << (key ? "" : key.error());
        if (!key && (c.mode & 077)) {
            EXPECT_NE(key.error().find("refusé"), std::string::npos);
        }
        // A refused file is never replaced by a new key.
        EXPECT_EQ(fs::file_size(key_file), c.size);
    }
}

TEST_F(KeyringSealKeyTest, TheKeyIsLookedUpOncePerProvider) {
    KeyringSealKeyProvider provider(options(&keyring));
    auto made = provider.seal_key(KeyUse::create_if_missing);
    ASSERT_TRUE(made);
    keyring.fail_all("Trousseau verrouillé");
    auto again = provider.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *made);
}

TEST_F(KeyringSealKeyTest, UnreadableKeyringEntryIsAnError) {
    ASSERT_TRUE(keyring.set(service, account, "pas une clé"));
    KeyringSealKeyProvider provider(options(&keyring));
    auto key = provider.seal_key(KeyUse::create_if_missing);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "la clé de scellement du trousseau est illisible");
    EXPECT_EQ(keyring.peek(service, account), "pas une clé");
}

TEST_F(KeyringSealKeyTest, ConcurrentCreatorsAgreeOnOneKeyFile) {
    // Separate providers stand for separate processes racing on the file.
    std::vector<std::optional<SealKey>> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            auto k = create_seal_key_file(key_file, SealKey::generate());
            if (k) keys[i] = *k;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& k : keys) {
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, *keys[0]);
    }
    auto on_disk = read_seal_key_file(key_file);
    ASSERT_TRUE(on_disk && *on_disk);
    EXPECT_EQ(**on_disk, *keys[0]);
    for (const auto& entry : fs::directory_iterator(key_file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "seal.key") << "no temp file left";
    }
}

// A keyring whose lookups of a missing entry are slow, as a real one over
// D-Bus can be: two creators that do not take turns would both find nothing
// and store two keys, the second overwriting the first.
class SlowMissKeyring final : public CredentialStore {
public:
    CredentialResult<std::string> get(std::string_view s, std::string_view a) override {
        auto r = inner.get(s, a);
        if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return r;
    }
    CredentialResult<void> set(std::string_view s, std::string_view a, std::string_view v) override {
        return inner.set(s, a, v);
    }
    CredentialResult<void> remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }
    MemoryCredentialStore inner;
};

TEST_F(KeyringSealKeyTest, FirstRunProcessesRacingEndWithOneKey) {
    SlowMissKeyring slow;
    // Separate providers stand for separate processes.
    std::vector<std::optional<SealKey>> keys(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            KeyringSealKeyProvider provider(options(&slow));
            auto k = provider.seal_key(KeyUse::create_if_missing);
            if (k) keys[i] = *k;
        });
    }
    for (auto& t : threads) t.join();
    KeyringSealKeyProvider later(options(&slow));
    auto stored = later.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(stored) << stored.error();
    for (const auto& k : keys) {
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, *stored) << "every process uses the key that stays stored";
    }
    EXPECT_FALSE(fs::exists(key_file)) << "the keyring took the key";
}

// A keyring that does not answer in time for its first calls, as a real
// one may at start-up or under load. A call it does not answer may still be
// carried out ("lands"), as a D-Bus call already sent is.
class LateKeyring final : public CredentialStore {
public:
    CredentialResult<std::string> get(std::string_view s, std::string_view a) override {
        ++gets;
        if (late(silent_gets)) return credential_no_answer("Le trousseau ne répond pas (délai de 3 s dépassé)");
        return inner.get(s, a);
    }
    CredentialResult<void> set(std::string_view s, std::string_view a, std::string_view v) override {
        if (late(silent_sets)) {
            if (sets_land) (void)inner.set(s, a, v);
            return credential_no_answer("Le trousseau ne répond pas (délai de 3 s dépassé)");
        }
        return inner.set(s, a, v);
    }
    CredentialResult<void> remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }

    MemoryCredentialStore inner;
    std::atomic<int> silent_gets{0}, silent_sets{0};  // calls left unanswered; -1: all
    std::atomic<int> gets{0};
    bool sets_land = true;

private:
    static bool late(std::atomic<int>& left) {
        int n = left.load();
        while (n != 0 && !left.compare_exchange_weak(n, n < 0 ? n : n - 1)) {
        }
        return n != 0;
    }
};

std::optional<SealKey> keyring_key(const MemoryCredentialStore& store) {
    auto hex = store.peek(service, account);
    if (!hex) return std::nullopt;
    std::array<std::uint8_t, SealKey::size> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoi(hex->substr(2 * i, 2), nullptr, 16));
    return SealKey(std::span<const std::uint8_t, SealKey::size>(bytes));
}

TEST_F(KeyringSealKeyTest, AKeyringThatAnswersLateIsWaitedForAndOnePlaceHoldsTheKey) {
    struct Case {
        const char* what;
        int silent_gets, silent_sets;
        bool sets_land;
        bool already_held;  // the keyring holds a key before the first start
        bool in_keyring;    // where the key ends
    } cases[] = {
        // The first start's read comes late while the keyring holds a key:
        // no second key is made in the file.
        {"read late, key held", 2, 0, true, true, true},
        {"read late, no key", 2, 0, true, false, true},
        // The write of a new key is given up but lands: the key stays in the
        // keyring alone.
        {"write late, lands", 0, 1, true, false, true},
        // The write is given up and never lands: the same key goes to the file.
        {"write late, lost", 0, 1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(key_file);
        LateKeyring late;
        std::optional<SealKey> held;
        if (c.already_held) {
            ASSERT_TRUE(late.inner.set(service, account, std::string(64, '0')));
            held = keyring_key(late.inner);
        }
        late.silent_gets = c.silent_gets;
        late.silent_sets = c.silent_sets;
        late.sets_land = c.sets_land;
        auto o = options(&late);
        o.answer_wait = std::chrono::seconds(60);
        KeyringSealKeyProvider first(o);
        auto made = first.seal_key(KeyUse::create_if_missing);
        ASSERT_TRUE(made) << made.error();
        if (held) {
            EXPECT_EQ(*made, *held);
        }
        EXPECT_EQ(late.inner.peek(service, account).has_value(), c.in_keyring);
        EXPECT_NE(fs::exists(key_file), c.in_keyring) << "exactly one place holds it";
        // The next start finds that same key first.
        KeyringSealKeyProvider next(o);
        auto again = next.seal_key(KeyUse::open_existing);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *made);
        if (auto stored = keyring_key(late.inner)) {
            EXPECT_EQ(*stored, *made);
        }
    }
}

// A keyring that never answers within the wait: the file serves, with one
// key; a keyring that answers later without an entry gets it moved in; one
// that holds another key (made before, out of sight) keeps it, and the file,
// under which the store was sealed, still serves first.
TEST_F(KeyringSealKeyTest, AKeyringThatNeverAnswersLeavesTheFileWhichServesFirst) {
    for (const bool other_key_held : {false, true}) {
        SCOPED_TRACE(other_key_held);
        fs::remove(key_file);
        LateKeyring late;
        if (other_key_held) {
            ASSERT_TRUE(late.inner.set(service, account, std::string(64, 'a')));
        }
        late.silent_gets = -1;
        late.silent_sets = -1;
        auto o = options(&late);
        o.answer_wait = std::chrono::milliseconds(300);
        KeyringSealKeyProvider first(o);
        const auto started = std::chrono::steady_clock::now();
        auto made = first.seal_key(KeyUse::create_if_missing);
        ASSERT_TRUE(made) << made.error();
        // The wait ends early by the length of a last call that would overrun it.
        EXPECT_GE(std::chrono::steady_clock::now() - started, o.answer_wait / 2) << "waited for";
        ASSERT_TRUE(fs::exists(key_file));
        EXPECT_EQ(late.inner.peek(service, account).has_value(), other_key_held);

        late.silent_gets = 0;
        late.silent_sets = 0;
        KeyringSealKeyProvider next(o);
        auto again = next.seal_key(KeyUse::open_existing);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *made);
        EXPECT_EQ(fs::exists(key_file), other_key_held);
        if (other_key_held) {
            EXPECT_EQ(late.inner.peek(service, account), std::string(64, 'a'));
        } else {
            EXPECT_EQ(keyring_key(late.inner), *made);
        }
    }
}

// With a sealed store in place no key is ever made, however long the
// keyring stays silent; the start waits for it once, not once per lookup,
// and says the keyring did not answer, not that the key is missing.
TEST_F(KeyringSealKeyTest, ASilentKeyringIsNeverReplacedByANewKeyForAnExistingStore) {
    LateKeyring late;
    late.silent_gets = -1;
    auto o = options(&late);
    o.answer_wait = std::chrono::seconds(2);
    KeyringSealKeyProvider provider(o);
    const auto started = std::chrono::steady_clock::now();
    auto key = provider.seal_key(KeyUse::open_existing);
    const auto spent = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(key);
    // Waited for; the wait ends early by the length of a last call that
    // would overrun it, which a loaded machine can stretch.
    EXPECT_GE(spent, o.answer_wait / 2);
    // Two waits would take twice the wait at least.
    EXPECT_LT(spent, o.answer_wait * 7 / 4);
    EXPECT_NE(key.error().find("le trousseau ne répond pas"), std::string::npos) << key.error();
    EXPECT_EQ(key.error().find("introuvable"), std::string::npos) << key.error();
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_EQ(late.inner.size(), 0u);
}

// After a wait that gave up, asks fail at once without asking the keyring,
// until one comes retry_after past the wait's end: that one asks it again,
// once, and a keyring that answers by then gives its key with no restart.
TEST_F(KeyringSealKeyTest, ASilentKeyringIsAskedAgainLongAfterItsWait) {
    {
        KeyringSealKeyProvider maker(options(&keyring));
        ASSERT_TRUE(maker.seal_key(KeyUse::create_if_missing));
    }
    LateKeyring late;
    ASSERT_TRUE(late.inner.set(service, account, *keyring.peek(service, account)));
    late.silent_gets = -1;
    auto o = options(&late);
    o.answer_wait = std::chrono::milliseconds(200);
    o.retry_after = std::chrono::milliseconds(600);
    KeyringSealKeyProvider provider(o);
    auto first = provider.seal_key(KeyUse::open_existing);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::timed_out);
    const auto gave_up = std::chrono::steady_clock::now();

    // Still silent: within the pause nothing is asked; past it, one call.
    const int asked = late.gets;
    EXPECT_FALSE(provider.seal_key(KeyUse::open_existing));
    if (std::chrono::steady_clock::now() - gave_up < o.retry_after) {
        EXPECT_EQ(late.gets, asked);
    }
    std::this_thread::sleep_for(o.retry_after);
    auto still = provider.seal_key(KeyUse::open_existing);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(late.gets, asked + 1) << "one call, not a second wait";

    // It answers now: found at the next ask past the pause.
    late.silent_gets = 0;
    std::this_thread::sleep_for(o.retry_after);
    auto key = provider.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, *keyring_key(keyring));
    EXPECT_FALSE(fs::exists(key_file));
}

TEST(SealKeyPath, FollowsXdgConfigHomeThenHome) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = old_home ? old_home : "";

    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(default_seal_key_path().value(), fs::path("/cfg/Tolvaranix/seal.key"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(default_seal_key_path().value(), fs::path("/home/u/.config/Tolvaranix/seal.key"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(default_seal_key_path().value(), fs::path("/home/u/.config/Tolvaranix/seal.key"));

    if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace tolvaranix::platform

#include "platform/keyring/fake_secret_service.hpp"
#include "platform/keyring/secret_service_store.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix::platform {
namespace {

TEST(SealKeySession, RealKeyringOrItsFallbackKeepsTheKey) {
    // Under scripts/test-env this talks to a throwaway gnome-keyring; without
    // a session bus the keyring is unavailable and the key file must serve.
    TempDir tmp;
    SecretServiceStore keyring(SecretServiceOptions{.timeout = std::chrono::milliseconds(3000)});
    const std::string account = "context-seal-key-test-" + std::to_string(::getpid());
    KeyringSealKeyOptions options{.keyring = &keyring, .key_file = tmp / "seal.key", .account = account};

    KeyringSealKeyProvider first(options);
    auto made = first.seal_key(KeyUse::create_if_missing);
    ASSERT_TRUE(made) << made.error();
    KeyringSealKeyProvider second(options);
    auto again = second.seal_key(KeyUse::open_existing);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *made);

    // Asked until it answers: a read given up under load says nothing.
    auto held = keyring.get(options.service, account);
    for (int i = 0; i < 20 && !held && held.error().no_answer(); ++i) held = keyring.get(options.service, account);
    const bool in_keyring = held.has_value();
    EXPECT_NE(in_keyring, fs::exists(tmp / "seal.key")) << "exactly one place holds it";
    RecordProperty("place", in_keyring ? "keyring" : "file");
    if (in_keyring) (void)keyring.remove(options.service, account);
}

// A Secret Service that owns its name and never answers, with the real
// store and the product's waits: the start waits for it once, within the
// provider's 30 s, and every later ask of that start fails at once with the
// same text, as timed out, saying once that the keyring does not answer.
TEST(SealKeySession, ASilentKeyringIsWaitedForOnceAndThenFailsAtOnce) {
    if (!testing::in_child()) {
        if (!session_bus_reachable()) GTEST_SKIP() << "run through scripts/test-env";
        testing::FakeSecretService silent(testing::FakeSecretService::Mode::silent);
        ASSERT_FALSE(silent.bus_name().empty());
        auto run = testing::rerun_in_child({{"SECRET_SERVICE_BUS_NAME", silent.bus_name()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_FALSE(silent.calls().empty()) << "the calls did reach the stand-in";
        return;
    }
    TempDir tmp;
    SecretServiceStore keyring;
    KeyringSealKeyProvider provider({.keyring = &keyring, .key_file = tmp / "seal.key"});
    using Clock = std::chrono::steady_clock;

    const auto started = Clock::now();
    auto first = provider.seal_key(KeyUse::open_existing);
    const auto spent = Clock::now() - started;
    ASSERT_FALSE(first);
    EXPECT_LE(spent, std::chrono::seconds(30)) << "the header's bound";
    EXPECT_EQ(first.error().kind(), ErrorKind::timed_out) << first.error();
    const std::string text = first.error().text();
    const auto said = text.find("ne répond pas");
    ASSERT_NE(said, std::string::npos) << text;
    EXPECT_EQ(text.find("ne répond pas", said + 1), std::string::npos) << "said once: " << text;
    EXPECT_NE(text.find((tmp / "seal.key").string()), std::string::npos) << text;

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto asked = Clock::now();
        auto again = provider.seal_key(KeyUse::open_existing);
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(100));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), text);
        EXPECT_EQ(again.error().kind(), ErrorKind::timed_out);
    }
    EXPECT_FALSE(fs::exists(tmp / "seal.key")) << "no key is made for an existing store";
}

}  // namespace
}  // namespace tolvaranix::platform
