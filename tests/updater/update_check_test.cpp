/*
 * Drives the update check, the installation and the background loop against a local HTTP server
 * and a fake application. A Release holds the server, the signing key, the installed program file
 * and a restart that is recorded instead of run; its environment() gives the settings that a test
 * may alter before the call. A check reads the manifest twice, once for the host's own version
 * comparison and once through the updater, and many cases break just one of the two. Installing
 * asks the updater again, downloads, verifies, replaces the program and restarts. Request counts,
 * directory entries and captured stderr show which steps ran.
 */
#include "updater/update_check.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "lib/credentials.hpp"
#include "lib/settings_env.hpp"
#include "lib/stderr_capture.hpp"
#include "update_fixtures.hpp"
#include "manifest_texts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::updater {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::manifest_json;
using testing::Release;
using testing::TestKey;
using tolvaranix::testing::EnvGuard;
using tolvaranix::testing::HttpReply;
using tolvaranix::testing::HttpRequest;
using tolvaranix::testing::read_text;
using tolvaranix::testing::StderrCapture;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

using testing::kManifestNewer;
using testing::with;

// Settings are read from a temp app root, never from the user's.
class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_DATA_HOME", data_home_.path().string()); }
    std::filesystem::path settings_file() const { return data_home_.path() / "Tolvaranix" / "settings.json"; }

    // Members are destroyed in reverse order, so env_ goes before the directory that the variable
    // points into.
    TempDir data_home_;
    EnvGuard env_;
};

TEST_F(UpdateCheck, ManifestVersionIsReadOnlyFromAUsableText) {
    tolvaranix::testing::FakeHttpServer server;
    // Blanks are trimmed and leading lowercase "v"s are dropped, however many there are: "vv0.3"
    // gives "0.3", but "V1.0" stays as it is. "vvv" leaves nothing and so counts as no version. A
    // good body under an error status is ignored as well.
    struct Case {
        std::string body;
        int status;
        std::optional<std::string> version;
    } cases[] = {
        {R"({"version":"v1.2.3"})", 200, "1.2.3"},
        {R"({"version":" 1.2.3\n"})", 200, "1.2.3"},
        {R"({"version":"vv0.3"})", 200, "0.3"},
        {R"({"version":"V1.0"})", 200, "V1.0"},
        {R"({"version":"vvv"})", 200, std::nullopt},
        {R"({"version":""})", 200, std::nullopt},
        {R"({"version":123})", 200, std::nullopt},
        {R"({"version":null})", 200, std::nullopt},
        {R"({"notes":"x"})", 200, std::nullopt},
        {R"(["1.2.3"])", 200, std::nullopt},
        {R"({"version":"1.2.3"} trailing)", 200, std::nullopt},
        {"<html>pas du json</html>", 200, std::nullopt},
        {R"({"version":"1.2.3"})", 404, std::nullopt},
        {R"({"version":"1.2.3"})", 500, std::nullopt},
    };
    for (const auto& c : cases) {
        // Registering the path again replaces the reply of the row before, so one server serves
        // the whole table.
        server.route("GET", "/latest.json", [&](const HttpRequest&) { return HttpReply::json(c.body, c.status); });
        EXPECT_EQ(fetch_manifest_version(server.url() + "/latest.json", 5s), c.version) << c.body << " " << c.status;
    }

    // The host's own read sends nothing of its own: no credentials, no custom headers.
    auto seen = server.requests().back();
    EXPECT_EQ(seen.header("authorization"), "");
    EXPECT_EQ(seen.header("accept"), "*/*");

    server.route("GET", "/slow", [](const HttpRequest&) {
        HttpReply r = HttpReply::json(R"({"version":"9.9.9"})");
        r.delay = 30s;
        return r;
    });
    // The reply would take 30 s, so a result after 100 ms shows that the limit is kept and that a
    // time-out reads as no version.
    EXPECT_EQ(fetch_manifest_version(server.url() + "/slow", 100ms), std::nullopt);
}

