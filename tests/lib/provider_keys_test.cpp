/*
 * Exercises storing, reading, moving and removing cloud provider keys, which live in a credential
 * store with an older cloud-keys.json behind it. The fixture joins an in-memory store and a temp
 * data folder into a SecretStorage, calls the functions under test with it, then looks at the
 * store entries, the file and stderr. A read prefers the store entry; a key found only in the file
 * is answered from there and moved into the store when that works. The last two tests use the
 * desktop keyring, one under a service name of its own and one in a child process that has no
 * session bus.
 */
#include "lib/provider_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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

constexpr auto openai = CloudProviderKind::openai;
constexpr auto anthropic = CloudProviderKind::anthropic;
constexpr const char* service = "app.tolvaranix.runner";

class ProviderKeys : public ::testing::Test {
protected:
    // The result points at the given store and captures this, so both must outlive it. The data
    // folder is handed over as a callback that reads data_dir on each call, so a test can reassign
    // data_dir and have an existing storage follow.
    SecretStorage storage_over(platform::CredentialStore& s, std::string name = service) {
        return SecretStorage{&s, std::move(name), [this] { return std::optional(dir.path() / "local"); },
                             [this] { return data_dir; }};
    }
    fs::path keys_file() const { return data_dir / "cloud-keys.json"; }
    // Looks into the store directly. Going through get_cloud_provider_key could move keys out of
    // the file and so change the state being checked.
    std::optional<std::string> entry(CloudProviderKind kind) const {
        return store.peek(service, cloud_provider_account(kind));
    }
    // Returns a value, so it cannot use ASSERT. A failed read is recorded as a test failure before
    // nullopt is returned, so an error cannot pass for "no key" in tests that expect none.
    std::optional<std::string> key(CloudProviderKind kind) {
        auto got = get_cloud_provider_key(storage, kind);
        EXPECT_TRUE(got) << got.error();
        return got ? *got : std::nullopt;
    }

    TempDir dir;
    // Members are initialised in the order declared: data_dir needs dir, and storage needs store,
    // so these four lines cannot be reordered freely.
    fs::path data_dir = dir.path() / "data";
    MemoryCredentialStore store;
    SecretStorage storage = storage_over(store);
};

// The cloud keys' status reads both keys on every host status: through the
// product's gate, a keyring that does not answer costs one wait, not one per
// key and per status.
TEST_F(ProviderKeys, ASilentKeyringIsWaitedForOnceForBothKeys) {
    class SilentStore final : public platform::CredentialStore {
    public:
        platform::CredentialResult<std::string> get(std::string_view, std::string_view) override {
            ++gets;
            return platform::credential_no_answer("Le trousseau ne répond pas (délai de 5 s dépassé)");
        }
        platform::CredentialResult<void> set(std::string_view, std::string_view, std::string_view) override {
            return platform::credential_no_answer("Le trousseau ne répond pas (délai de 5 s dépassé)");
        }
        platform::CredentialResult<void> remove(std::string_view, std::string_view) override {
            return platform::credential_no_answer("Le trousseau ne répond pas (délai de 5 s dépassé)");
        }
        // Counts the reads that really reach this store, as opposed to those the gate answers
        // itself.
        int gets = 0;
    } silent;
    SecretStorage gated = storage_over(silent);
    // An hour is far longer than the test runs, so no new attempt falls due between the rounds.
    gated.silence = std::make_shared<platform::SilentKeyringGate>(std::chrono::hours(1));
    // Only anthropic is in the file, so each round expects a value for anthropic and none for
    // openai. Since the store takes no key, the file has to stay and serve all three rounds.
    write_text(keys_file(), R"({"anthropic":"sk-fichier"})");
    for (int status = 0; status < 3; ++status) {
        for (const auto kind : {openai, anthropic}) {
            auto got = get_cloud_provider_key(gated, kind);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->has_value(), kind == anthropic) << "the file still serves";
        }
    }
    // Three rounds over two providers make six reads; the first one meets the silence and the
    // other five must not reach the store.
    EXPECT_EQ(silent.gets, 1);
}

