/*
 * Checks how a pairing record is kept, found, moved and deleted, along with the backend address
 * rules and the masking of JSON error texts. Most tests drive a SecretStorage over an in-memory
 * store and a legacy file in a temporary folder, then compare the returned Result with what
 * remains in both places. A load asks the store first and turns to the file when the store has no
 * entry or cannot be read; a record found in the file is then moved into the store if the store
 * accepts it. The last two tests repeat these paths against the desktop keyring, one with a
 * session bus and one without.
 */
#include "lib/credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_credential_store.hpp"
#include "platform/keyring/secret_service_store.hpp"
#include "stderr_capture.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::lib {
namespace {

namespace fs = std::filesystem;
using platform::CredentialOp;
using platform::MemoryCredentialStore;
using testing::StderrCapture;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// Restores the variables a test changes.
class ScopedEnv {
public:
    // Puts back what set() recorded: a variable that had a value gets it again, and one that was
    // absent is unset rather than left empty.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // Passing nullopt unsets the variable, which differs from setting it to an empty string; the
    // backend address cases depend on that difference.
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first change of a name records its value. Setting the same name twice must not
        // replace the original with the test's own first value.
        if (!saved_.contains(name)) {
            // The text is copied into a string before the variable changes, since setenv or
            // unsetenv may invalidate the pointer getenv returned.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    // Maps a name to its value before the first change; nullopt records that the variable did not
    // exist.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Member order matters here: local_app_data is built from dir, and storage keeps the address of
// store, so each must be declared after what it uses. GoogleTest builds a new fixture for each
// test, so failures injected into the store do not carry over to the next.
class Credentials : public ::testing::Test {
protected:
    // Builds a storage over any store, so the same checks can run on the in-memory store and on
    // the real keyring. The store is held by pointer and must outlive the result.
    SecretStorage storage_over(platform::CredentialStore& store, std::string service = "app.tolvaranix.runner") {
        return SecretStorage{&store, std::move(service),
                             [this] { return local_app_data; },
                             [this] { return dir.path() / "data"; }};
    }
    fs::path legacy_file() const { return dir.path() / "local" / "Tolvaranix" / "credentials.json"; }

    // Declared first, so it is destroyed last and the folder outlives the members that refer to
    // it.
    TempDir dir;
    std::optional<fs::path> local_app_data = dir.path() / "local";
    MemoryCredentialStore store;
    SecretStorage storage = storage_over(store);
    const StoredCredentials paired{"host-1", "secret-1", "https://backend.example"};
};

// Absence is a successful read holding an empty optional, not an error. Deleting when there is
// nothing to delete succeeds too, and neither call prints a warning.
TEST_F(Credentials, NothingStoredMeansNotPaired) {
    StderrCapture err;
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(delete_credentials(storage));
    EXPECT_EQ(err.text(), "");
}

TEST_F(Credentials, StoredRecordIsCompactJsonInTheDefaultEntry) {
    ASSERT_TRUE(store_credentials(storage, paired));
    // Looks at the raw entry instead of going through load_credentials, so a change of key order
    // or spacing shows up even if the reader would still accept it.
    EXPECT_EQ(store.peek("app.tolvaranix.runner", "default").value_or(""),
              R"({"host_id":"host-1","device_secret":"secret-1","supabase_url":"https://backend.example"})");
    auto loaded = load_credentials(storage);
    // Two levels are checked: the outer Result says the read worked, the inner optional says a
    // record was found. Only after both is the double dereference valid.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, paired);
    EXPECT_FALSE(fs::exists(legacy_file())) << "nothing is ever written to the file";
}

TEST_F(Credentials, JsonFormHasThreeKeysInOrderWithNullAddress) {
    EXPECT_EQ(credentials_to_json({"h", "s", std::nullopt}), R"({"host_id":"h","device_secret":"s","supabase_url":null})");
    EXPECT_EQ(credentials_to_json({"h\"1", "s\\", "u"}), R"({"host_id":"h\"1","device_secret":"s\\","supabase_url":"u"})");
}

TEST_F(Credentials, ReadingTheJsonForm) {
    struct Case {
        const char* text;
        std::optional<StoredCredentials> record;  // none: the read fails
        const char* error_start = "";
    };
    // A missing address and a null one read the same, keys may come in any order, and unknown keys
    // are skipped. Whitespace around the object is accepted, but other text after it is an error,
    // as is a repeated field even when both values agree.
    const Case cases[] = {
        {R"({"host_id":"h","device_secret":"s"})", StoredCredentials{"h", "s", std::nullopt}},
        {R"({"host_id":"h","device_secret":"s","supabase_url":null})", StoredCredentials{"h", "s", std::nullopt}},
        {R"({"supabase_url":"u","device_secret":"s","host_id":"h","other":[1,{}]})", StoredCredentials{"h", "s", "u"}},
        {" \n{\"host_id\":\"h\",\"device_secret\":\"s\"}\n\t", StoredCredentials{"h", "s", std::nullopt}},
        {R"({"host_id":"h"})", std::nullopt, "missing field `device_secret`"},
        {R"({"device_secret":"s"})", std::nullopt, "missing field `host_id`"},
        {R"({"host_id":"h","host_id":"h","device_secret":"s"})", std::nullopt, "duplicate field `host_id`"},
        {R"({"host_id":"h","device_secret":"s"} x)", std::nullopt, "trailing characters"},
        {"", std::nullopt, "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto read = credentials_from_json(c.text);
        if (c.record) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.record) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.text << ": " << read.error();
            // The reader appends the position to its message, which is why the check above
            // compares only the start of the text.
            EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
        }
    }
}

// A successful load has a side effect here: the record is written to the store in its current form
// and the file is removed. The unknown key "extra" is dropped on the way, and the missing address
// becomes an explicit null.
TEST_F(Credentials, LegacyFileIsReadThenMovedIntoTheStore) {
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret","extra":1})");
    StderrCapture err;
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
    EXPECT_EQ(**loaded, (StoredCredentials{"old", "old-secret", std::nullopt}));
    EXPECT_FALSE(fs::exists(legacy_file()));
    EXPECT_EQ(store.peek("app.tolvaranix.runner", "default").value_or(""),
              R"({"host_id":"old","device_secret":"old-secret","supabase_url":null})");
    // The file is gone by now, so this second read can only be answered by the store.
    auto again = load_credentials(storage);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **loaded);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Credentials, LegacyFileStaysWhenTheMoveFails) {
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    // Only writes fail; the read still answers that there is no entry, which sends the load to the
    // file. The record must be returned even though it could not be moved, and the file must stay
    // because it is the sole copy.
    store.fail(CredentialOp::set, "écriture refusée");
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->host_id, "old");
    EXPECT_TRUE(fs::exists(legacy_file()));
}

