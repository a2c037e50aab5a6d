/*
 * Checks SecretServiceStore against a real Secret Service, a faked one and none at all, then the
 * failure injection of MemoryCredentialStore. Tests of ordinary storage work in the session's
 * keyring under service names of their own, and are skipped without a session bus. Tests that need
 * another environment have two halves in one body: the parent prepares the bus name or variables
 * and reruns the same test in a child, where the store is built and questioned. The child's exit
 * code brings the verdict back, and with a fake the parent then reads which D-Bus calls arrived.
 * The fake must therefore live in the parent until the child has ended.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_secret_service.hpp"
#include "support/memory_credential_store.hpp"
#include "platform/keyring/secret_service_store.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::platform {
namespace {

using testing::FakeSecretService;

// A service name of our own per test, so runs in parallel never meet.
std::string unique_service() {
    // The process id separates test processes and the counter separates calls within one: in
    // process 4242 the first two names end in ".4242.0" and ".4242.1". The counter is atomic, so
    // two threads cannot draw the same number.
    static std::atomic<int> counter{0};
    return "app.tolvaranix.runner.test." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test body would run on without a bus. The
// do/while makes it one statement that takes a semicolon.
#define REQUIRE_SESSION_BUS()                                                     \
    do {                                                                          \
        if (!session_bus_reachable()) GTEST_SKIP() << "run through scripts/test-env"; \
    } while (0)

TEST(SecretServiceStore, StoresReplacesAndRemovesAnEntry) {
    REQUIRE_SESSION_BUS();
    SecretServiceStore store;
    const std::string service = unique_service();

    // A missing entry has to be an error of the not_found kind, so that a caller can tell "nothing
    // stored" from a keyring that failed.
    auto missing = store.get(service, "default");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found()) << missing.error().message;

    ASSERT_TRUE(store.set(service, "default", "premier")) << "set";
    // value_or("?") turns a failed read into a text that is never stored here, so the comparison
    // fails with a readable message and no absent value is dereferenced.
    EXPECT_EQ(store.get(service, "default").value_or("?"), "premier");
    // A second set on the same pair must overwrite: the read that follows has to give "second",
    // not the older "premier".
    ASSERT_TRUE(store.set(service, "default", "second"));
    EXPECT_EQ(store.get(service, "default").value_or("?"), "second");

    ASSERT_TRUE(store.remove(service, "default"));
    auto gone = store.get(service, "default");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found());
    auto again = store.remove(service, "default");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().not_found()) << "a second removal finds nothing";
}

TEST(SecretServiceStore, KeepsSecretsByteForByte) {
    REQUIRE_SESSION_BUS();
    SecretServiceStore store;
    const std::string service = unique_service();
    // Values that a careless conversion would damage: quotes and backslashes inside JSON,
    // multi-byte characters beside a tab, a newline and a trailing space, and one value of 64 *
    // 1024 = 65536 bytes.
    const std::vector<std::string> secrets = {
        "",
        "{\"host_id\":\"h\",\"device_secret\":\"s\\\"q\",\"supabase_url\":null}",
        "clé é€ 😀 \t\n fin ",
        std::string(64 * 1024, 'x'),
    };
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        // Each secret has its own account, "a0" to "a3", so a value left by one round cannot be
        // read back as the result of the next.
        std::string account = "a" + std::to_string(i);
        ASSERT_TRUE(store.set(service, account, secrets[i])) << i;
        auto back = store.get(service, account);
        ASSERT_TRUE(back) << i << ": " << back.error().message;
        EXPECT_EQ(*back, secrets[i]) << i;
        EXPECT_TRUE(store.remove(service, account));
    }
}

TEST(SecretServiceStore, EntriesAreKeyedByServiceAndAccount) {
    REQUIRE_SESSION_BUS();
    SecretServiceStore store;
    // Three entries over two services: each of the two that must survive shares exactly one half
    // of its key with the one removed below. A removal that matched on service alone or account
    // alone would take one of them too.
    const std::string one = unique_service(), two = unique_service();
    ASSERT_TRUE(store.set(one, "cloud:openai", "o1"));
    ASSERT_TRUE(store.set(one, "cloud:anthropic", "a1"));
    ASSERT_TRUE(store.set(two, "cloud:openai", "o2"));

    ASSERT_TRUE(store.remove(one, "cloud:openai"));
    EXPECT_FALSE(store.get(one, "cloud:openai"));
    EXPECT_EQ(store.get(one, "cloud:anthropic").value_or("?"), "a1");
    EXPECT_EQ(store.get(two, "cloud:openai").value_or("?"), "o2");
    // A schema attribute that merely starts the same must not match.
    EXPECT_TRUE(store.get(one, "cloud:").error().not_found());

    EXPECT_TRUE(store.remove(one, "cloud:anthropic"));
    EXPECT_TRUE(store.remove(two, "cloud:openai"));
}

// An entry with the same two attributes, stored by another tool under its own
// schema name, is the entry: read, replaced and deleted, never doubled.
TEST(SecretServiceStore, FindsAnEntryWrittenByAnotherTool) {
    REQUIRE_SESSION_BUS();
    // The same two attributes as the store's entries but another schema name. With
    // SECRET_SCHEMA_NONE libsecret records that name on the item and matches it in searches made
    // with such a schema, so a store that insisted on its own name would miss this item.
    static const SecretSchema other_tool = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    const std::string service = unique_service();
    GError* error = nullptr;
    // The trailing arguments are attribute name and value pairs, and the last nullptr ends the
    // list; without it the call would read past its arguments.
    ASSERT_TRUE(secret_password_store_sync(&other_tool, SECRET_COLLECTION_DEFAULT, "secret-tool", "sk-ant",
                                           nullptr, &error, "service", service.c_str(), "account",
                                           "cloud:anthropic", nullptr))
        << (error ? error->message : "");
    // Counts the items of this service under whatever schema or account, which the store's own get
    // cannot show: a doubled entry would still read back as one value.
    const auto count_items = [&] {
        // The table has no destroy functions and only borrows its keys and values, so `service`
        // must outlive it. The const_casts satisfy the untyped interface.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        // No schema is given, so the schema name plays no part in the match. SECRET_SEARCH_ALL is
        // needed because a search without it returns the first match only, and two items would
        // count as one.
        GList* found = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
        const auto n = g_list_length(found);
        // The caller owns both the list and a reference on each item, so both are released here.
        g_list_free_full(found, g_object_unref);
        g_hash_table_unref(attributes);
        return n;
    };

    SecretServiceStore store;
    EXPECT_EQ(store.get(service, "cloud:anthropic").value_or("?"), "sk-ant");
    ASSERT_TRUE(store.set(service, "cloud:anthropic", "sk-new"));
    // Still one item: set replaced the other tool's entry. Had it added its own beside it, the
    // count would be 2.
    EXPECT_EQ(count_items(), 1u);
    EXPECT_EQ(store.get(service, "cloud:anthropic").value_or("?"), "sk-new");
    ASSERT_TRUE(store.remove(service, "cloud:anthropic"));
    EXPECT_EQ(count_items(), 0u);
}

// Two items of the same service and account (another tool, or a race of two
// writers, can leave them): one removal takes both, or the secret comes back.
TEST(SecretServiceStore, RemovalTakesEveryMatchingItem) {
    REQUIRE_SESSION_BUS();
    const std::string service = unique_service();
    static const SecretSchema schema = {
        "app.tolvaranix.runner",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    GError* error = nullptr;
    // An open session is asked for because secret values travel over one when items are created.
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(secrets, nullptr) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(secrets);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("default"));
    // SECRET_ITEM_CREATE_NONE leaves out the replace flag, so the second round adds an item with
    // identical attributes where the store's own set would overwrite. Each text serves as both
    // label and secret.
    for (const char* secret : {"un", "deux"}) {
        SecretValue* value = secret_value_new(secret, -1, "text/plain");
        SecretItem* item = secret_item_create_sync(collection, &schema, attributes, secret, value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error);
        // Released before the assertion, which returns from the test on failure and would skip it.
        secret_value_unref(value);
        ASSERT_NE(item, nullptr) << (error ? error->message : "");
        g_object_unref(item);
    }
    g_object_unref(collection);
    // Counted through the service's own search: libsecret's password search
    // builds its items in a main context of its own and drops that context
    // while their D-Bus clean-up is still queued on it, which leaks.
    const auto matching = [&] {
        GList* found = secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
        const auto n = g_list_length(found);
        g_list_free_full(found, g_object_unref);
        return n;
    };
    // Proves the starting state: with a single item, the removal below would pass without testing
    // anything.
    ASSERT_EQ(matching(), 2u);

    SecretServiceStore store;
    ASSERT_TRUE(store.remove(service, "default"));
    EXPECT_EQ(matching(), 0u);
    // `matching` reads this table on each call, so it is released only after the last count.
    g_hash_table_unref(attributes);
    auto gone = store.get(service, "default");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found());
}

TEST(SecretServiceStore, OverlappingCallsFromManyThreads) {
    REQUIRE_SESSION_BUS();
    SecretServiceStore store;
    const std::string service = unique_service();
    std::vector<std::thread> threads;
    // Threads only count their failures; the one assertion is made after all of them are joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop changes it while threads are starting. The
        // rest is captured by reference, which holds because the joins come before those locals
        // end.
        threads.emplace_back([&, t] {
            // One account per thread, so what a thread reads must be its own last write: thread 3
            // in round 2 expects "s3-2". Together that is 8 * 5 = 40 writes, 40 reads and 8
            // removals through one store.
            std::string account = "acct" + std::to_string(t);
            for (int round = 0; round < 5; ++round) {
                std::string secret = "s" + std::to_string(t) + "-" + std::to_string(round);
                if (!store.set(service, account, secret)) ++failures;
                // A failed read becomes an empty text, which never equals a secret starting with
                // "s", so it counts as a failure too.
                if (store.get(service, account).value_or("") != secret) ++failures;
            }
            if (!store.remove(service, account)) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SecretServiceStore, WithoutSessionBusEveryCallIsUnavailableAtOnce) {
    if (!testing::in_child()) {
        testing::TempDir runtime;  // an XDG_RUNTIME_DIR without a bus socket
        // Closes the ways to a session bus: the explicit address, the automatic launch that needs
        // a display, and the socket looked for in the runtime directory.
        auto run = testing::rerun_in_child({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"XDG_RUNTIME_DIR", runtime.path().string()}});
        // The child's output is attached, since its failed assertions would otherwise not show in
        // the parent's report.
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    // Checks that the child's environment took effect; with a bus still in reach the expectations
    // below would concern something else.
    ASSERT_FALSE(session_bus_reachable());
    // A long time-out: the answer must come from the missing bus, not from waiting.
    SecretServiceStore store({.timeout = std::chrono::minutes(10)});
    const std::string expected = "Aucune session D-Bus: le trousseau du bureau est inaccessible";
    auto got = store.get("app.tolvaranix.runner", "default");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialFailure::unavailable);
    EXPECT_EQ(got.error().message, expected);
    auto set = store.set("app.tolvaranix.runner", "default", "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, CredentialFailure::unavailable);
    auto removed = store.remove("app.tolvaranix.runner", "default");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, CredentialFailure::unavailable);
    EXPECT_EQ(removed.error().message, expected);
}

// Runs the current test again in a child whose libsecret talks to `bus_name`.
testing::ChildRun rerun_against(const std::string& bus_name) {
    // The variable is set for the child alone, so the tests in this process keep talking to the
    // session's own service.
    return testing::rerun_in_child({{"SECRET_SERVICE_BUS_NAME", bus_name}});
}

TEST(SecretServiceStore, ASilentServiceTimesOutAsNoAnswer) {
    if (!testing::in_child()) {
        REQUIRE_SESSION_BUS();
        FakeSecretService silent(FakeSecretService::Mode::silent);
        ASSERT_FALSE(silent.bus_name().empty());
        auto run = rerun_against(silent.bus_name());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // Without this, a child that never got as far as the fake could pass for one that timed
        // out on it.
        EXPECT_FALSE(silent.calls().empty()) << "the calls did reach the fake";
        return;
    }
    // Long enough for the first call to reach the fake on a loaded machine.
    SecretServiceStore store({.timeout = std::chrono::seconds(3)});
    for (int i = 0; i < 2; ++i) {  // the worker must survive an abandoned call
        auto got = store.get("app.tolvaranix.runner", "default");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CredentialFailure::no_answer);
        // The text carries the time-out given to the store, 3 s here, so changing one means
        // changing the other.
        EXPECT_EQ(got.error().message, "Le trousseau ne répond pas (délai de 3 s dépassé)");
    }
    // A write after two abandoned reads is told the same way: no_answer, not unavailable, because
    // the service exists but stays silent.
    auto set = store.set("app.tolvaranix.runner", "default", "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, CredentialFailure::no_answer);
}

// Compares whole "Interface.Member" names, unlike the substring searches in the tests below. The
// cast makes the signed result of std::count comparable with unsigned literals.
std::size_t count_of(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// A locked keyring answers "locked" at once; its unlock is asked once, in the
// background, through the desktop's prompt; the user's dismissal is told, and
// the prompt comes again only after a user's retry.
TEST(SecretServiceStore, ALockedKeyringAsksItsUnlockOnceAndTellsARefusal) {
    if (!testing::in_child()) {
        REQUIRE_SESSION_BUS();
        FakeSecretService locked(FakeSecretService::Mode::locked);
        ASSERT_FALSE(locked.bus_name().empty());
        auto run = rerun_against(locked.bus_name());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        auto calls = locked.calls();
        // Two in all: one for the child's first get and one after unlock_on_next_ask. The polling
        // in between, the set and the remove must add none.
        EXPECT_EQ(count_of(calls, "org.freedesktop.Secret.Service.Unlock"), 2u);
        EXPECT_EQ(count_of(calls, "org.freedesktop.Secret.Prompt.Prompt"), 2u);
        for (const auto& call : calls) {
            // A substring search, so creation or deletion is caught on whichever interface it is
            // called: neither may be attempted while the keyring is locked.
            EXPECT_EQ(call.find("CreateItem"), std::string::npos) << call;
            EXPECT_EQ(call.find("Delete"), std::string::npos) << call;
        }
        return;
    }
    SecretServiceStore store({.timeout = std::chrono::seconds(20)});
    const std::string asking = "Le trousseau est verrouillé : déverrouillez-le dans la fenêtre du bureau qui le demande";
    const std::string refused = "Le trousseau est verrouillé : son déverrouillage a été refusé ou annulé";
    // This first call starts the unlock and returns without waiting for the user, hence the text
    // that points to the desktop's window.
    auto got = store.get("app.tolvaranix.runner", "default");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialFailure::locked);
    EXPECT_EQ(got.error().message, asking);

    // The prompt is dismissed: every call says so, and none asks again.
    const auto told_refused = [&] {
        // The dismissal arrives in the background, so get may still answer `asking` for a while.
        // The polling gives up after 400 pauses of 50 ms, 20 s of sleep plus the calls themselves.
        for (int i = 0; i < 400; ++i) {
            auto again = store.get("app.tolvaranix.runner", "default");
            if (!again && again.error().message == refused) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(told_refused());
    auto set = store.set("app.tolvaranix.runner", "default", "secret");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, CredentialFailure::locked);
    EXPECT_EQ(set.error().message, refused);
    auto removed = store.remove("app.tolvaranix.runner", "default");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, CredentialFailure::locked);
    EXPECT_EQ(removed.error().message, refused);

    // The user's retry: the next call asks once more.
    store.unlock_on_next_ask();
    auto retried = store.get("app.tolvaranix.runner", "default");
    ASSERT_FALSE(retried);
    // The remembered refusal is dropped by the retry: the text is `asking` again until the second
    // prompt is dismissed.
    EXPECT_EQ(retried.error().message, asking);
    ASSERT_TRUE(told_refused());
}

// Without the prompt, a locked keyring is told as locked and never unlocked.
TEST(SecretServiceStore, WithoutPromptsALockedKeyringIsNeverUnlocked) {
    if (!testing::in_child()) {
        REQUIRE_SESSION_BUS();
        FakeSecretService locked(FakeSecretService::Mode::locked);
        ASSERT_FALSE(locked.bus_name().empty());
        auto run = rerun_against(locked.bus_name());
        EXPECT_EQ(run.exit_code, 0) << run.output;
        for (const auto& call : locked.calls()) {
            // Read from the fake's record, because the child sees only the store's answers and
            // could not notice an unlock made behind them.
            EXPECT_EQ(call.find("Unlock"), std::string::npos) << call;
            EXPECT_EQ(call.find("Prompt"), std::string::npos) << call;
        }
        return;
    }
    SecretServiceStore store({.timeout = std::chrono::seconds(20), .unlock_prompt = false});
    // Asked twice, so that a first "locked" answer is shown not to change the second. The text
    // mentions neither a window nor a refusal, since nobody was asked.
    for (int i = 0; i < 2; ++i) {
        auto got = store.get("app.tolvaranix.runner", "default");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CredentialFailure::locked);
        EXPECT_EQ(got.error().message, "Le trousseau est verrouillé");
    }
}

TEST(SecretServiceStore, AServiceThatIsNotThereIsUnavailable) {
    if (!testing::in_child()) {
        REQUIRE_SESSION_BUS();
        // A well-formed name that nobody owns. Here the bus itself can report the missing owner,
        // so the failure is unavailable, where a silent owner gives no_answer.
        auto run = rerun_against("org.tolvaranix.test.nobody");
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    SecretServiceStore store({.timeout = std::chrono::seconds(20)});
    auto got = store.get("app.tolvaranix.runner", "default");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialFailure::unavailable);
    // Only the prefix is fixed; the detail after it is left free and shown if the check fails.
    EXPECT_TRUE(got.error().message.starts_with("Service de secrets indisponible: ")) << got.error().message;
}

TEST(MemoryCredentialStore, FailuresAreInjectedPerOperation) {
    MemoryCredentialStore store;
    EXPECT_TRUE(store.get("s", "a").error().not_found());
    ASSERT_TRUE(store.set("s", "a", "v"));
    EXPECT_EQ(store.get("s", "a").value_or("?"), "v");

    // No kind is passed, and the error comes back as unavailable, the default that tests relying
    // on `fail` get.
    store.fail(CredentialOp::get, "panne");
    auto got = store.get("s", "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialFailure::unavailable);
    EXPECT_EQ(got.error().message, "panne");
    EXPECT_TRUE(store.set("s", "a", "w")) << "only get was made to fail";
    // peek reads the content past the injected failure, which shows that the set really stored "w"
    // while get was still failing.
    EXPECT_EQ(store.peek("s", "a").value_or("?"), "w");

    store.fail_all("hors service");
    EXPECT_EQ(store.remove("s", "a").error().message, "hors service");
    store.heal();
    // Succeeds only because the refused removal above left the entry in place: an injected failure
    // must not carry out the operation it refuses.
    EXPECT_TRUE(store.remove("s", "a"));
    EXPECT_TRUE(store.remove("s", "a").error().not_found());
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace tolvaranix::platform