// Ids are matched exactly: a different case or a trailing space gives no provider instead of a
// near match.
TEST_F(ProviderKeys, IdsAndAccounts) {
    EXPECT_EQ(cloud_provider_id(openai), "openai");
    EXPECT_EQ(cloud_provider_id(anthropic), "anthropic");
    EXPECT_EQ(cloud_provider_account(openai), "cloud:openai");
    EXPECT_EQ(cloud_provider_account(anthropic), "cloud:anthropic");
    EXPECT_EQ(cloud_provider_from_id("anthropic"), anthropic);
    EXPECT_EQ(cloud_provider_from_id("OpenAI"), std::nullopt);
    EXPECT_EQ(cloud_provider_from_id("openai "), std::nullopt);
}

// Finding nothing is a success without a value, not an error, and neither reading nor removing
// writes a warning in that case.
TEST_F(ProviderKeys, NoEntryAndNoFileIsNoKey) {
    StderrCapture err;
    EXPECT_EQ(key(openai), std::nullopt);
    EXPECT_EQ(key(anthropic), std::nullopt);
    EXPECT_TRUE(remove_cloud_provider_key(storage, openai)) << "removing what is stored nowhere";
    EXPECT_EQ(err.text(), "");
}

// Trimming covers Unicode spaces as well as ASCII ones: the anthropic key is wrapped in a no-break
// space and an em space. The removal at the end shows that the two providers' entries are
// independent.
TEST_F(ProviderKeys, KeysAreStoredTrimmedPerProvider) {
    ASSERT_TRUE(store_cloud_provider_key(storage, openai, "  sk-open \n"));
    ASSERT_TRUE(store_cloud_provider_key(storage, anthropic, "\u00a0sk-ant\u2003"));
    EXPECT_EQ(entry(openai), "sk-open");
    EXPECT_EQ(entry(anthropic), "sk-ant");
    EXPECT_EQ(key(openai), "sk-open");
    EXPECT_EQ(key(anthropic), "sk-ant");
    ASSERT_TRUE(remove_cloud_provider_key(storage, openai));
    EXPECT_EQ(key(openai), std::nullopt);
    EXPECT_EQ(key(anthropic), "sk-ant");
}

// A key is judged after trimming, so spaces, tabs and the ideographic space U+3000 all count as
// empty. The refusal comes before any write, which is why the earlier entry survives.
TEST_F(ProviderKeys, BlankKeyIsRefusedAndChangesNothing) {
    ASSERT_TRUE(store_cloud_provider_key(storage, openai, "sk-keep"));
    for (const char* blank : {"", "   ", "\t\n", "\u00a0\u3000"}) {
        auto stored = store_cloud_provider_key(storage, openai, blank);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), "La clé API ne peut pas être vide");
    }
    EXPECT_EQ(entry(openai), "sk-keep");
}

// The store's own text is handed back without a prefix, unlike a failed removal, which puts its
// own words in front.
TEST_F(ProviderKeys, StoreFailureIsTheStoreText) {
    store.fail(CredentialOp::set, "écriture refusée");
    auto stored = store_cloud_provider_key(storage, openai, "sk-1");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "écriture refusée");
}

// Storing does not update the file, so the two may disagree afterwards; that does no harm because
// a read looks at the entry first.
TEST_F(ProviderKeys, StoringLeavesTheLegacyFileAlone) {
    write_text(keys_file(), R"({"openai":"sk-old"})");
    ASSERT_TRUE(store_cloud_provider_key(storage, openai, "sk-new"));
    EXPECT_EQ(read_text(keys_file()), R"({"openai":"sk-old"})");
    EXPECT_EQ(key(openai), "sk-new") << "the entry wins over the file";
}

