/*
 * Exercises the host settings against a settings.json on disk: loading, whole saves, setters for
 * one field, and getters that fall back to defaults. The fixture points XDG_DATA_HOME and HOME
 * into a temp dir, so each path the code derives lands there. Tests write raw JSON or save a
 * record, then compare the loaded record, the stored text and the folders created. A missing file
 * means defaults, while one that cannot be read makes the setters fail and stays as it is. One
 * test needs a mount namespace and runs in a child process, another runs setters from several
 * threads.
 */
#include "lib/settings_store.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "lib/data_dir.hpp"
#include "lib/settings.hpp"
#include "lib/settings_env.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::lib {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Gives a JSON string literal with its quotes and escapes, so a data folder text holding a tab
// still makes a valid file.
std::string nlohmann_quote(const std::string& text) { return nlohmann::json(text).dump(); }

// Every test gets its own app root under a temp XDG_DATA_HOME.
class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to happen before any settings call in the test, because the app root follows from
        // the environment.
        env_.set("XDG_DATA_HOME", (tmp_ / "xdg").string());
        env_.set("HOME", (tmp_ / "home").string());
    }

    // Spelled out here and not taken from the code under test, so that a wrong root shows up as a
    // difference.
    fs::path root() const { return tmp_ / "xdg" / "Tolvaranix"; }
    fs::path file() const { return root() / "settings.json"; }
    void write_settings(const std::string& text) const { write_text(file(), text); }
    std::string stored() const { return read_text(file()); }

    // A record that passes every check, its data folder inside the temp dir.
    HostSettings valid() const {
        HostSettings s = default_host_settings();
        // Kept apart from the app root, so a test can tell from this folder alone whether a save
        // has created the data tree.
        s.data_dir = (tmp_ / "Data").string();
        return s;
    }

    TempDir tmp_;
    // Declared after tmp_, so it is destroyed first: the variables are back to their old values
    // before the folder they point to is removed.
    EnvGuard env_;
};

TEST_F(SettingsStore, NoFileMeansDefaultsAndNothingCreated) {
    auto loaded = load_host_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, default_host_settings());
    EXPECT_EQ(loaded->data_dir, root().string());
    EXPECT_EQ(get_rag_top_k(), 5u);
    EXPECT_EQ(get_default_model(), "llama3.2:3b");
    EXPECT_EQ(resolve_data_dir(), root());
    EXPECT_EQ(context_dir(), root() / "context");
    EXPECT_EQ(sync_schedule_log_path(), root() / "activity" / "sync-schedule.log");
    // Not even the parent of the app root exists: loading and asking for paths must not create
    // folders as a side effect.
    EXPECT_FALSE(fs::exists(tmp_ / "xdg"));
}

TEST_F(SettingsStore, GettersFallBackWhenTheFileIsInvalid) {
    write_settings("{");
    auto loaded = load_host_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find(" at line 1 column "), std::string::npos) << loaded.error();

    // Of the getters here this one passes the load error on, so a caller can tell "no project"
    // from "cannot read". The ones below hide the error behind a default, and get_thinking_model
    // answers with its argument.
    auto project = get_active_project_id();
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error(), loaded.error());
    EXPECT_EQ(get_rag_top_k(), 5u);
    EXPECT_EQ(get_default_model(), "llama3.2:3b");
    EXPECT_EQ(get_thinking_model("qwen3:8b"), "qwen3:8b");
    EXPECT_EQ(get_vision_model(), std::nullopt);
    EXPECT_EQ(get_scheduled_sync(), (ScheduledSyncSettings{false, "0 3 * * *"}));
    EXPECT_EQ(load_watch_limits(), (WatchLimits{3000, 500, 8}));
    EXPECT_EQ(get_default_allowed_extensions(), builtin_extensions());
    EXPECT_EQ(resolve_data_dir(), root());
}