// The message rows, against the fake backend.
TEST_F(UpdateCheck, StatusRowsAgainstTheBackend) {
    // bad_key makes the updater fail while the host's own read still works. separate_204 gives the
    // updater an endpoint of its own that answers "no update", so the host's manifest can fail
    // alone.
    enum class Updater { works, bad_key, separate_204 };
    struct Row {
        std::string name;
        std::string current;
        std::string version;  // published; empty: use body as is
        std::string body;
        int status;
        std::chrono::milliseconds delay;
        Updater updater;
        UpdateCheckResult expected;
        // For messages that end in a port number or in the JSON parser's own wording, which the
        // table can't spell out.
        bool message_prefix_only = false;
    };
    // The rows are built before their own Release exists, so handwritten manifests borrow this
    // one's address and signature. That works because a check downloads nothing.
    Release probe;  // only for a signature over the release file
    const std::string sig = probe.key.sign(probe.new_program);
    // The first flag in an expected result says a newer version is offered, the second that it can
    // be installed automatically. When the updater works, its verdict decides; when it fails, the
    // host's own comparison does. The two pre-release rows show the difference: for 1.0.0-rc.2
    // against 1.0.1 the updater reports nothing new, while the host's comparison reports a newer
    // version.
    std::vector<Row> rows = {
        {"newer", "0.2.6", "0.3.0", "", 200, 0ms, Updater::works,
         {"0.2.6", "0.3.0", true, true, "Mise à jour 0.3.0 disponible — installation automatique possible."}},
        {"newer with a v", "0.2.6", "v0.3.0", "", 200, 0ms, Updater::works,
         {"0.2.6", "0.3.0", true, true, "Mise à jour 0.3.0 disponible — installation automatique possible."}},
        {"equal", "0.2.6", "0.2.6", "", 200, 0ms, Updater::works,
         {"0.2.6", "0.2.6", false, false, "Vous avez la dernière version publiée."}},
        {"equal with blanks", "0.2.6", " v0.2.6 ", "", 200, 0ms, Updater::works,
         {"0.2.6", "0.2.6", false, false, "Vous avez la dernière version publiée."}},
        {"older", "0.2.6", "0.2.5", "", 200, 0ms, Updater::works,
         {"0.2.6", "0.2.5", false, false, "Version installée 0.2.6 (manifeste distant : 0.2.5)."}},
        {"pre-release, updater works", "1.0.1", "1.0.0-rc.2", "", 200, 0ms, Updater::works,
         {"1.0.1", "1.0.0-rc.2", false, false, "Version installée 1.0.1 (manifeste distant : 1.0.0-rc.2)."}},
        {"pre-release, updater fails", "1.0.1", "1.0.0-rc.2", "", 200, 0ms, Updater::bad_key,
         {"1.0.1", "1.0.0-rc.2", true, false, with(kManifestNewer, "1.0.0-rc.2")}},
        {"newer, updater fails", "0.2.6", "0.3.0", "", 200, 0ms, Updater::bad_key,
         {"0.2.6", "0.3.0", true, false, with(kManifestNewer, "0.3.0")}},
        {"equal, updater fails", "0.2.6", "0.2.6", "", 200, 0ms, Updater::bad_key,
         {"0.2.6", "0.2.6", false, false,
          "Vérification auto indisponible : Clé publique de mise à jour invalide : Base64 illisible"}},
        {"newer, no file for linux", "0.2.6", "",
         manifest_json("0.3.0", probe.file_url(), sig, "windows-x86_64"), 200, 0ms, Updater::works,
         {"0.2.6", "0.3.0", true, false, with(kManifestNewer, "0.3.0")}},
        {"newer, no signature", "0.2.6", "",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://example.invalid/f"}}})", 200, 0ms,
         Updater::works, {"0.2.6", "0.3.0", true, false, with(kManifestNewer, "0.3.0")}},
        {"malformed manifest", "0.2.6", "", "{\"version\": \"0.3.0\"", 200, 0ms, Updater::works,
         {"0.2.6", std::nullopt, false, false, "Vérification auto indisponible : Manifeste de mise à jour illisible : "},
         true},
        {"version not a text", "0.2.6", "", R"({"version":3})", 200, 0ms, Updater::works,
         {"0.2.6", std::nullopt, false, false,
          "Vérification auto indisponible : Manifeste de mise à jour illisible : invalid type: integer `3`"},
         true},
        {"HTTP error", "0.2.6", "", "oops", 500, 0ms, Updater::works,
         {"0.2.6", std::nullopt, false, false,
          "Vérification auto indisponible : Manifeste de mise à jour inaccessible : Réponse HTTP 500 (erreur interne du "
          "serveur) : GET http://127.0.0.1:"},
         true},
        {"404, updater offers nothing", "0.2.6", "", "absent", 404, 0ms, Updater::separate_204,
         {"0.2.6", std::nullopt, false, false, "Aucune version distante détectée."}},
        {"time-out", "0.2.6", "0.3.0", "", 200, 30s, Updater::works,
         {"0.2.6", std::nullopt, false, false,
          "Vérification auto indisponible : Manifeste de mise à jour inaccessible : Délai d'attente dépassé : GET "},
         true},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Release release;
        std::string body = row.version.empty()
                               ? row.body
                               : manifest_json(row.version, release.file_url(), release.key.sign(release.new_program));
        // The reply data is copied into the handler: body is destroyed before release and its
        // server, and a delayed request may still be in progress then.
        release.server.route("GET", "/latest.json", [body, status = row.status, delay = row.delay](const HttpRequest&) {
            HttpReply r = HttpReply::json(body, status);
            r.delay = delay;
            return r;
        });
        UpdateEnvironment env = release.environment();
        // Both reads get the short limit, since each one meets the 30 s delay. Shortening one
        // alone would leave the row waiting on the other.
        if (row.delay > 0ms) {
            env.timings.manifest_timeout = 150ms;
            env.timings.updater_check_timeout = 150ms;
        }
        if (row.updater == Updater::bad_key) env.updater_settings["pubkey"] = "pas une clé";
        if (row.updater == Updater::separate_204) {
            release.server.route("GET", "/updates", [](const HttpRequest&) { return HttpReply::text(204, ""); });
            // Only the updater's address moves; the host still reads /latest.json and gets the
            // 404.
            env.updater_settings["endpoints"] = nlohmann::json::array({release.server.url() + "/updates"});
        }

        FakeApp app(row.current);
        UpdateCheckResult got = check_update_status(app, env);
        if (row.message_prefix_only) {
            EXPECT_TRUE(got.message.starts_with(row.expected.message)) << got.message;
            // With the prefix checked, the expected text is copied over so that the comparison
            // below covers the remaining fields exactly.
            got.message = row.expected.message;
        }
        EXPECT_EQ(got, row.expected) << got.message;
        // A check installs nothing and restarts nothing.
        EXPECT_EQ(release.restart_count(), 0u);
        EXPECT_EQ(read_text(release.program), release.old_program);
        // The signature can't be verified before a download, so a check that promises an automatic
        // installation has not yet looked at the file.
        EXPECT_EQ(release.server.count("/files/tolvaranix-host-0.3.0"), 0u);
    }
}