// A number, null, an array or a blank string under a provider's name means "no key" for that
// provider and does not make the read fail.
TEST_F(ProviderKeys, FileMembersThatAreNoKey) {
    write_text(keys_file(), R"({"openai":42,"anthropic":"   "})");
    EXPECT_EQ(key(openai), std::nullopt);
    EXPECT_EQ(key(anthropic), std::nullopt);
    write_text(keys_file(), R"({"openai":null,"anthropic":["sk"]})");
    EXPECT_EQ(key(openai), std::nullopt);
    EXPECT_EQ(key(anthropic), std::nullopt);
}

TEST_F(ProviderKeys, BlankEntryFallsBackToTheFile) {
    // Written straight into the store, because store_cloud_provider_key refuses a blank key.
    ASSERT_TRUE(store.set(service, "cloud:openai", "  "));
    write_text(keys_file(), R"({"openai":"sk-file"})");
    EXPECT_EQ(key(openai), "sk-file");
}

TEST_F(ProviderKeys, LegacyKeysAreFoundThenMovedIntoTheStore) {
    write_text(keys_file(), R"({"openai":"sk-o","anthropic":"sk-a"})");
    StderrCapture err;
    // One read for one provider moves the whole file: both keys become entries and the file goes.
    // Were only openai moved, deleting the file would lose the anthropic key.
    EXPECT_EQ(key(openai), "sk-o");
    EXPECT_FALSE(fs::exists(keys_file()));
    EXPECT_EQ(entry(openai), "sk-o");
    EXPECT_EQ(entry(anthropic), "sk-a") << "the other key in the file is kept as well";
    EXPECT_EQ(key(anthropic), "sk-a");
    EXPECT_EQ(err.text(), "");
}

// Two rules of the move: the entry gets the trimmed key although this first read answers it
// untrimmed, and a key from the file does not replace one the store already holds. The file still
// goes, since nothing in it is left to save.
TEST_F(ProviderKeys, MovingKeepsAnEntryThatAlreadyHasAKey) {
    ASSERT_TRUE(store.set(service, "cloud:anthropic", "sk-a-entry"));
    write_text(keys_file(), R"({"openai":" sk-o ","anthropic":"sk-a-file"})");
    EXPECT_EQ(key(openai), " sk-o ") << "a file key is answered as written";
    EXPECT_EQ(entry(openai), "sk-o");
    EXPECT_EQ(entry(anthropic), "sk-a-entry");
    EXPECT_FALSE(fs::exists(keys_file()));
}

TEST_F(ProviderKeys, FileStaysWhenTheMoveFails) {
    write_text(keys_file(), R"({"openai":"sk-o","anthropic":"sk-a"})");
    // Only writes fail, so the lookup works, finds no entry and reaches the move. The file is then
    // the sole copy of both keys, so it has to stay while the caller still gets its answer.
    store.fail(CredentialOp::set, "écriture refusée");
    EXPECT_EQ(key(openai), "sk-o");
    EXPECT_TRUE(fs::exists(keys_file()));
}

TEST_F(ProviderKeys, UnavailableStoreWarnsAndReadsTheFile) {
    write_text(keys_file(), R"({"anthropic":"sk-a"})");
    // With each operation failing, nothing can be moved, so the file must still exist after the
    // reads.
    store.fail_all("trousseau en panne");
    StderrCapture err;
    EXPECT_EQ(key(anthropic), "sk-a");
    EXPECT_EQ(key(openai), std::nullopt);
    EXPECT_TRUE(fs::exists(keys_file()));
    // Two reads give two identical lines: the warning is repeated per read, and also appears for
    // openai, which has no key in the file.
    EXPECT_EQ(err.text(),
              "Keyring cloud indisponible, repli fichier: trousseau en panne\n"
              "Keyring cloud indisponible, repli fichier: trousseau en panne\n");
}