TEST_F(Credentials, UnavailableStoreWarnsAndFallsBackToTheFile) {
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    // Every operation fails, so the load cannot tell whether an entry exists. It prints one
    // warning and uses the file, without removing it.
    store.fail_all("trousseau en panne");
    StderrCapture err;
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->device_secret, "old-secret");
    EXPECT_TRUE(fs::exists(legacy_file())) << "the file is all there is while the store is down";
    EXPECT_EQ(err.text(), "Keyring indisponible, repli fichier: trousseau en panne\n");
}

// A keyring locked or silent may hold the pairing: with no file, the read
// fails with the keyring's state, never "not paired"; one this desktop does
// not offer holds nothing. A file, when there is one, is read whatever the state.
TEST_F(Credentials, AKeyringThatCannotBeReadIsNeverNotPaired) {
    using platform::CredentialFailure;
    // A kind means the load must fail with that kind when there is no file; none means the load
    // succeeds with no record.
    struct Case {
        const char* name;
        CredentialFailure failure;
        std::optional<ErrorKind> kind;  // none: not paired
    };
    const Case cases[] = {
        {"verrouillé", CredentialFailure::locked, ErrorKind::locked},
        {"muet", CredentialFailure::no_answer, ErrorKind::timed_out},
        {"absent du bureau", CredentialFailure::unavailable, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.fail_all("trousseau en panne", c.failure);
        StderrCapture err;
        auto loaded = load_credentials(storage);
        if (c.kind) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().kind(), *c.kind);
            EXPECT_EQ(loaded.error().text(), "Trousseau inaccessible : trousseau en panne");
            EXPECT_TRUE(keyring_failed(loaded.error()));
        } else {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_FALSE(loaded->has_value());
        }
        // Compared before the load from the file below, since a load that falls back prints this
        // same line again.
        EXPECT_EQ(err.text(), "Keyring indisponible, repli fichier: trousseau en panne\n");

        write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
        auto from_file = load_credentials(storage);
        ASSERT_TRUE(from_file && *from_file);
        EXPECT_EQ((*from_file)->host_id, "old");
        // Removed so that the next case starts without a file again; otherwise its first load
        // would find a record and the expected failure would not occur.
        fs::remove(legacy_file());

        auto stored = store_credentials(storage, paired);
        ASSERT_FALSE(stored);
        // Writing has no "not paired" outcome to fall back on. A keyring the desktop does not
        // offer reads as empty, yet storing into it fails as unreachable.
        EXPECT_EQ(stored.error().kind(), c.kind.value_or(ErrorKind::unreachable));
    }
    store.heal();
    auto nothing = load_credentials(storage);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value()) << "a keyring that answers \"no entry\" is not paired";
}