TEST_F(UpdateCheck, ASignedUpdateInstallsOverTheProgramAndRestarts) {
    Release release;
    release.publish_signed();
    FakeApp app;
    StderrCapture err;
    auto installed = download_and_install_update(app, release.environment());
    std::string stderr_text = err.text();
    ASSERT_TRUE(installed.has_value()) << installed.error();

    EXPECT_EQ(read_text(release.program), release.new_program);
    struct stat st{};
    ASSERT_EQ(::stat(release.program.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the test also fails if
    // one of those appears. Without the execute bits the restart could not start the new file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A leftover temporary file beside the program would show up as a second entry.
    EXPECT_EQ(release.bin_entries(), std::vector<std::string>{"tolvaranix-host"});
    ASSERT_EQ(release.restart_count(), 1u);
    // The restart gets the path of the installed program, which by now holds the new content.
    EXPECT_EQ(release.restarts[0], release.program);
    EXPECT_EQ(stderr_text, "[updater] Mise à jour 0.3.0 → installation…\n");
    // The updater is asked again before installing: manifest once, file once.
    EXPECT_EQ(release.server.count("/latest.json"), 1u);
    EXPECT_EQ(release.server.count("/files/tolvaranix-host-0.3.0"), 1u);
}

TEST_F(UpdateCheck, TheLoopCycleInstallsAnOfferedUpdateWithoutNotifying) {
    Release release;
    release.publish_signed();
    auto app = std::make_shared<FakeApp>();
    // The handle is set so that the missing notification further down comes from the installation
    // taking over, not from having no application to notify.
    release.cell.set(app);
    StderrCapture err;
    // The manifest count of 3 below is made up of the host's read and the updater's read during
    // the status check, then the updater's read when installing.
    run_update_cycle(*app, release.environment());
    EXPECT_EQ(err.text(), "[updater] Mise à jour 0.3.0 → installation…\n");
    EXPECT_EQ(read_text(release.program), release.new_program);
    EXPECT_EQ(release.restart_count(), 1u);
    EXPECT_TRUE(app->notifications().empty());
    // Status check and installation each ask the updater.
    EXPECT_EQ(release.server.count("/latest.json"), 3u);
}

TEST_F(UpdateCheck, BadDownloadsAreRefusedAndNothingIsReplaced) {
    struct Case {
        std::string name;
        // Each row sets up its own release, so a new case needs only a way to publish and the
        // start of the expected error.
        std::function<void(Release&)> publish;
        std::string error_prefix;
    };
    const std::string refused = "Signature de la mise à jour refusée : ";
    std::vector<Case> cases = {
        {"tampered file",
         [](Release& r) { r.publish("0.3.0", r.new_program + "rm -rf ~\n", r.key.sign(r.new_program)); },
         refused + "le fichier ne correspond pas à sa signature"},
        {"wrong key", [](Release& r) { r.publish("0.3.0", r.new_program, TestKey().sign(r.new_program)); },
         refused + "faite avec la clé "},
        {"same key id, other key",
         [](Release& r) { r.publish("0.3.0", r.new_program, TestKey::with_id(r.key.id()).sign(r.new_program)); },
         refused + "le fichier ne correspond pas à sa signature"},
        {"forged trusted comment",
         [](Release& r) {
             // The displayed comment differs from the one that was signed, while the signature
             // over the program itself is still good.
             r.publish("0.3.0", r.new_program, r.key.sign(r.new_program, {.shown_comment = "file:autre"}));
         },
         refused + "commentaire de confiance altéré"},
        {"empty signature", [](Release& r) { r.publish("0.3.0", r.new_program, ""); }, refused + "signature absente"},
        {"missing signature",
         [](Release& r) {
             // Written by hand because the platform entry must lack the signature field
             // altogether, which is a different error from an empty one.
             r.manifest_body(R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + r.file_url() + R"("}}})");
         },
         "Manifeste de mise à jour illisible (linux-x86_64) : missing field `signature`"},
        {"file missing on the server",
         [](Release& r) {
             r.publish("0.3.0", r.new_program, r.key.sign(r.new_program));
             // Registered after publish() so that this reply is the one in force; the order of the
             // two calls matters.
             r.server.route("GET", "/files/tolvaranix-host-0.3.0",
                            [](const HttpRequest&) { return HttpReply::text(404, "absent"); });
         },
         "Téléchargement de la mise à jour impossible : Réponse HTTP 404 (introuvable) : GET http://127.0.0.1:"},
        {"download cut short",
         [](Release& r) {
             r.publish("0.3.0", r.new_program, r.key.sign(r.new_program));
             // The handler keeps its own copy, so it does not depend on the Release when the
             // request comes in.
             std::string served = r.new_program;
             r.server.route("GET", "/files/tolvaranix-host-0.3.0", [served](const HttpRequest&) {
                 HttpReply reply = HttpReply::text(200, served, "application/octet-stream");
                 reply.cut_after = 100;  // inside the head and a few body bytes
                 return reply;
             });
         },
         "Téléchargement de la mise à jour impossible : Réponse incomplète : GET "},
        {"download over plain http to another machine",
         [](Release& r) {
             // Plain http is accepted for the local test server, as the other cases show, but not
             // for another host. The refusal names the address and comes in place of a connection
             // error.
             r.manifest_body(manifest_json("0.3.0", "http://example.invalid/host", r.key.sign(r.new_program)));
         },
         "Adresse de téléchargement refusée (https requis) : http://example.invalid/host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        c.publish(release);
        FakeApp app;
        StderrCapture err;
        auto installed = download_and_install_update(app, release.environment());
        err.text();
        ASSERT_FALSE(installed.has_value());
        // Just the start is compared, since key ids, ports and addresses differ from run to run.
        EXPECT_TRUE(installed.error().starts_with(c.error_prefix)) << installed.error();
        EXPECT_EQ(read_text(release.program), release.old_program);
        // A refused download must also be removed, not merely left unused beside the program.
        EXPECT_EQ(release.bin_entries(), std::vector<std::string>{"tolvaranix-host"});
        EXPECT_EQ(release.restart_count(), 0u);
    }
}