TEST_F(ProviderKeys, InvalidFileFailsTheReadOnlyWhenTheStoreHasNothing) {
    write_text(keys_file(), R"({"openai": "sk-o",)");
    auto got = get_cloud_provider_key(storage, openai);
    ASSERT_FALSE(got);
    // The column is left open; what matters is that the message gives a position.
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
    EXPECT_TRUE(fs::exists(keys_file()));

    // Once the store has an entry the same broken file no longer matters, because the read is
    // answered before the file is needed.
    ASSERT_TRUE(store.set(service, "cloud:openai", "sk-entry"));
    EXPECT_EQ(key(openai), "sk-entry");

    // Well-formed JSON that is not an object is an error as well, with a text that names the type
    // found and not a position.
    write_text(keys_file(), R"(["sk-o"])");
    auto listed = read_cloud_keys_file(storage);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("invalid type: sequence, expected a map")) << listed.error();
}

// A missing file reads as an empty object, so callers need no special case for it. Names that are
// no provider are kept in the result together with their nested values, and white space around the
// object is accepted.
TEST_F(ProviderKeys, ReadingTheFile) {
    auto none = read_cloud_keys_file(storage);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nlohmann::json::object());
    write_text(keys_file(), " {\"openai\":\"a\",\"other\":{\"x\":[1]},\"openai\":\"b\"} \n");
    auto read = read_cloud_keys_file(storage);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, nlohmann::json::parse(R"({"openai":"b","other":{"x":[1]}})")) << "a repeated name keeps its last value";
}

TEST_F(ProviderKeys, AMovedDataFolderNoLongerReadsTheOldFile) {
    write_text(keys_file(), R"({"openai":"sk-old-folder"})");
    store.fail_all("trousseau en panne");  // so the file is not moved
    StderrCapture err;
    EXPECT_EQ(key(openai), "sk-old-folder");
    // The storage object stays the same; its callback now returns a folder that has no file, so
    // the key seen a moment ago must not turn up from memory.
    data_dir = dir.path() / "elsewhere";
    EXPECT_EQ(key(openai), std::nullopt);
}

// What remove_cloud_provider_key(openai) does to the entries and to the file.
TEST_F(ProviderKeys, RemovalMatrix) {
    struct Case {
        const char* name;
        std::optional<std::string> file;            // content of cloud-keys.json, none: no file
        std::optional<std::string> anthropic_entry;  // before
        // Makes writes fail once the case is set up, so the other provider's key cannot be saved.
        bool set_fails = false;
        bool file_stays = false;
        // The anthropic entry expected afterwards; none means no entry may have been created.
        std::optional<std::string> anthropic_after;
        const char* error = nullptr;
    };
    // The file is kept in two situations: it holds something but no openai member, or the other
    // provider's key could not be saved to the store. Otherwise it goes, including when it is
    // empty or cannot be parsed. A member named openai counts even if its value is no key, as with
    // 7.
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt, false, false, std::nullopt},
        {"only this provider", R"({"openai":"sk-o"})", std::nullopt, false, false, std::nullopt},
        {"both, other entry empty: other key saved", R"({"openai":"sk-o","anthropic":"sk-a"})", std::nullopt, false,
         false, "sk-a"},
        {"both, other entry set: entry kept", R"({"openai":"sk-o","anthropic":"sk-a"})", "sk-entry", false, false,
         "sk-entry"},
        {"both, other entry blank: replaced", R"({"openai":"sk-o","anthropic":" sk-a "})", " ", false, false, "sk-a"},
        {"this member not a key still concerns us", R"({"openai":7,"anthropic":"sk-a"})", std::nullopt, false, false,
         "sk-a"},
        {"other provider's key only: file kept", R"({"anthropic":"sk-a"})", std::nullopt, false, true, std::nullopt},
        {"unknown member only: file kept", R"({"mistral":"sk-m"})", std::nullopt, false, true, std::nullopt},
        {"empty object", "{}", std::nullopt, false, false, std::nullopt},
        {"not json", "{\"openai\":", std::nullopt, false, false, std::nullopt},
        {"not an object", R"("sk-o")", std::nullopt, false, false, std::nullopt},
        {"other key blank: nothing to save", R"({"openai":"sk-o","anthropic":"  "})", std::nullopt, false, false,
         std::nullopt},
        {"saving the other key fails: file kept", R"({"openai":"sk-o","anthropic":"sk-a"})", std::nullopt, true, true,
         std::nullopt, "écriture refusée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryCredentialStore s;
        auto st = storage_over(s);
        // Placed before set_fails takes effect, as the set-up itself needs a working write.
        ASSERT_TRUE(s.set(service, "cloud:openai", "sk-o-entry"));
        if (c.anthropic_entry) {
            ASSERT_TRUE(s.set(service, "cloud:anthropic", *c.anthropic_entry));
        }
        // The store is new for each case but the data folder is shared, so a file kept by the case
        // before has to be cleared here.
        fs::remove(keys_file());
        if (c.file) write_text(keys_file(), *c.file);
        if (c.set_fails) s.fail(CredentialOp::set, "écriture refusée");

        auto removed = remove_cloud_provider_key(st, openai);
        if (c.error) {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error(), c.error);
        } else {
            EXPECT_TRUE(removed) << removed.error();
        }
        // The entry asked for is gone in each case, even where the call fails because the other
        // key could not be saved.
        EXPECT_EQ(s.peek(service, "cloud:openai"), std::nullopt);
        EXPECT_EQ(fs::exists(keys_file()), c.file_stays);
        if (c.file_stays) {
            EXPECT_EQ(read_text(keys_file()), *c.file) << "unchanged";
        }
        // A case that starts with an anthropic entry and names none for afterwards skips this
        // comparison; one that has neither checks that the removal created no entry.
        if (c.anthropic_after || !c.anthropic_entry) {
            EXPECT_EQ(s.peek(service, "cloud:anthropic"), c.anthropic_after);
        }
    }
}