// Through the product's gate, a silent keyring costs one wait; the next
// reads answer at once, until a user's retry lets one through.
TEST_F(Credentials, ASilentKeyringIsWaitedForOnceThroughTheGate) {
    // An hour is far longer than the test runs, so the pause cannot expire by itself and let a
    // read through early.
    storage.silence = std::make_shared<platform::SilentKeyringGate>(std::chrono::hours(1));
    store.fail(CredentialOp::get, "Le trousseau ne répond pas (délai de 5 s dépassé)",
               platform::CredentialFailure::no_answer);
    StderrCapture err;
    // This first read reaches the store and gets no answer, which is what closes the gate for the
    // reads after it.
    ASSERT_FALSE(load_credentials(storage));
    store.heal();
    // Writes are not held back by the gate: this one succeeds while reads are still being refused.
    ASSERT_TRUE(store_credentials(storage, paired));
    // The store has been healed and now holds a record, so a timeout here can only come from the
    // gate.
    auto still = load_credentials(storage);
    ASSERT_FALSE(still) << "not asked again within the gate's pause";
    EXPECT_EQ(still.error().kind(), ErrorKind::timed_out);
    storage.silence->ask_again();
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text());
    EXPECT_EQ(**loaded, paired);
}

TEST_F(Credentials, StoringReplacesTheLegacyFile) {
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    store.fail(CredentialOp::get, "lecture impossible");  // keeps load from moving it first
    // Storing a new pairing removes the old file, so an outdated record cannot be picked up later
    // by a load that falls back.
    ASSERT_TRUE(store_credentials(storage, paired));
    EXPECT_FALSE(fs::exists(legacy_file()));
    store.heal();
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, paired);
}

TEST_F(Credentials, AFailedStoreChangesNothing) {
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    store.fail(CredentialOp::set, "écriture refusée");
    // The order inside the call shows here: the file may go only after the entry is written. If it
    // went first, a refused write would lose the old pairing with nothing in its place.
    auto stored = store_credentials(storage, paired);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "écriture refusée");
    EXPECT_TRUE(fs::exists(legacy_file()));
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(Credentials, UnreadableStoredEntryFailsWithoutLookingAtTheFile) {
    // Written straight into the store, since store_credentials could not produce a record with a
    // missing field.
    ASSERT_TRUE(store.set("app.tolvaranix.runner", "default", R"({"host_id":"h"})"));
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    // Read twice to show that a failed read changes nothing: the broken entry is neither dropped
    // nor replaced by the valid record in the file.
    for (int i = 0; i < 2; ++i) {
        auto loaded = load_credentials(storage);
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with("missing field `device_secret`")) << loaded.error();
    }
    EXPECT_TRUE(fs::exists(legacy_file()));
    // Deleting does not need to parse the entry, so it gets the user out of a state in which every
    // load fails. The file goes with it, which is why the next load finds nothing.
    ASSERT_TRUE(delete_credentials(storage)) << "unpairing clears a broken record";
    auto after = load_credentials(storage);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
}