// A setter that cannot read the file answers why and leaves it alone, whatever
// is wrong with it.
TEST_F(SettingsStore, UnreadableFileSurvivesEverySetter) {
    const std::string contents[] = {
        "{",
        "\xEF\xBB\xBF{}",                    // byte-order mark
        "{\"ragTopK\": -1}",                 // out of range
        "{\"ragTopK\": 5, \"ragTopK\": 6}",  // duplicate key
        "{\"dataDir\": \"caf\xC3\"}",        // not UTF-8
        "[1]",
        "null",
    };
    for (const auto& content : contents) {
        write_settings(content);
        // Serves as the reference: each setter has to fail with exactly the text that loading
        // gives.
        const auto error = load_host_settings();
        ASSERT_FALSE(error.has_value()) << content;

        auto project = set_active_project_id("p1");
        ASSERT_FALSE(project.has_value()) << content;
        EXPECT_EQ(project.error(), error.error());
        auto memory = store_user_memory_enabled(true);
        ASSERT_FALSE(memory.has_value()) << content;
        EXPECT_EQ(memory.error(), error.error());
        auto moved = store_data_dir((tmp_ / "Elsewhere").string());
        ASSERT_FALSE(moved.has_value()) << content;
        EXPECT_EQ(moved.error(), error.error());

        EXPECT_EQ(stored(), content);
        // The setter has to read the settings before it creates folders, or a refused move would
        // leave an empty tree behind.
        EXPECT_FALSE(fs::exists(tmp_ / "Elsewhere"));
    }

    // A folder where the file should be cannot be read either.
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_FALSE(load_host_settings().has_value());
    EXPECT_FALSE(set_active_project_id("p1").has_value());
    EXPECT_FALSE(store_user_memory_enabled(true).has_value());
    // Had a setter replaced the folder, or left a temp file in it, one of these two checks would
    // fail.
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(fs::is_empty(file()));
}

// Only a file that is not there means "use the defaults": a link to a disk
// that is not mounted, or a loop, is an error, and no setter replaces the link.
TEST_F(SettingsStore, ALinkThatLeadsNowhereIsAReadError) {
    // The parent folder is missing as well, so a write through the link could not succeed by
    // accident.
    const fs::path target = tmp_ / "unmounted" / "settings.json";
    const fs::path loop = root() / "loop";
    const fs::path links[] = {target, loop};
    for (const auto& to : links) {
        // Removes the link itself and not what it points to, which clears the one left by the
        // round before.
        fs::remove(file());
        fs::create_directories(root());
        fs::create_symlink(to, file());
        // Closes the circle: settings.json leads to loop, and loop leads back to settings.json.
        if (to == loop) fs::create_symlink(file(), loop);

        auto loaded = load_host_settings();
        ASSERT_FALSE(loaded.has_value()) << to;
        EXPECT_TRUE(loaded.error().starts_with("Impossible de lire ")) << loaded.error();
        EXPECT_FALSE(store_user_memory_enabled(true).has_value()) << to;
        EXPECT_FALSE(set_active_project_id("p1").has_value()) << to;
        EXPECT_FALSE(store_data_dir((tmp_ / "Elsewhere").string()).has_value()) << to;
        // A save that renames a new file over settings.json would turn the link into a plain file;
        // link and target text must both be as they were.
        EXPECT_TRUE(fs::is_symlink(file())) << to;
        EXPECT_EQ(fs::read_symlink(file()), to);
        EXPECT_FALSE(fs::exists(target));
        fs::remove(loop);
    }

    // A parent that is a file is "missing" too.
    fs::remove(file());
    write_text(tmp_ / "plain", "x");
    // The path now runs through a regular file, which the system reports as "not a directory" and
    // not as "no such file". Both count as an absent file, so the defaults apply.
    env_.set("XDG_DATA_HOME", (tmp_ / "plain").string());
    auto loaded = load_host_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, default_host_settings());
}

// A whole save brings all the fields with it and needs nothing from the old content, so it can
// replace a file that the single-field setters refuse to touch.
TEST_F(SettingsStore, WholeSaveReplacesAnInvalidFile) {
    write_settings("{");
    ASSERT_TRUE(store_host_settings(valid()).has_value());
    EXPECT_TRUE(load_host_settings().has_value());
}

