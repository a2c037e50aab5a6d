// A paired PC whose keyring is locked or silent, on a keyring of the test's
// own (its bus serves no prompter: an unlock asked of it is dismissed).
//
// Locked: the real window on the program's own dispatcher shows the paired
// dashboard with the keyring's state, never the welcome screen, and its
// store lists fail as locked; unlocked from outside, "Réessayer" brings the
// dashboard and the store back without a restart.
//
// Silent: the program itself waits for its seal key at its start; SIGTERM
// during that wait ends it within the quit's deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "context/store/host_store.hpp"
#include "lib/credentials.hpp"
#include "lib/startup.hpp"
#include "support/closed_ports.hpp"
#include "support/host_program.hpp"
#include "support/private_keyring.hpp"
#include "support/quit_marker.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::locked_keyring_window {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Read with getenv straight into a std::string, so it must be set in each process where in_child()
// holds; child_env sets it together with the marker.
constexpr const char* kCaseVariable = "TLX_KEYRING_CASE";
// Folder shared by the test and its child, where empty files serve as signals: "locked-seen" goes
// from child to parent, "unlocked" from parent to child.
constexpr const char* kHandshakeVariable = "TLX_KEYRING_HANDSHAKE";

// Built from the running test's own name, so the child runs that one test and no other. Call it
// from inside a test body: current_test_info() is null elsewhere.
std::vector<std::string> test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())};
}

// One host's own folders, on the test's keyring; every outside address closed.
testing::ProgramEnv host_env(const fs::path& home, const testing::PrivateKeyring& keyring) {
    for (const char* dir : {"home", "share", "config", "cache", "run", "tmp", "handshake"})
        fs::create_directories(home / dir);
    // The XDG base directory specification wants the runtime directory open to its owner alone,
    // and create_directories leaves the mode to the umask.
    fs::permissions(home / "run", fs::perms::owner_all);
    testing::ProgramEnv env = testing::closed_port_addresses();
    env.insert({{"HOME", (home / "home").string()},
                {"XDG_DATA_HOME", (home / "share").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"TMPDIR", (home / "tmp").string()},
                {kHandshakeVariable, (home / "handshake").string()}});
    // Assigned last and through operator[], so the keyring's values replace any of the same name
    // set above, where insert would have kept the old ones.
    for (const auto& [name, value] : keyring.env()) env[name] = value;
    return env;
}

// This test again in a child process, in the case named.
testing::ProgramEnv child_env(testing::ProgramEnv env, const std::string& which) {
    // `env` is a copy, so the caller's own stays without the marker and can still start the real
    // program, as the SIGTERM test does.
    env[testing::child_marker] = "1";
    env[kCaseVariable] = which;
    return env;
}

// For child processes only: the variable is set in the environment given to them, not in the
// parent, which spells the path out from its `home`.
fs::path handshake(const std::string& name) { return fs::path(std::getenv(kHandshakeVariable)) / name; }

// The pairing and the store's seal key go to the keyring, as a paired PC has them.
void run_prepare_child() {
    // Must run while the keyring is still open and answering, so both tests call prepare() before
    // they lock or silence it.
    const auto stored = lib::store_credentials(
        lib::product_secret_storage(),
        {.host_id = "hote-trousseau", .device_secret = "secret-trousseau", .supabase_url = "http://127.0.0.1:9"});
    ASSERT_TRUE(stored) << stored.error().text();
    auto& st = store::host_context_store();
    ASSERT_TRUE(st.ensure_context_db());
    ASSERT_TRUE(st.close());
    // With no credentials file on disk, the pairing can only be read back from the keyring, which
    // is what the later steps depend on.
    EXPECT_FALSE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME")) / "Tolvaranix" / "credentials.json"));
}

// What a page call answers: "ok" or the failure's kind and text.
std::string invoked(testing::Driver& d, const std::string& command) {
    // A rejected command is caught in the page and becomes a value. d.page gives that value as
    // JSON text, quotes included: success reads "\"ok\"", and a failure of kind locked starts with
    // "\"locked : ". The doubled braces are fmt's escapes for single ones.
    return d.page(fmt::format("try {{ await window.__TOLVARANIX__.invoke('{}', {{}}); return 'ok'; }}"
                              " catch (e) {{ return (e?.kind ?? '?') + ' : ' + String(e?.message ?? e); }}",
                              command));
}