// A key the keyring kept would come back once it answers: the removal fails.
TEST_F(ProviderKeys, RemovalFailsWhenTheStoreKeepsTheKey) {
    write_text(keys_file(), R"({"openai":"sk-o"})");
    // Only the removal fails. The trouble is reported through the result, so stderr has to stay
    // empty.
    store.fail(CredentialOp::remove, "suppression refusée");
    StderrCapture err;
    auto removed = remove_cloud_provider_key(storage, openai);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Suppression dans le trousseau impossible : suppression refusée");
    EXPECT_FALSE(fs::exists(keys_file())) << "the file goes all the same";
    EXPECT_EQ(err.text(), "");
}

TEST_F(ProviderKeys, RemovalReportsAFileThatCannotBeRemoved) {
    // Writing a file below that path turns cloud-keys.json into a folder with content, which a
    // plain remove cannot delete. Only the opening words of the error are compared.
    write_text(keys_file() / "inside", "x");  // a non-empty folder in its place
    auto removed = remove_cloud_provider_key(storage, openai);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("Impossible de supprimer ")) << removed.error();
}

TEST_F(ProviderKeys, NoKeyInAnyStderrLineOrErrorText) {
    // Carries two distinct pieces, letters and digits, which are searched for separately, so a
    // message that quotes only part of the key is caught too.
    const std::string secret = "sk-SECRET-9876";
    // Each content fails at a different spot: the wrong top-level type, a missing brace, extra
    // text after a value or after the object, a bad escape, a missing colon, bare numbers, a byte
    // that is not UTF-8. These are places where a parser message might quote what it read.
    const std::vector<std::string> files = {
        "\"" + secret + "\"",
        "[\"" + secret + "\"]",
        "{\"openai\":\"" + secret + "\"",
        "{\"openai\":\"" + secret + "\" \"" + secret + "\"}",
        "{\"openai\":\"" + secret + "\"} \"" + secret + "\"",
        "{\"openai\":\"" + secret + "\\x\"}",
        "{\"" + secret + "\" 1}",
        "9876",
        "98.76",
        "\"" + secret + "\xff\"",
    };
    std::vector<std::string> texts;
    StderrCapture err;
    for (const auto& content : files) {
        // The second round, with the store down, adds the fallback warnings on stderr to what is
        // searched.
        for (bool down : {false, true}) {
            MemoryCredentialStore s;
            if (down) s.fail_all("trousseau en panne");
            auto st = storage_over(s);
            // Written anew in each round, since a removal deletes a file it cannot parse.
            write_text(keys_file(), content);
            if (auto got = get_cloud_provider_key(st, openai); !got) texts.push_back(got.error());
            if (auto read = read_cloud_keys_file(st); !read) texts.push_back(read.error());
            if (auto removed = remove_cloud_provider_key(st, anthropic); !removed) texts.push_back(removed.error());
        }
    }
    MemoryCredentialStore s;
    s.fail_all("trousseau en panne");
    auto st = storage_over(s);
    if (auto stored = store_cloud_provider_key(st, openai, secret); !stored) texts.push_back(stored.error());
    // Taken last so that it covers the warnings from all the calls above.
    texts.push_back(err.text());

    // Keeps the loop below from passing on an empty list: at least as many texts as contents must
    // have been collected.
    EXPECT_GE(texts.size(), files.size());
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(text.find("9876"), std::string::npos) << text;
        EXPECT_EQ(text.find("98.76"), std::string::npos) << text;
    }
}