TEST_F(SettingsStore, SetterStartsFromDefaultsWhenThereIsNoFile) {
    ASSERT_TRUE(store_user_memory_enabled(true).has_value());
    HostSettings expected = default_host_settings();
    expected.user_memory_enabled = true;
    EXPECT_EQ(load_host_settings().value(), expected);
    // Compares the text itself, so a setter must write in the same form as write_settings_json.
    EXPECT_EQ(stored(), write_settings_json(expected));
    // The app root itself is the data folder, so its tree is there now.
    EXPECT_TRUE(fs::is_directory(root() / "models"));
}

struct Rejected {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each one
    // spoils a fresh valid() record.
    void (*change)(HostSettings&);
    std::string error;
};

TEST_F(SettingsStore, ValidationTextsAndNothingWritten) {
    // The first failing check decides the text: an empty selection comes before the default model,
    // which comes before the cron expression. Model names are compared exactly, so a trailing
    // space or a capital letter counts as another model, and a provider name without a model is no
    // cloud default.
    const Rejected cases[] = {
        {"no model", [](HostSettings& s) { s.selected_models.clear(); },
         "Sélectionnez au moins un modèle"},
        {"checks run in order",
         [](HostSettings& s) {
             s.selected_models.clear();
             s.default_model = "x";
             s.scheduled_sync = {true, "nope"};
         },
         "Sélectionnez au moins un modèle"},
        {"trailing space", [](HostSettings& s) { s.default_model = "llama3.2:3b "; },
         "Le modèle par défaut doit faire partie de la sélection"},
        {"other case", [](HostSettings& s) { s.default_model = "Llama3.2:3b"; },
         "Le modèle par défaut doit faire partie de la sélection"},
        {"bare provider", [](HostSettings& s) { s.default_model = "openai"; },
         "Le modèle par défaut doit faire partie de la sélection"},
        {"default before cron",
         [](HostSettings& s) {
             s.default_model = "mistral:7b";
             s.scheduled_sync = {true, "nope"};
         },
         "Le modèle par défaut doit faire partie de la sélection"},
        {"sentence as cron",
         [](HostSettings& s) {
             // Six words where five fields are needed, so the text is refused as a whole and no
             // single field is blamed.
             s.scheduled_sync = {true, "Tous les jours à trois heures"};
         },
         "Expression cron invalide (5 champs requis) : Tous les jours à trois heures"},
        {"cron out of bounds",
         [](HostSettings& s) {
             // One past the last valid hour: the range is 0 to 23, and the message names the field
             // and the value.
             s.scheduled_sync = {true, "0 24 * * *"};
         },
         "Champ heure hors limites (0-23) : 24"},
        {"cron star minute",
         [](HostSettings& s) {
             // Ordinary cron accepts a star in the minute field; this check does not, although
             // stars in the later fields pass.
             s.scheduled_sync = {true, "* 3 * * *"};
         },
         "Champ minute invalide : *"},
    };
    for (const auto& c : cases) {
        HostSettings s = valid();
        c.change(s);
        auto result = store_host_settings(s);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        // The checks run before anything is created, so a refused record leaves neither the file
        // nor its data folder.
        EXPECT_FALSE(fs::exists(file())) << c.what;
        EXPECT_FALSE(fs::exists(tmp_ / "Data")) << c.what;
    }
}