TEST_F(UpdateCheck, AFailedInstallInTheLoopIsOneStderrLine) {
    Release release;
    // One extra byte after signing is enough: the manifest and the download both succeed, and the
    // failure comes at verification.
    release.publish("0.3.0", release.new_program + "x", release.key.sign(release.new_program));
    auto app = std::make_shared<FakeApp>();
    release.cell.set(app);
    StderrCapture err;
    run_update_cycle(*app, release.environment());
    // The cycle returns no status, so stderr is where the failure shows: the announcement first,
    // then the reason.
    EXPECT_EQ(err.text(),
              "[updater] Mise à jour 0.3.0 → installation…\n"
              "[updater] Signature de la mise à jour refusée : le fichier ne correspond pas à sa signature\n");
    EXPECT_EQ(read_text(release.program), release.old_program);
    // An installation that was attempted and failed does not turn into the notice that asks for a
    // manual one.
    EXPECT_TRUE(app->notifications().empty());
}

TEST_F(UpdateCheck, NothingOfferedAtInstallTimeIsASuccessThatChangesNothing) {
    Release release;
    // This version is not newer than the one FakeApp reports, so the updater has nothing to offer,
    // although the file and its signature are good.
    release.publish("0.2.6", release.new_program, release.key.sign(release.new_program));
    FakeApp app;
    StderrCapture err;
    // Success therefore means "no error", not "installed". A caller that needs to know which must
    // look at something else, such as the restart.
    EXPECT_TRUE(download_and_install_update(app, release.environment()).has_value());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_text(release.program), release.old_program);
    EXPECT_EQ(release.restart_count(), 0u);
    EXPECT_EQ(release.server.count("/files/tolvaranix-host-0.3.0"), 0u);
}