TEST_F(Credentials, BrokenLegacyFileFailsWithTheReaderText) {
    write_text(legacy_file(), R"({"host_id":"old"})");
    auto loaded = load_credentials(storage);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("missing field `device_secret`")) << loaded.error();
    // A file that cannot be parsed is left in place and is not moved into the store.
    EXPECT_TRUE(fs::exists(legacy_file()));
}

TEST_F(Credentials, DeleteRemovesEntryAndFile) {
    ASSERT_TRUE(store.set("app.tolvaranix.runner", "default", credentials_to_json(paired)));
    write_text(legacy_file(), credentials_to_json(paired));
    StderrCapture err;
    ASSERT_TRUE(delete_credentials(storage));
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(fs::exists(legacy_file()));
    EXPECT_EQ(err.text(), "");
}

// An entry the keyring kept would come back once it answers: unpairing fails.
TEST_F(Credentials, DeleteFailsWhenTheStoreKeepsTheEntry) {
    // Both places are attempted even if the first fails. The file is removed, but the call still
    // reports the keyring's error, with a prefix saying which step failed.
    write_text(legacy_file(), credentials_to_json(paired));
    store.fail(CredentialOp::remove, "suppression refusée");
    StderrCapture err;
    auto deleted = delete_credentials(storage);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "Suppression dans le trousseau impossible : suppression refusée");
    EXPECT_FALSE(fs::exists(legacy_file())) << "the file goes all the same";
    EXPECT_EQ(err.text(), "");
}

TEST_F(Credentials, DeleteReportsAFileThatCannotBeRemoved) {
    // A non-empty folder in the file's place cannot be removed, even by root.
    write_text(legacy_file() / "inside", "x");
    // The store has no entry and removes nothing without complaint, so the error can only come
    // from the file step. It names the path, so the user can find what is in the way.
    auto deleted = delete_credentials(storage);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with("Impossible de supprimer ")) << deleted.error();
    EXPECT_NE(deleted.error().find("credentials.json"), std::string::npos) << deleted.error();
}

TEST_F(Credentials, UnknownLocalAppDataFolder) {
    // Works on the storage already built, because its callback reads this member at each call.
    local_app_data.reset();
    const std::string text = "Impossible de résoudre le dossier de données local";
    EXPECT_EQ(credentials_path(storage).error(), text);
    // With an empty store the load has to go on to the file, and so meets the unresolved folder.
    EXPECT_EQ(load_credentials(storage).error(), text);
    EXPECT_EQ(delete_credentials(storage).error(), text);
    // The store alone is enough for these.
    ASSERT_TRUE(store_credentials(storage, paired));
    // Now the entry is found in the store, so the folder is not needed and the same call succeeds.
    auto loaded = load_credentials(storage);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, paired);
}

TEST_F(Credentials, PathIsUnderTolvaranixInLocalAppData) {
    EXPECT_EQ(credentials_path(storage).value(), legacy_file());
}

TEST(CredentialsOfTheProduct, PathFollowsTheDataHome) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", "/srv/donnees");
    // The storage built for the product asks the environment for its folder, so the path follows
    // the variable set just above.
    EXPECT_EQ(credentials_path(product_secret_storage()).value(),
              fs::path("/srv/donnees/Tolvaranix/credentials.json"));
}