// ---- against the session's real Secret Service

std::string unique_keys_service() {
    static std::atomic<int> counter{0};
    return "app.tolvaranix.runner.test-keys." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

TEST_F(ProviderKeys, RealKeyringStoresFindsMovesAndRemoves) {
    if (!platform::session_bus_reachable()) GTEST_SKIP() << "run through scripts/test-env";
    platform::SecretServiceStore keyring;
    auto real = storage_over(keyring, unique_keys_service());

    // The service name is new, so the keyring has to answer "no entry" here, which is a success
    // without a value.
    auto none = get_cloud_provider_key(real, openai);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(store_cloud_provider_key(real, openai, " sk-real "));
    auto got = get_cloud_provider_key(real, openai);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "sk-real");

    // At this point openai has an entry and a file member, anthropic only a file member. Removing
    // openai must first save sk-a to the keyring and then delete the file; the read of anthropic
    // that follows can only be served from the keyring.
    write_text(keys_file(), R"({"openai":"sk-o","anthropic":"sk-a"})");
    ASSERT_TRUE(remove_cloud_provider_key(real, openai));
    EXPECT_FALSE(fs::exists(keys_file()));
    auto moved = get_cloud_provider_key(real, anthropic);
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(**moved, "sk-a");
    auto removed = get_cloud_provider_key(real, openai);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, std::nullopt);

    // The first call takes the last entry of this service out of the keyring, and the second shows
    // that removing an absent key succeeds.
    EXPECT_TRUE(remove_cloud_provider_key(real, anthropic));
    EXPECT_TRUE(remove_cloud_provider_key(real, anthropic));
}

TEST_F(ProviderKeys, RealKeyringWithoutSessionBusFallsBackToTheFile) {
    // The bus settings have to be gone before the process starts, so the parent reruns this same
    // test in a child and only checks its exit code. The empty runtime folder offers no bus
    // socket, and without DISPLAY no bus can be started through X11.
    if (!testing::in_child()) {
        TempDir runtime;
        auto run = testing::rerun_in_child({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    platform::SecretServiceStore keyring;
    auto real = storage_over(keyring, unique_keys_service());
    write_text(keys_file(), R"({"openai":"sk-o"})");
    StderrCapture err;
    auto got = get_cloud_provider_key(real, openai);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "sk-o");
    // Nothing could be moved, so the file remains the only copy after the read.
    EXPECT_TRUE(fs::exists(keys_file()));
    auto removed = remove_cloud_provider_key(real, openai);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              "Suppression dans le trousseau impossible : Aucune session D-Bus: le trousseau du bureau est "
              "inaccessible");
    // The removal deletes the file although it reports an error for the keyring.
    EXPECT_FALSE(fs::exists(keys_file()));
    // One line only, from the read: the removal meets the same missing bus but reports it in its
    // result.
    EXPECT_EQ(err.text(),
              "Keyring cloud indisponible, repli fichier: Aucune session D-Bus: le trousseau du bureau est "
              "inaccessible\n");
}

}  // namespace
}  // namespace tolvaranix::lib