TEST_F(UpdateCheck, UpdaterFailuresComeBackFromInstall) {
    Release release;
    release.publish_signed();
    UpdateEnvironment env = release.environment();
    // The manifest address must use https unless it is local; the error is about configuration, so
    // no request to that host is needed.
    env.updater_settings["endpoints"] = nlohmann::json::array({"http://updates.example.com/latest.json"});
    FakeApp app;
    EXPECT_EQ(download_and_install_update(app, env).error(),
              "Configuration de mise à jour invalide : adresse de manifeste non sécurisée (https requis) : "
              "http://updates.example.com/latest.json");
    env = release.environment();
    // JSON null in place of the settings object is reported as a missing address and does not
    // throw.
    env.updater_settings = nullptr;
    EXPECT_EQ(download_and_install_update(app, env).error(),
              "Configuration de mise à jour invalide : aucune adresse de manifeste");
    EXPECT_EQ(read_text(release.program), release.old_program);
}

// A second installation while one downloads is refused at once, with a
// text, instead of waiting for it (up to the half-hour download limit).
TEST_F(UpdateCheck, ASecondInstallationIsRefusedAtOnce) {
    Release release;
    release.publish_signed();
    // The gate holds the first download in the middle, so the second call surely overlaps it
    // without relying on timing.
    tolvaranix::testing::TestGate download;
    const std::string served = release.new_program;
    release.server.route("GET", "/files/tolvaranix-host-0.3.0", [&, served](const HttpRequest&) {
        download.pass();
        return HttpReply::text(200, served, "application/octet-stream");
    });
    FakeApp app;
    UpdateEnvironment env = release.environment();
    StderrCapture err;
    // Written by the installing thread and read after the join, so it needs no lock.
    Status first;
    std::thread installing([&] { first = download_and_install_update(app, env); });
    // Waits until the download handler is held at the gate. By then the first installation has
    // begun, so the second call can't get in ahead of it.
    const bool reached = download.wait_waiting(1);
    // The results are kept and checked after the join. An assertion that returned from here would
    // destroy a thread that is still joinable, which ends the whole test program.
    const Status second = download_and_install_update(app, env);
    // The gate must open before the join, because the first installation can't finish while its
    // download is held.
    download.release();
    tolvaranix::testing::join_or_abandon(installing, "l'installation retenue ne se termine pas");
    ASSERT_TRUE(reached);
    err.text();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Une installation est déjà en cours.");
    EXPECT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(release.restart_count(), 1u);
    EXPECT_EQ(read_text(release.program), release.new_program);
    EXPECT_EQ(release.bin_entries(), std::vector<std::string>{"tolvaranix-host"});

    // Once it is over, the next one runs (and finds the same version offered again).
    EXPECT_TRUE(download_and_install_update(app, env).has_value());
}