// The record's address comes first, then the two variables in turn, then the built-in default;
// trailing slashes are removed from whichever is chosen.
TEST(BackendUrl, ResolutionOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> record_url;
        std::optional<std::string> supabase_env;
        std::optional<std::string> vite_env;
        std::string expected;
    };
    const std::string fallback(default_backend_url);
    // Empty values differ by source: an empty address in the record is passed over, while an empty
    // variable is taken as it is and hides the next one. Trimming removes every trailing slash, so
    // "///" becomes an empty string, but a final space stops it and the slash before that space
    // stays.
    const Case cases[] = {
        {"record wins", "https://rec.example//", "https://env.example", "https://vite.example", "https://rec.example"},
        {"empty record falls through", "", "https://env.example/", std::nullopt, "https://env.example"},
        {"vite when supabase unset", std::nullopt, std::nullopt, "https://vite.example/", "https://vite.example"},
        {"empty variable is used", std::nullopt, "", "https://vite.example", ""},
        {"invalid utf-8 is skipped", std::nullopt, "https://\xff.example", "https://vite.example", "https://vite.example"},
        {"built-in default", std::nullopt, std::nullopt, std::nullopt, fallback},
        {"only slashes", "///", std::nullopt, std::nullopt, ""},
        {"no trimming of spaces", " https://a.example/ ", std::nullopt, std::nullopt, " https://a.example/ "},
    };
    for (const auto& c : cases) {
        // Created inside the loop so each case restores the environment before the next. Both
        // variables are set or unset in every case, so values from the developer's shell cannot
        // change the outcome.
        ScopedEnv env;
        env.set("SUPABASE_URL", c.supabase_env);
        env.set("VITE_SUPABASE_URL", c.vite_env);
        EXPECT_EQ(resolve_backend_url({"h", "s", c.record_url}), c.expected) << c.name;
    }
    EXPECT_TRUE(fallback.starts_with("https://"));
    // The default is expected back unchanged in the table above, which holds only if it has no
    // trailing slash to trim.
    EXPECT_FALSE(fallback.ends_with("/"));
}