TEST_F(SettingsStore, AcceptedRecordsAndWhatIsStored) {
    struct Accepted {
        const char* what;
        void (*change)(HostSettings&);
    };
    // A default of the form provider:model need not be in the selection, unlike a bare model name.
    // What is accepted is also stored as given, which the comparison with the loaded record
    // proves.
    const Accepted cases[] = {
        {"cloud default not selected",
         [](HostSettings& s) { s.default_model = "anthropic:claude-3-5-haiku-20241022"; }},
        {"openai default", [](HostSettings& s) { s.default_model = "openai:gpt-4o-mini"; }},
        {"disabled schedule is not checked",
         [](HostSettings& s) {
             // The same sentence is refused when the schedule is enabled; switched off, it is
             // stored without a look at it.
             s.scheduled_sync = {false, "Tous les jours à trois heures"};
         }},
        {"enabled schedule",
         [](HostSettings& s) {
             s.scheduled_sync = {true, "30 2 * * 1"};
         }},
        {"texts kept as given",
         [](HostSettings& s) {
             // " a " matches only because the selection holds it with the same spaces: nothing is
             // trimmed on either side. The extension exe is stored too, although
             // normalize_extensions would refuse it.
             s.selected_models = {" a ", "b"};
             s.default_model = " a ";
             s.thinking_model = "  t  ";
             s.context_limits.default_allowed_extensions = {".PDF", "exe"};
         }},
    };
    for (const auto& c : cases) {
        HostSettings s = valid();
        c.change(s);
        ASSERT_TRUE(store_host_settings(s).has_value()) << c.what;
        // The save sets models_dir from the data folder, so the expected record needs that value
        // before the two are compared.
        s.models_dir = (tmp_ / "Data" / "models").string();
        EXPECT_EQ(load_host_settings().value(), s) << c.what;
        EXPECT_EQ(stored(), write_settings_json(s)) << c.what;
    }
}

TEST_F(SettingsStore, DataFolderIsNormalisedAndItsTreeCreated) {
    HostSettings s = valid();
    // The outer spaces and the tab are cut off before the folder is created and stored.
    s.data_dir = "  " + (tmp_ / "Data").string() + "\t";
    // This value is dropped: the stored models_dir is the models folder below the data folder.
    s.models_dir = "/somewhere/else";
    ASSERT_TRUE(store_host_settings(s).has_value());
    auto loaded = load_host_settings().value();
    EXPECT_EQ(loaded.data_dir, (tmp_ / "Data").string());
    EXPECT_EQ(loaded.models_dir, (tmp_ / "Data" / "models").string());
    for (const char* name : {"models", "context", "creatives", "activity", "cache"}) {
        EXPECT_TRUE(fs::is_directory(tmp_ / "Data" / name)) << name;
    }
    EXPECT_EQ(resolve_data_dir(), tmp_ / "Data");
    EXPECT_EQ(context_dir(), tmp_ / "Data" / "context");

    // Only a space is left after the change, which trims to nothing and therefore selects the app
    // root.
    s.data_dir = " ";
    ASSERT_TRUE(store_host_settings(s).has_value());
    loaded = load_host_settings().value();
    EXPECT_EQ(loaded.data_dir, root().string());
    EXPECT_EQ(loaded.models_dir, (root() / "models").string());
    EXPECT_TRUE(fs::is_directory(root() / "cache"));
}

TEST_F(SettingsStore, LayoutFailureLeavesTheFileUntouched) {
    ASSERT_TRUE(store_host_settings(valid()).has_value());
    const std::string before = stored();
    // Creates Blocked as a folder whose models is a regular file, so the data tree cannot be
    // completed there.
    write_text(tmp_ / "Blocked" / "models", "file in the way");
    HostSettings s = valid();
    s.data_dir = (tmp_ / "Blocked").string();
    const std::string refused =
        "Dossier de données : impossible de créer " + (tmp_ / "Blocked" / "models").string() + " (ce n'est pas un dossier)";
    // The folders are created before settings.json is written, so a failure here leaves the old
    // settings in force. Writing first would store a data folder that cannot be used.
    auto result = store_host_settings(s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), refused);
    EXPECT_EQ(stored(), before);

    auto moved = store_data_dir((tmp_ / "Blocked").string());
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), refused);
    EXPECT_EQ(stored(), before);
}