void run_window_child() {
    auto run = testing::driven([](testing::Driver& d) {
        const auto shown = [&](const char* selector) {
            // The selector lands inside a single-quoted JavaScript string, so it must not contain
            // a single quote.
            return d.page(fmt::format("return !!document.querySelector('{}');", selector)) == "true";
        };
        d.check(wait_until([&] { return shown(".keyring-state"); }, 60s), "l'état du trousseau n'est pas montré");
        const std::string state = d.page("return document.querySelector('.keyring-state')?.innerText ?? '';");
        d.check(state.find("verrouillé") != std::string::npos, "état : " + state);
        d.check(shown(".dashboard-tabs"), "le tableau de bord du PC lié n'est pas montré");
        // The missing welcome text proves something only on a page that has rendered, hence after
        // the wait for the keyring's state.
        const std::string body = d.page("return document.body.innerText;");
        d.check(body.find("Bienvenue") == std::string::npos, "l'accueil est montré : " + body);
        const std::string listed = invoked(d, "list_knowledge_bases");
        d.check(listed.starts_with("\"locked : "), "bases pendant le verrou : " + listed);

        // Written only after the last check that needs the lock; any earlier, the parent could
        // unlock the keyring while those checks still run.
        testing::write_text(handshake("locked-seen"), "");
        d.check(wait_until([] { return fs::exists(handshake("unlocked")); }, 180s), "le trousseau n'a pas été ouvert");
        const std::string clicked =
            d.page("const b = document.querySelector('.keyring-state__retry'); if (!b) return false; b.click(); return true;");
        d.check(clicked == "true", "Réessayer introuvable : " + clicked);
        // The click only starts the retry, so its effect is polled for rather than read once.
        d.check(wait_until([&] { return !shown(".keyring-state"); }, 30s), "l'état du trousseau reste après Réessayer");
        d.check(shown(".dashboard-tabs"), "le tableau de bord n'est plus montré");
        std::string again;
        d.check(wait_until([&] { return (again = invoked(d, "list_knowledge_bases")) == "\"ok\""; }, 30s),
                "bases après Réessayer : " + again);
    });
    run.dispatch = testing::dispatch_offline;
    lib::run(testing::window_parts(std::move(run)));
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would go on.
#define SKIP_WITHOUT_DISPLAY_OR_KEYRING(keyring)                                                    \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"; \
    if (!(keyring).ready()) GTEST_SKIP() << "gnome-keyring ne démarre pas ici"

void prepare(const testing::TempDir& home, const testing::ProgramEnv& env) {
    testing::HostProgram child("/proc/self/exe", home / "prepare.log", child_env(env, "prepare"), test_filter());
    ASSERT_GT(child.pid(), 0) << child.spawn_error();
    const auto status = child.wait(120s);
    // An empty status means the child had not ended in time, so it is tested before being
    // dereferenced; WEXITSTATUS has a meaning only once WIFEXITED holds.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.output();
}

TEST(LockedKeyringWindow, APairedPcWithALockedKeyringShowsItsDashboardAndComesBackOnceUnlocked) {
    // The child takes this branch before any folder or keyring is made, since it works on the
    // parent's through its environment. An unknown case fails instead of passing without having
    // checked anything.
    if (testing::in_child()) {
        const std::string which = std::getenv(kCaseVariable);
        if (which == "prepare") return run_prepare_child();
        if (which == "window") return run_window_child();
        FAIL() << which;
    }
    testing::TempDir home;
    // Declared after `home`, so it is destroyed first, while the folder it lives in still exists.
    testing::PrivateKeyring keyring(home / "keyring");
    SKIP_WITHOUT_DISPLAY_OR_KEYRING(keyring);
    const auto env = host_env(home.path(), keyring);
    prepare(home, env);
    ASSERT_TRUE(keyring.lock()) << "verrouillage du trousseau";

    testing::HostProgram window("/proc/self/exe", home / "window.log", child_env(env, "window"), test_filter());
    ASSERT_GT(window.pid(), 0) << window.spawn_error();
    // Also stops when the window's process has ended, so an early failure there does not cost the
    // full 240 s; the status and output checks below then report it.
    const bool seen = wait_until([&] { return fs::exists(home / "handshake" / "locked-seen") || window.wait(0ms); }, 240s);
    ASSERT_TRUE(seen) << window.output();
    // EXPECT and not ASSERT: after a failure the file below is still written, and the child does
    // not sit out its 180 s wait.
    EXPECT_TRUE(keyring.unlock_from_outside()) << "déverrouillage du trousseau";
    testing::write_text(home / "handshake" / "unlocked", "");
    const auto status = window.wait(300s);
    ASSERT_TRUE(status) << "la fenêtre ne s'est pas fermée\n" << window.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << window.output();
    // Asked for besides the exit code, because a filter that matches no test also ends with 0.
    EXPECT_NE(window.output().find("PILOTE OK"), std::string::npos) << window.output();
}

TEST(LockedKeyringWindow, SigtermWhileTheSealKeyWaitsForASilentKeyringEndsWithinASecond) {
    if (testing::in_child()) {
        const std::string which = std::getenv(kCaseVariable);
        if (which == "prepare") return run_prepare_child();
        FAIL() << which;
    }
    testing::TempDir home;
    testing::PrivateKeyring keyring(home / "keyring");
    SKIP_WITHOUT_DISPLAY_OR_KEYRING(keyring);
    const auto env = host_env(home.path(), keyring);
    prepare(home, env);
    // Comes after prepare(), whose writes need a keyring that answers.
    keyring.stop_answering();

    // Takes the plain `env`, with no marker or filter: this is the host program, not the test
    // binary again.
    testing::HostProgram host(TLX_HOST_PROGRAM, home / "host.log", env);
    ASSERT_GT(host.pid(), 0) << host.spawn_error();
    // The pairing's read has given up (5 s): the start is up, its seal key
    // still waited for (30 s).
    ASSERT_TRUE(wait_until([&] { return host.output().find("Keyring indisponible") != std::string::npos; }, 120s))
        << host.output();
    const auto sent = std::chrono::steady_clock::now();
    ::kill(host.pid(), SIGTERM);
    // Waits far beyond the limit checked below, so a slow quit is reported with its measured time
    // and not merely as a timeout.
    const auto status = host.wait(60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << "le host ne s'est pas arrêté\n" << host.output();
    // A normal exit with 0 shows that the host handled SIGTERM; the signal's default action would
    // have made WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << host.output();
    // Measured from outside, from just before the signal to the process's end. A quit that first
    // sat out the seal key's wait would overrun it.
    EXPECT_LT(took, 1s + testing::kQuitSlack) << host.output();
    const auto marker = testing::quit_marker(host.output());
    ASSERT_TRUE(marker) << host.output();
    // The second measure is the quit's length as read from the host's output, held against the
    // program's own deadline.
    EXPECT_LT(marker->length, lib::kShutdownDeadline + testing::kQuitSlack) << host.output();
}

}  // namespace
}  // namespace tolvaranix::locked_keyring_window