TEST_F(UpdateCheck, NotificationOnlyWhenOnlyTheManifestKnowsANewerVersion) {
    // Missing or unreadable settings count as notifications on; only an explicit false turns them
    // off.
    enum class Settings { missing, notifications_off, notifications_on, unreadable };
    struct Case {
        std::string name;
        std::string version;
        bool break_updater;
        Settings settings;
        // The notice goes through the handle cell. With the cell empty the cycle stays silent,
        // even though the application is passed to it directly.
        bool set_handle;
        bool notified;
    } cases[] = {
        {"manifest newer, updater fails", "0.3.0", true, Settings::missing, true, true},
        {"notifications on", "0.3.0", true, Settings::notifications_on, true, true},
        {"notifications off", "0.3.0", true, Settings::notifications_off, true, false},
        {"settings unreadable", "0.3.0", true, Settings::unreadable, true, true},
        {"no application handle yet", "0.3.0", true, Settings::missing, false, false},
        {"manifest equal, updater fails", "0.2.6", true, Settings::missing, true, false},
        {"manifest older, updater works", "0.2.5", false, Settings::missing, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data directory lasts for the whole test, so the settings of the previous row must go
        // before this row writes its own.
        std::filesystem::remove_all(settings_file().parent_path());
        if (c.settings == Settings::notifications_off) write_text(settings_file(), R"({"desktopNotifications":false})");
        if (c.settings == Settings::notifications_on) write_text(settings_file(), R"({"desktopNotifications":true})");
        if (c.settings == Settings::unreadable) write_text(settings_file(), "{ pas du json");

        Release release;
        release.publish(c.version, release.new_program, release.key.sign(release.new_program));
        UpdateEnvironment env = release.environment();
        // With the updater failing, the host's own manifest read is left as the one source of a
        // newer version, which is the case that calls for a notice.
        if (c.break_updater) env.updater_settings["pubkey"] = "";
        auto app = std::make_shared<FakeApp>();
        if (c.set_handle) release.cell.set(app);

        run_update_cycle(*app, env);
        auto shown = app->notifications();
        // Rows without a notice stop here, because shown[0] would not exist for the checks below.
        if (!c.notified) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Mise à jour Host disponible");
        // The version is written out because each row that expects a notice publishes 0.3.0.
        EXPECT_EQ(shown[0].body, "Version 0.3.0 — ouvrez la page Télécharger pour installer.");
    }
}

TEST_F(UpdateCheck, LoopWaitsFifteenSecondsThenAnHourAfterEachCycle) {
    Release release;
    // Newer, but with no file for this platform: each cycle reads the manifest
    // twice (host and updater) and notifies.
    release.manifest_body(manifest_json("0.3.0", release.file_url(), "", "windows-x86_64"));
    UpdateEnvironment env = release.environment();
    auto app = std::make_shared<FakeApp>();
    release.cell.set(app);

    struct Wait {
        std::chrono::milliseconds duration;
        std::size_t manifest_requests;  // seen before the wait began
        std::size_t notifications;
    };
    std::vector<Wait> waits;
    // Replaces the real wait: it notes what had happened so far and returns at once. Returning
    // false on the fourth call ends the loop, so four waits enclose three cycles.
    env.sleep = [&](std::chrono::milliseconds d, std::stop_token) {
        waits.push_back({d, release.server.count("/latest.json"), app->notifications().size()});
        return waits.size() < 4;
    };
    update_check_loop(app, env, std::stop_token{});

    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(waits[0].duration, 15s);
    // Wait i follows i complete cycles: at i = 3 there have been 6 manifest reads and 3 notices.
    // The same version is therefore announced again in each cycle.
    for (std::size_t i = 1; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i].duration, 3600s);
        // Each wait starts once its cycle is over: both manifest reads done, notice raised.
        EXPECT_EQ(waits[i].manifest_requests, 2 * i);
        EXPECT_EQ(waits[i].notifications, i);
    }
    // Nothing is requested before the first wait, so starting the host causes no immediate network
    // traffic.
    EXPECT_EQ(waits[0].manifest_requests, 0u);
}