TEST(BackendUrl, SecretsTravelOnlyOverTlsOrToThisMachine) {
    const char* admitted[] = {
        "https://backend.example",
        "https://backend.example:8443/functions/v1",
        "HTTPS://BACKEND.EXAMPLE",
        "wss://relay.example/socket?token=x",
        "WsS://relay.example",
        "https://user:pw@backend.example",
        "http://127.0.0.1:54321",
        "http://127.12.34.56/x",
        "http://localhost",
        "HTTP://LocalHost:8080/api",
        "ws://localhost:9000/relay",
        "http://[::1]:8080/",
        "http://[0:0:0:0:0:0:0:1]",
        "http://[::ffff:127.0.0.1]",
        "http://localhost:/",
    };
    for (const char* url : admitted) EXPECT_TRUE(require_secure_backend_url(url)) << url;

    const char* refused[] = {
        "http://backend.example",
        "ws://relay.example",
        "http://127.0.0.1.evil.com",
        "http://localhost.evil.com",
        "http://localhost@evil",
        "http://localhost:80@evil.com",
        "http://evil.com#@localhost",
        "http://evil.com?@127.0.0.1",
        "http://evil.com/@localhost",
        "http://a@127.0.0.1@evil.com",
        "http://127.0.0.1\\@evil.com",
        "http://128.0.0.1",
        "http://0.0.0.0",
        "http://127.1",
        "http://0x7f000001",
        "http://localhost.",
        "http://%6cocalhost",
        "http://[::2]",
        "http://[::1",
        "http://localhost:80x",
        "http://local host",
        "http:localhost",
        "localhost:8080",
        "127.0.0.1",
        "//localhost",
        "ftp://backend.example",
        "file:///etc/passwd",
        "https://",
        "http://",
        "",
    };
    for (const char* url : refused) {
        auto checked = require_secure_backend_url(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_TRUE(checked.error().starts_with("Adresse du backend ")) << checked.error();
        // The empty string has to be left out too, because searching for it succeeds in any text.
        if (std::string_view(url).size() > 8) {  // not the bare schemes the text itself names
            EXPECT_EQ(checked.error().find(url), std::string::npos) << "the address is not quoted";
        }
    }
    // Two texts for two situations: "refusée" for a plain scheme aimed at another machine,
    // "invalide" for an address without a recognised scheme.
    EXPECT_EQ(require_secure_backend_url("http://backend.example").error(),
              "Adresse du backend refusée : http et ws ne sont admis que vers cette machine "
              "(localhost, 127.0.0.0/8, ::1) ; utilisez https ou wss");
    EXPECT_EQ(require_secure_backend_url("backend.example").error(),
              "Adresse du backend invalide : une adresse https:// ou wss:// est attendue");
}

// Values are masked by the form of the message: a quoted string, or a number between backquotes.
// Field names and booleans are also between backquotes but stay readable, because they help find
// the broken record.
TEST(JsonErrorScrub, MasksQuotedValuesAndKeepsFieldNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The end of a quoted value must be found with escapes in mind. In "a\"b\\" the first inner
    // quote is escaped, while the last one follows a complete pair of backslashes and closes the
    // value. When no closing quote exists, everything to the end is masked and a quote is added.
    const Case cases[] = {
        {R"(invalid type: string "sk-123", expected a map at line 1 column 8)",
         R"(invalid type: string "***", expected a map at line 1 column 8)"},
        {R"(invalid type: string "a\"b\\", expected u32)", R"(invalid type: string "***", expected u32)"},
        {"invalid type: integer `12345`, expected a string at line 1 column 40",
         "invalid type: integer `***`, expected a string at line 1 column 40"},
        {"invalid type: floating point `1.5`, expected a string", "invalid type: floating point `***`, expected a string"},
        {"invalid value: integer `-3`, expected u8", "invalid value: integer `***`, expected u8"},
        {"missing field `device_secret` at line 1 column 15", "missing field `device_secret` at line 1 column 15"},
        {"duplicate field `host_id`", "duplicate field `host_id`"},
        {"invalid type: boolean `true`, expected a string", "invalid type: boolean `true`, expected a string"},
        {"invalid type: sequence, expected a map", "invalid type: sequence, expected a map"},
        {R"(invalid type: string "unterminated)", R"(invalid type: string "***")"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_json_error(c.in), c.out) << c.in;
}

// Every way a secret could leak: stored and legacy records whose values the
// reader would quote, each with the store up and down.
TEST_F(Credentials, NoSecretInAnyStderrLineOrErrorText) {
    // Contains the digits 4242, which also appear alone as numbers in the records, so the search
    // for them below covers both strings and integers.
    const std::string secret = "DEVICE-SECRET-4242";
    // Each record makes the reader stop at a different place: a wrong type at the top level or in
    // a field, an array instead of an object, text after the object, or an invalid escape inside
    // the secret.
    const std::vector<std::string> bad_records = {
        "\"" + secret + "\"",
        R"({"host_id":"h","device_secret":4242})",
        R"({"host_id":"h","device_secret":42.42})",
        R"({"host_id":"h","device_secret":[")" + secret + R"("]})",
        R"({"host_id":")" + secret + R"(","device_secret":{"k":")" + secret + R"("}})",
        R"({"host_id":4242,"device_secret":")" + secret + R"("})",
        R"({"host_id":"h","device_secret":")" + secret + R"(","supabase_url":4242})",
        R"([")" + secret + R"(",4242])",
        R"([")" + secret + R"(",")" + secret + R"(",4242])",
        R"({"host_id":"h","device_secret":")" + secret + R"(","supabase_url":"u"} ")" + secret + "\"",
        R"({"host_id":"h","device_secret":")" + secret + R"(\q"})",
    };
    std::vector<std::string> texts;
    StderrCapture err;
    for (const auto& record : bad_records) {
        // Stored in the entry.
        store.heal();
        // The store must be healed before this, since the previous round ended with every
        // operation failing.
        ASSERT_TRUE(store.set("app.tolvaranix.runner", "default", record));
        if (auto loaded = load_credentials(storage); !loaded) texts.push_back(loaded.error());
        // The entry has to go, otherwise the next load would stop at it and never open the file.
        ASSERT_TRUE(store.remove("app.tolvaranix.runner", "default"));
        // Left in the legacy file, store up then down.
        write_text(legacy_file(), record);
        if (auto loaded = load_credentials(storage); !loaded) texts.push_back(loaded.error());
        store.fail_all("trousseau en panne");
        // With the store down, the same file is read by the fallback path, which also writes its
        // warning to the captured stderr.
        if (auto loaded = load_credentials(storage); !loaded) texts.push_back(loaded.error());
        fs::remove(legacy_file());
    }
    store.fail_all("trousseau en panne");
    // Here the secret is an argument of the failing call rather than something read back, so the
    // error must not repeat what it was asked to store.
    if (auto s = store_credentials(storage, {"h", secret, std::nullopt}); !s) texts.push_back(s.error());
    if (auto d = delete_credentials(storage); !d) texts.push_back(d.error());
    // Everything printed since the capture began is checked as one more text.
    texts.push_back(err.text());

    // Guards against passing with nothing to check. Eleven records require at least 22 texts;
    // three failing loads each, the two calls above and stderr would give 36.
    EXPECT_GE(texts.size(), bad_records.size() * 2);
    for (const auto& text : texts) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(text.find("4242"), std::string::npos) << text;
    }
}