// Reading a stored folder does less than saving one: outer white space goes, but the slash at the
// end of /srv/Work/ stays. An empty or blank text gives the app root.
TEST_F(SettingsStore, ResolveDataDirTrimsOnly) {
    struct Case {
        std::string data_dir;
        fs::path resolved;
    };
    const Case cases[] = {
        {"  /srv/Work  ", "/srv/Work"},
        {"/srv/Work/", "/srv/Work/"},
        {"", root()},
        {" \t ", root()},
    };
    for (const auto& c : cases) {
        // Written as raw JSON, because a save would change the text before it could be read back.
        write_settings(R"({"dataDir": )" + nlohmann_quote(c.data_dir) + "}");
        EXPECT_EQ(resolve_data_dir(), c.resolved) << c.data_dir;
        EXPECT_EQ(sync_schedule_log_path(), c.resolved / "activity" / "sync-schedule.log");
    }
}

TEST_F(SettingsStore, GettersReadTheStoredValues) {
    write_settings(R"({
  "defaultModel": "",
  "ragTopK": 0,
  "thinkingModel": "  qwen3:8b ",
  "visionModel": "llava:7b",
  "activeProjectId": "proj-1",
  "scheduledSync": {"enabled": true, "cron": "15 4 * * 0"},
  "contextLimits": {"syncDebounceMs": 5000000000, "maxScanFiles": 7, "maxScanDepth": 2,
                    "defaultAllowedExtensions": [" .PDF", "md", "pdf", ""]}
})");
    // An empty default model is returned as it stands, whereas an empty thinking model, further
    // down, gives way to the caller's fallback.
    EXPECT_EQ(get_default_model(), "");
    // The stored 0 is raised to 1, so a search asks for at least one result.
    EXPECT_EQ(get_rag_top_k(), 1u);
    EXPECT_EQ(get_thinking_model("fallback"), "  qwen3:8b ");
    EXPECT_EQ(get_vision_model(), "llava:7b");
    EXPECT_EQ(get_active_project_id().value(), "proj-1");
    EXPECT_EQ(get_scheduled_sync(), (ScheduledSyncSettings{true, "15 4 * * 0"}));
    // 5000000000 is above 4294967295, the largest 32-bit value, so narrowing anywhere on the way
    // would change it.
    EXPECT_EQ(load_watch_limits(), (WatchLimits{5000000000ull, 7, 2}));
    // " .PDF" becomes pdf, md stays, the second pdf is dropped as a repeat and the empty entry
    // disappears, which leaves two in their first order.
    EXPECT_EQ(get_default_allowed_extensions(), (std::vector<std::string>{"pdf", "md"}));

    write_settings(
        R"({"thinkingModel": "", "contextLimits": {"defaultAllowedExtensions": ["exe"]}})");
    EXPECT_EQ(get_thinking_model("fallback"), "fallback");
    EXPECT_EQ(get_active_project_id().value(), std::nullopt);
    // One unsupported extension discards the whole stored list in favour of the built-in one; an
    // empty list, below, has the same effect.
    EXPECT_EQ(get_default_allowed_extensions(), builtin_extensions());

    write_settings(R"({"contextLimits": {"defaultAllowedExtensions": []}})");
    EXPECT_EQ(get_default_allowed_extensions(), builtin_extensions());
}

TEST_F(SettingsStore, SettersChangeOneFieldAndDropUnknownKeys) {
    // RagTopK with a capital R is not the known key ragTopK. The setter loads a record and writes
    // that record back, so a name the record does not know is lost with the first save.
    write_settings(R"({"RagTopK": 9, "defaultModel": "llama3.2:3b", "userMemoryEnabled": false})");
    ASSERT_TRUE(set_active_project_id("proj-7").has_value());
    EXPECT_EQ(get_active_project_id().value(), "proj-7");
    EXPECT_EQ(stored().find("RagTopK"), std::string::npos);
    ASSERT_TRUE(store_user_memory_enabled(true).has_value());
    auto loaded = load_host_settings().value();
    EXPECT_TRUE(loaded.user_memory_enabled);
    EXPECT_EQ(loaded.active_project_id, "proj-7");
    ASSERT_TRUE(set_active_project_id(std::nullopt).has_value());
    EXPECT_EQ(get_active_project_id().value(), std::nullopt);
    // Clearing the project leaves the key out of the file altogether; it is not stored as null.
    EXPECT_EQ(stored().find("activeProjectId"), std::string::npos);
    EXPECT_TRUE(load_host_settings().value().user_memory_enabled);
}