TEST_F(UpdateCheck, LoopOnScaledTimingsCountsThePeriodFromTheEndOfTheCycle) {
    Release release;
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    // Entries 0 and 1 are the host's and the updater's reads of the first cycle; entry 2 opens the
    // second cycle.
    std::vector<Clock::time_point> arrivals;
    // The version equals the running one, so a cycle is just its two reads, with no download or
    // notice to stretch it.
    const std::string body = manifest_json("0.2.6", release.file_url(), "");
    release.server.route("GET", "/latest.json", [&](const HttpRequest&) {
        {
            // The handler runs on the server's side while the test thread polls the same vector,
            // so both take the lock.
            std::lock_guard lock(m);
            arrivals.push_back(Clock::now());
        }
        HttpReply r = HttpReply::json(body);
        r.delay = 100ms;  // each read takes a while, so a cycle lasts about 200 ms
        return r;
    });
    UpdateEnvironment env = release.environment();
    env.timings.first_check = 50ms;
    env.timings.period = 100ms;
    auto app = std::make_shared<FakeApp>();

    const auto start = Clock::now();
    std::stop_source stop;
    std::thread loop([&] { update_check_loop(app, env, stop.get_token()); });
    // Polls for at most about 5 s (1000 times 5 ms), so a loop that never comes round fails the
    // size check below instead of hanging the test.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(m);
            if (arrivals.size() >= 3) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The loop is stopped and joined before any assertion can return, since the thread uses locals
    // of this test.
    stop.request_stop();
    loop.join();

    std::lock_guard lock(m);
    ASSERT_GE(arrivals.size(), 3u);
    EXPECT_GE(arrivals[0] - start, 50ms);
    // Two reads of 100 ms, then the 100 ms period: a fixed-rate timer would come back after 100 ms.
    EXPECT_GE(arrivals[2] - arrivals[0], 300ms);
}

TEST_F(UpdateCheck, LoopStopsDuringItsWaits) {
    Release release;
    UpdateEnvironment env = release.environment();
    // An hour-long first wait means the stop can only arrive before or during that wait, not in a
    // cycle.
    env.timings.first_check = 3600s;
    auto app = std::make_shared<FakeApp>();
    std::stop_source stop;
    std::thread loop([&] { update_check_loop(app, env, stop.get_token()); });
    // Gives the thread time to enter its wait. If it has not got there yet, the token is already
    // stopped when it does, and the result is the same.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    loop.join();  // comes back at once, not after an hour
    EXPECT_TRUE(release.server.requests().empty());
    // A token that is already stopped ends the sleep at once with false. A default-made token can
    // never be stopped, so the next sleep runs its full time and gives true.
    EXPECT_FALSE(stoppable_sleep(1h, stop.get_token()));
    EXPECT_TRUE(stoppable_sleep(1ms, std::stop_token{}));
}