// ---- the same paths against the session's real Secret Service

std::string unique_service() {
    // The process id separates runs going on at the same time and the counter separates calls
    // within one run: process 812 gets names ending in .812.0, then .812.1. Real entries of the
    // user's keyring are therefore never touched.
    static std::atomic<int> counter{0};
    return "app.tolvaranix.runner.test-lib." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

TEST_F(Credentials, RealKeyringStoresFindsMovesAndRemoves) {
    if (!platform::session_bus_reachable()) GTEST_SKIP() << "run through scripts/test-env";
    platform::SecretServiceStore keyring;
    // Uses the fixture's temporary folders but a service name of its own, so the file side stays
    // the same as in the in-memory tests.
    auto real = storage_over(keyring, unique_service());

    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    auto loaded = load_credentials(real);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
    EXPECT_EQ((*loaded)->host_id, "old");
    EXPECT_FALSE(fs::exists(legacy_file())) << "moved into the keyring";

    ASSERT_TRUE(store_credentials(real, paired));
    auto again = load_credentials(real);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, paired);

    // Also leaves the desktop keyring without the entry this test created.
    ASSERT_TRUE(delete_credentials(real));
    auto gone = load_credentials(real);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(delete_credentials(real)) << "deleting twice is fine";
}

TEST_F(Credentials, RealKeyringWithoutSessionBusFallsBackToTheFile) {
    // The test runs twice: the parent starts itself again with a changed environment and checks
    // the exit code, and the child, where in_child() is true, skips this block and runs the checks
    // below.
    if (!testing::in_child()) {
        // Lives until the child has finished. Being empty, it offers no bus socket at the usual
        // place under the runtime folder.
        TempDir runtime;
        auto run = testing::rerun_in_child({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // Without this return the parent would go on to the checks below with its own session bus,
        // which may well be reachable.
        return;
    }
    platform::SecretServiceStore keyring;
    auto real = storage_over(keyring, unique_service());
    write_text(legacy_file(), R"({"host_id":"old","device_secret":"old-secret"})");
    StderrCapture err;
    auto loaded = load_credentials(real);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->device_secret, "old-secret");
    EXPECT_TRUE(fs::exists(legacy_file()));
    // The failed write leaves the old file alone, so the deletion that follows still has a file to
    // remove.
    auto stored = store_credentials(real, paired);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Aucune session D-Bus: le trousseau du bureau est inaccessible");
    auto deleted = delete_credentials(real);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(),
              "Suppression dans le trousseau impossible : Aucune session D-Bus: le trousseau du bureau est inaccessible");
    EXPECT_FALSE(fs::exists(legacy_file()));
    // The whole capture is one line, from the load. The failed store and delete report through
    // their Result and print nothing.
    EXPECT_EQ(err.text(),
              "Keyring indisponible, repli fichier: Aucune session D-Bus: le trousseau du bureau est inaccessible\n");
}

}  // namespace
}  // namespace tolvaranix::lib