// The setter saves the whole record, so a fault already in the file blocks it even when it
// concerns another field. The file keeps its text.
TEST_F(SettingsStore, SetterSavesRunTheChecksToo) {
    write_settings(R"({"selectedModels": []})");
    auto result = set_active_project_id("p");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Sélectionnez au moins un modèle");
    EXPECT_EQ(stored(), R"({"selectedModels": []})");
}

TEST_F(SettingsStore, StoreDataDirMovesOnlyTheFolder) {
    HostSettings s = valid();
    // Not the default model, so a setter that started from the defaults and not from the file
    // would be noticed.
    s.selected_models = {"mistral:7b"};
    s.default_model = "mistral:7b";
    ASSERT_TRUE(store_host_settings(s).has_value());

    auto moved = store_data_dir("  " + (tmp_ / "New").string() + "  ");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->data_dir, (tmp_ / "New").string());
    EXPECT_EQ(moved->models_dir, (tmp_ / "New" / "models").string());
    EXPECT_EQ(moved->default_model, "mistral:7b");
    EXPECT_EQ(load_host_settings().value(), *moved);
    EXPECT_TRUE(fs::is_directory(tmp_ / "New" / "activity"));

    // Empty picks the app root; no model checks run here.
    write_settings(R"({"selectedModels": [], "defaultModel": "x"})");
    auto back = store_data_dir("");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->data_dir, root().string());
    EXPECT_TRUE(back->selected_models.empty());
    EXPECT_TRUE(fs::is_directory(root() / "models"));
}

// A stored data folder that later became a mount point stays where it is:
// only choosing a folder (store_data_dir, or a save with another dataDir
// text) gives a drive root its own sub-folder.
TEST_F(SettingsStore, OnlyAChosenFolderIsNormalised) {
    // unshare changes the calling process for good, so the body runs in a child and the parent
    // only checks that the child passes.
    if (!testing::in_child()) {
        testing::expect_child_passes();
        return;
    }
    const fs::path data = tmp_ / "Data";
    // Saved while Data is still an ordinary folder, so the stored path is Data itself, without a
    // sub-folder.
    ASSERT_TRUE(store_host_settings(valid()).has_value());
    // A mount namespace of this child's own, where the data folder is a mount point.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        // Making a mount namespace takes privileges that a test run may lack, and then there is
        // nothing to check.
        GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        // Runs at the end of the body, before the fixture deletes the temp dir, which could not
        // remove a folder that is still a mount point. MNT_DETACH works even if something there is
        // still in use.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};
    // The premise of the rest: chosen now, this folder would get a sub-folder. If it did not, the
    // checks below would pass without proving anything.
    ASSERT_EQ(normalize_data_dir(data.string()), data / "Tolvaranix-Host");

    ASSERT_TRUE(store_user_memory_enabled(true).has_value());
    ASSERT_TRUE(set_active_project_id("p1").has_value());
    // A whole save whose dataDir text equals the stored one is no new choice, so changing another
    // field must not move the data.
    HostSettings same = load_host_settings().value();
    same.rag_top_k = 9;
    ASSERT_TRUE(store_host_settings(same).has_value());
    EXPECT_EQ(load_host_settings().value().data_dir, data.string());
    EXPECT_FALSE(fs::exists(data / "Tolvaranix-Host"));

    HostSettings chosen = same;
    // The same folder written with a slash at the end. The texts are compared, not the folders, so
    // this counts as a choice and gets the sub-folder.
    chosen.data_dir = data.string() + "/";
    ASSERT_TRUE(store_host_settings(chosen).has_value());
    EXPECT_EQ(load_host_settings().value().data_dir, (data / "Tolvaranix-Host").string());

    // Moves away first, so that the call after it chooses the mount point anew.
    auto moved = store_data_dir((tmp_ / "Other").string());
    ASSERT_TRUE(moved.has_value()) << moved.error();
    auto back = store_data_dir(data.string());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->data_dir, (data / "Tolvaranix-Host").string());
}