// The start-up task ends with the host: its first wait is 15 s, the stop is at once.
TEST_F(UpdateCheck, TheStartUpTaskEndsWhenTheHostStops) {
    auto app = std::make_shared<FakeApp>();
    std::stop_source stop;
    // Set after the loop returns, so it shows that the call came back normally within its thread.
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        // As the program's start-up task runs it.
        update_check_loop(app, product_update_environment(), stop.get_token());
        ended = true;
    });
    // The stop may come before the loop has even started, and it must end in that case too. Being
    // inside the 15 s first wait also keeps the test from contacting the configured backend.
    stop.request_stop();
    loop.join();
    EXPECT_TRUE(ended);
}

// The check asks the backend the host is configured for, not the built-in one.
TEST_F(UpdateCheck, TheProductEnvironmentFollowsTheConfiguredBackend) {
    // The child runs this test alone, so the variable below is set before anything else in that
    // process has asked for the product environment.
    if (!tolvaranix::testing::in_child()) {
        // Both variables are passed without a value, so that a backend set in the developer's
        // shell does not decide the result.
        auto run = tolvaranix::testing::rerun_in_child({{"SUPABASE_URL", std::nullopt}, {"VITE_SUPABASE_URL", std::nullopt}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    tolvaranix::testing::FakeHttpServer backend;
    const std::string path(app::kReleaseManifestPath);
    backend.route("GET", path, [](const HttpRequest&) { return HttpReply::json(R"({"version":"99.0.0"})", 200); });
    // The slash at the end must be dropped when the address is built, because the path brings its
    // own; keeping both would give "//" and miss the route.
    env_.set("SUPABASE_URL", backend.url() + "/");
    const UpdateEnvironment& env = product_update_environment();
    EXPECT_EQ(env.manifest_url, backend.url() + path);
    EXPECT_EQ(env.updater_settings["endpoints"], nlohmann::json::array({backend.url() + path}));
    // The manifest lists no platforms, so the updater has nothing to install, yet the version from
    // the host's own read must still be reported.
    FakeApp app("0.2.6");
    const UpdateCheckResult got = check_update_status(app, env);
    EXPECT_EQ(got.remote_version, std::optional<std::string>("99.0.0")) << got.message;
    // Read twice there: the host's own read and the updater's check.
    EXPECT_EQ(backend.count(path), 2u);
}

TEST_F(UpdateCheck, TheProductEnvironmentUsesTheBuiltInConfiguration) {
    // These values are pinned on purpose: a change of address, target or timing in the product has
    // to be repeated here.
    const UpdateEnvironment& env = product_update_environment();
    const std::string manifest =
        std::string(lib::default_backend_url) + "/storage/v1/object/public/host-releases/latest/latest.json";
    EXPECT_EQ(env.manifest_url, manifest);
    EXPECT_EQ(env.updater_settings["endpoints"], nlohmann::json::array({manifest}));
    EXPECT_EQ(env.updater_settings["pubkey"], std::string(app::kUpdaterPublicKey));
    EXPECT_EQ(env.target, "linux-x86_64");
    // In this process that path is the test binary itself, so the test inspects the environment
    // but must not install with it.
    EXPECT_EQ(env.program, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(env.timings.first_check, 15s);
    EXPECT_EQ(env.timings.period, 3600s);
    EXPECT_EQ(env.timings.manifest_timeout, 20s);
    // Checks only that a restart is set. Calling it would replace the test process.
    EXPECT_TRUE(static_cast<bool>(env.restart));
    EXPECT_EQ(env.handle_cell, &lib::global_app_handle());
    // The built-in configuration makes a working updater.
    EXPECT_TRUE(Updater::create(env.updater_settings, {.current_version = "0.2.6", .program = env.program}).has_value());
}

}  // namespace
}  // namespace tolvaranix::updater