TEST_F(SettingsStore, ConcurrentSettersLoseNoChange) {
    ASSERT_TRUE(store_host_settings(valid()).has_value());
    constexpr int threads = 8;
    constexpr int calls = 100;
    std::vector<std::thread> pool;
    // Each thread counts in an element of its own and the vector keeps its size, so no lock is
    // needed; the counts are read only after the join.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &failures] {
            for (int i = 0; i < calls; ++i) {
                // Half the threads move the project, half switch memory on: a
                // save from a stale copy would undo the other half's change.
                const bool ok =
                    t % 2 == 0
                        ? set_active_project_id("t" + std::to_string(t) + "-" + std::to_string(i))
                              .has_value()
                        : store_user_memory_enabled(true).has_value();
                if (!ok) ++failures[t];
            }
        });
    }
    for (auto& th : pool) th.join();
    // Counts the threads that had no failure, which must be all eight.
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), threads);

    auto loaded = load_host_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->user_memory_enabled);
    // The even threads 0, 2, 4 and 6 set the project, each ending with its call number 99.
    // Whichever of them saved last, the stored id must be one of these four; any other would mean
    // that an older save had come back.
    const std::set<std::string> last = {"t0-99", "t2-99", "t4-99", "t6-99"};
    ASSERT_TRUE(loaded->active_project_id.has_value());
    EXPECT_TRUE(last.contains(*loaded->active_project_id)) << *loaded->active_project_id;
    // No temp file is left beside settings.json.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(root())) {
        (void)e;
        ++entries;
    }
    // Only settings.json itself: the data tree of valid() lies in Data, outside the app root, so
    // it does not add to the count.
    EXPECT_EQ(entries, 1);
}

struct Extensions {
    std::vector<std::string> given;
    std::vector<std::string> cleaned;
    // Empty means the list is accepted and cleaned is compared; otherwise cleaned is not looked
    // at.
    std::string error;
};

TEST(NormalizeExtensions, CleansOrRefuses) {
    // The list is part of the error text, so its order matters here, not just its members.
    const std::string accepted = "txt, md, pdf, docx, png, jpg, jpeg";
    // "..JPEG" loses both dots and its capitals, and Unicode spaces are trimmed as well. A lone
    // star replaces the whole list, even with the unsupported exe beside it, but "*.pdf" is no
    // star and is refused. The full-width letter in "Ｍd" is lowered yet stays full-width, so it
    // does not equal md. Entries made only of spaces or dots vanish, and a list with nothing left
    // is an error.
    const Extensions cases[] = {
        {{" .PDF", "md", "pdf", ""}, {"pdf", "md"}, ""},
        {{"txt", " * "}, {"*"}, ""},
        {{"exe", " * "}, {"*"}, ""},
        {{"..JPEG", "Md", "\u00a0docx\u2003"}, {"jpeg", "md", "docx"}, ""},
        {{".exe"}, {}, "Extension non supportée : exe. Extensions acceptées : " + accepted},
        {{"pdf", "Ｍd"}, {}, "Extension non supportée : ｍd. Extensions acceptées : " + accepted},
        {{"*.pdf"}, {}, "Extension non supportée : *.pdf. Extensions acceptées : " + accepted},
        {{}, {}, "Au moins une extension requise"},
        {{"", "  ", "..."}, {}, "Au moins une extension requise"},
    };
    for (const auto& c : cases) {
        auto got = normalize_extensions(c.given);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.cleaned);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace tolvaranix::lib
