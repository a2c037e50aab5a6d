// The onboarding in the real window: each step drawn in the 520 px window
// (something painted, its heading there, nothing wider than the window), in
// the light page and under a dark desktop theme. The host's answers are
// scripted here, so the steps show the long texts and figures they can hold;
// the steps against the real host core are the browser suite's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "support/rerun_in_child.hpp"

// A namespace of its own: the window tests share one unity source.
namespace tolvaranix::onboarding_window {
namespace {

using namespace std::chrono_literals;
using testing::Driver;

// GTEST_SKIP() returns from the function it stands in, so this is a macro used in the test body;
// inside a helper it would leave the helper and the test would go on. Macros ignore namespaces,
// hence a name of its own in the shared source.
#define SKIP_ONBOARDING_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

std::filesystem::path shot(const std::string& name) {
    auto dir = std::filesystem::path(TLX_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// Long on purpose: the folder step and the four paths derived from it must fit the window's width.
constexpr const char* kDataDir = "/home/utilisateur-au-nom-assez-long/.local/share/Tolvaranix";

// The host as the onboarding sees it on a first start. The first start of
// the model server fails; the second one reports a download and is held
// until the test lets it answer; the first status check after it fails.
// With `late_credentials`, the launch check's answer waits for the test,
// and the start of the background services fails.
class ScriptedHost {
public:
    explicit ScriptedHost(bool late_credentials = false) : late_credentials_(late_credentials) {}

    // Answers by command name, first match wins, so the held get_credentials case must stay ahead
    // of the general one, which resolves null. Most calls are answered at once; the launch check
    // and the second model start can be kept for the test. A command with no branch ends in the
    // command_not_found rejection.
    void handle(platform::Invocation call, platform::Responder r) {
        const std::string& c = call.command;
        const nlohmann::json layout{{"dataDir", kDataDir},
                                    {"modelsDir", std::string(kDataDir) + "/models"},
                                    {"contextDir", std::string(kDataDir) + "/context"},
                                    {"creativesDir", std::string(kDataDir) + "/creatives"},
                                    {"activityDir", std::string(kDataDir) + "/activity"}};
        // The responder is moved into the slot and the call returns unanswered, so the page's
        // promise stays pending until answer_credentials().
        if (c == "get_credentials" && late_credentials_) {
            std::lock_guard lock(mutex_);
            credentials_ = std::move(r);
            return;
        }
        if (c == "start_background_services") return r.reject("Pas de credentials — pairing requis");
        // The address is recorded before the rejection, and a call without a url is recorded as an
        // empty string, so the test still sees that the command came.
        if (c == "open_url") {
            std::lock_guard lock(mutex_);
            opened_.push_back(call.args.value("url", ""));
            return r.reject("Ouverture impossible");
        }
        if (c == "get_credentials" || c == "save_host_settings" || c == "pull_models")
            return r.resolve_null();
        // These settings never change: save_host_settings is answered with null but nothing is
        // stored, so a second read gives the same single model.
        if (c == "get_host_settings")
            return r.resolve({{"dataDir", ""},
                              {"modelsDir", ""},
                              {"selectedModels", {"llama3.2:3b"}},
                              {"defaultModel", "llama3.2:3b"},
                              {"fallbackModel", nullptr},
                              {"airGapped", false}});
        if (c == "get_default_data_dir") return r.resolve(kDataDir);
        if (c == "save_host_data_dir") return r.resolve(nlohmann::json::object());
        if (c == "get_host_data_layout") return r.resolve(layout);
        // The innermost braces are key and value, the next pair makes the GPU object, and the
        // outer one the array around it. With one level less, nlohmann would build gpus as an
        // object instead of a list of one.
        if (c == "get_hardware_info")
            return r.resolve({{"totalRamGb", 15.5}, {"gpus", {{{"name", "NVIDIA GeForce RTX 3060 Laptop GPU"}, {"vramGb", 6}}}}});
        // The tag is the requested model plus a suffix: llama3.2:3b gives llama3.2:3b-q4_K_M.
        if (c == "get_quantization_advice")
            return r.resolve({{"quantization", "q4"},
                              {"ollamaTag", call.args.value("model", "") + "-q4_K_M"},
                              {"message", "Version Q4 conseillée pour ce PC."},
                              {"reason", "15.5 Go de RAM : la version Q8 laisserait trop peu de mémoire au système."}});
        // The count includes the rejected check, so a run whose second check succeeds leaves
        // checks() at 2.
        if (c == "check_ollama") {
            std::lock_guard lock(mutex_);
            if (++checks_ == 1) return r.reject("Error: La vérification d'Ollama a échoué : sonde");
            return r.resolve({{"installed", true}, {"running", true}, {"models", {"llama3.2:3b", "nomic-embed-text:latest"}}});
        }
        // Start 1 is rejected, which brings up the retry button. Start 2 emits its progress first
        // and keeps the responder afterwards, so the page can draw the download for as long as the
        // test needs.
        if (c == "ensure_ollama_running") {
            std::lock_guard lock(mutex_);
            if (++starts_ == 1) return r.reject("Ollama n'a pas démarré à temps");
            for (const auto& p : progress_events())
                if (call.app) call.app->emit("ollama-progress", p.dump());
            held_ = std::move(r);
            return;
        }
        r.reject(platform::command_not_found(c));
    }

    // Lets the held start answer; false when none is held.
    bool release() {
        // The swap empties the slot under the lock, so a second release() returns false rather
        // than answering twice. The answer is given after the lock is dropped: the mutex is not
        // recursive, and a follow-up call reaching handle() on the same thread would block on it.
        std::optional<platform::Responder> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        if (!held) return false;
        held->resolve_null();
        return true;
    }

    // Answers the held launch check with a stored pairing.
    bool answer_credentials() {
        // Same pattern as release(): take the responder under the lock, answer outside it. False
        // means that the launch check has not arrived, was already answered, or was not held
        // because late_credentials is off.
        std::optional<platform::Responder> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(credentials_);
        }
        if (!held) return false;
        held->resolve({{"host_id", "host-1"}, {"device_secret", "********"}, {"supabase_url", nullptr}});
        return true;
    }

    int checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }

    // Returns a copy, so the caller can compare it after the lock is gone.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    // Twelve start messages and one download event make the 13 log lines the walk waits for;
    // changing the loop means changing that number too.
    static std::vector<nlohmann::json> progress_events() {
        std::vector<nlohmann::json> out;
        for (int i = 0; i < 12; ++i)
            out.push_back({{"phase", "ollama_start"}, {"message", fmt::format("Attente du démarrage d'Ollama… ({})", i)}});
        // The byte counts match the message in units of 1024³: 1.2 gives 1288490188 and 4.7 gives
        // 5046586573. The total is beyond 32 bits, so the page is also tried with a figure of that
        // size.
        out.push_back({{"phase", "model_pull"},
                       {"message", "Téléchargement : 1.2 Go / 4.7 Go (25 %)"},
                       {"percent", 25.4},
                       {"bytesDownloaded", 1288490188},
                       {"bytesTotal", 5046586573},
                       {"currentModel", "deepseek-coder:6.7b-instruct-q4_K_M"},
                       {"modelIndex", 2},
                       {"modelCount", 3}});
        return out;
    }

    // Set once by the constructor, so handle() may read it without the mutex.
    const bool late_credentials_;
    std::mutex mutex_;  // guards: starts_, checks_, held_, credentials_
    int starts_ = 0;
    int checks_ = 0;
    std::optional<platform::Responder> held_;
    std::optional<platform::Responder> credentials_;
    // Also appended to and copied under mutex_.
    std::vector<std::string> opened_;
};

// Gives a quoted, escaped literal, so an apostrophe as in "Préparation de l'IA" cannot break the
// script it is pasted into. d.page() returns JSON text as well, so the same form serves to compare
// results.
std::string js_text(const std::string& text) { return nlohmann::json(text).dump(); }

// The result is JSON: a heading comes back with its quotes, and a missing one as the bare word
// null, which no quoted title can equal.
std::string heading_now(Driver& d) { return d.page("return document.querySelector('main.app h1')?.textContent ?? null;"); }

bool reach(Driver& d, const std::string& title) {
    return testing::wait_until([&] { return heading_now(d) == js_text(title); }, 30s);
}

// Clicks the enabled button that reads `label`.
bool press(Driver& d, const std::string& label) {
    // Label and button text must be equal after trimming. A missing or disabled button gives false
    // without a click. Nothing waits for the click's effect here, so callers follow with reach()
    // or wait_js().
    return d.page("const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === " +
                  js_text(label) + "); if (!b || b.disabled) return false; b.click(); return true;") == "true";
}

// The condition must be one JS expression. The double negation turns an element into true and null
// into false, so a bare querySelector() will do.
bool wait_js(Driver& d, const std::string& condition) {
    return testing::wait_until([&] { return d.page("return !!(" + condition + ");") == "true"; }, 30s);
}

void look(Driver& d, const std::string& heading, const std::string& name) {
    const auto screen = testing::check_screen(d.app(), "main.app h1", heading, shot(name));
    d.check(screen.ok(), name + " : " + screen.detail);
}

// Welcome, data folder, models, the failed preparation and its retry, the
// download in progress, pairing; `theme` names the pictures.
void walk_onboarding(Driver& d, ScriptedHost& host, const std::string& theme) {
    // The order of the steps is fixed by the page and by the host's counters: the first start must
    // fail before the retry can be held. Each heading is awaited before its picture is taken.
    d.check(reach(d, "Bienvenue"), "accueil : " + heading_now(d));
    look(d, "Bienvenue", "onboarding-welcome" + theme + ".png");

    d.check(press(d, "Commencer"), "bouton Commencer");
    d.check(reach(d, "Dossier de données"), "dossier : " + heading_now(d));
    // The heading can be there before the host's layout has arrived; waiting for the four entries
    // keeps the picture from showing a half-filled step.
    d.check(wait_js(d, "document.querySelectorAll('.storage-layout li').length === 4"), "aperçu du dossier");
    look(d, "Dossier de données", "onboarding-storage" + theme + ".png");

    d.check(press(d, "Continuer"), "bouton Continuer");
    d.check(reach(d, "Choisir vos modèles"), "modèles : " + heading_now(d));
    d.check(wait_js(d, "document.querySelector('.gpu-badge')"), "badge GPU");
    // Selecting a card leads to the advice, which the next wait looks for inside the selected
    // card.
    d.page("[...document.querySelectorAll('label.model-card')].find((c) => c.textContent.includes('Gemma 2 · 2B'))"
           ".click(); return true;");
    d.check(wait_js(d, "document.querySelector('.model-card--selected .quant-advice__tag')"), "conseil affiché");
    look(d, "Choisir vos modèles", "onboarding-models" + theme + ".png");
    // The card list scrolls inside the step; its last card fits too.
    d.page("document.querySelector('.model-list').scrollTop = 1e6; return true;");
    look(d, "Choisir vos modèles", "onboarding-models-end" + theme + ".png");

    d.check(press(d, "Installer et télécharger"), "bouton Installer");
    d.check(reach(d, "Préparation de l'IA"), "préparation : " + heading_now(d));
    d.check(wait_js(d, "document.querySelector('.error-banner[role=alert]')"), "bannière d'échec");
    d.check(wait_js(d, "[...document.querySelectorAll('button')].some((b) => b.textContent === 'Réessayer')"),
            "bouton Réessayer");
    look(d, "Préparation de l'IA", "onboarding-preparation-failed" + theme + ".png");

    d.check(press(d, "Réessayer"), "bouton Réessayer");
    // Both counts are exact, so a surplus log line fails the wait just as a missing one does.
    d.check(wait_js(d, "document.querySelectorAll('.progress-stat').length === 3 && "
                       "document.querySelectorAll('.activity-log-line').length === 13"),
            "téléchargement en cours");
    look(d, "Préparation de l'IA", "onboarding-preparation" + theme + ".png");

    // Must come after the picture: once the start is answered, the run goes on and leaves this
    // step.
    d.check(host.release(), "pas de démarrage retenu");
    d.check(reach(d, "Lier votre compte"), "pairing : " + heading_now(d));
    // The failed status check of the run that then succeeded leaves no banner.
    d.check(host.checks() == 2, fmt::format("vérifications : {}", host.checks()));
    d.check(d.page("return document.querySelectorAll('.error-banner').length;") == "0", "bannière restée au pairing");
    // The site's pairing page; a failed opening shows nothing.
    const auto site = nlohmann::json::parse(d.page("return window.__TOLVARANIX__.config.siteUrl;"), nullptr, false);
    d.check(press(d, "Ouvrir le site web"), "bouton Ouvrir le site web");
    d.check(testing::wait_until([&] { return !host.opened().empty(); }, 30s), "open_url non appelé");
    // is_string() comes first so that get() is not reached on another type. Comparing whole lists
    // also fails when the address was opened twice.
    d.check(site.is_string() && host.opened() == std::vector<std::string>{site.get<std::string>() + "/host/link"},
            "adresse ouverte : " + (host.opened().empty() ? std::string("aucune") : host.opened().front()));
    // An absent banner cannot be waited for, so the page gets a moment in which a wrong one could
    // appear.
    d.page("await new Promise((r) => setTimeout(r, 100)); return true;");
    d.check(d.page("return document.querySelectorAll('.error-banner').length;") == "0", "échec d'ouverture affiché");
    d.page("const f = document.getElementById('pairing-code'); f.focus(); return true;");
    look(d, "Lier votre compte", "onboarding-pairing" + theme + ".png");
}

void run_onboarding(const std::string& theme) {
    // Being static, the host is reached by both lambdas without a capture and outlives the window
    // run. Its counters are not reset, which works because each theme runs in its own child
    // process.
    static ScriptedHost host;
    auto run = testing::driven([theme](Driver& d) { walk_onboarding(d, host, theme); });
    run.dispatch = [](platform::Invocation call, platform::Responder r) { host.handle(std::move(call), std::move(r)); };
    lib::run(testing::window_parts(std::move(run)));
}

// A stored pairing found while the preparation runs opens the dashboard; the
// run's end leaves it there, and a failed start of the services too.
TEST(OnboardingWindow, LateCredentialsKeepTheDashboard) {
    SKIP_ONBOARDING_WITHOUT_DISPLAY();
    // The parent process stops here and judges the child's result; what follows runs in the child.
    // The display check stands before it, so no child is started without a display.
    if (!testing::in_child()) return testing::expect_driver_ok(testing::rerun_in_child({}));
    static ScriptedHost host(true);
    auto run = testing::driven([](Driver& d) {
        d.check(reach(d, "Bienvenue"), "accueil : " + heading_now(d));
        d.check(press(d, "Commencer"), "bouton Commencer");
        d.check(reach(d, "Dossier de données"), "dossier : " + heading_now(d));
        d.check(wait_js(d, "document.querySelectorAll('.storage-layout li').length === 4"), "aperçu du dossier");
        d.check(press(d, "Continuer"), "bouton Continuer");
        d.check(reach(d, "Choisir vos modèles"), "modèles : " + heading_now(d));
        d.check(press(d, "Installer et télécharger"), "bouton Installer");
        d.check(reach(d, "Préparation de l'IA"), "préparation : " + heading_now(d));
        d.check(wait_js(d, "[...document.querySelectorAll('button')].some((b) => b.textContent === 'Réessayer')"),
                "bouton Réessayer");
        d.check(press(d, "Réessayer"), "bouton Réessayer");
        d.check(wait_js(d, "document.querySelectorAll('.progress-stat').length === 3"), "téléchargement en cours");

        const std::string dashboard = "document.querySelector('main.app.app--dashboard .card--wide .dashboard')";
        // The pairing must arrive while the second start is still held; that overlap is the case
        // under test. Releasing first would let the run finish before the dashboard opened.
        d.check(host.answer_credentials(), "pas de vérification retenue");
        d.check(wait_js(d, dashboard), "tableau de bord après les identifiants");
        d.check(host.release(), "pas de démarrage retenu");
        // The second status check comes after the release and marks that the run has moved on; the
        // pause after it leaves time for a wrong change of step to show.
        d.check(testing::wait_until([&] { return host.checks() == 2; }, 30s), "fin de la préparation");
        d.page("await new Promise((r) => setTimeout(r, 300)); return true;");
        d.check(d.page("return !!" + dashboard + " && !document.querySelector('.steps');") == "true",
                "la préparation a quitté le tableau de bord");
    });
    run.dispatch = [](platform::Invocation call, platform::Responder r) { host.handle(std::move(call), std::move(r)); };
    lib::run(testing::window_parts(std::move(run)));
}

TEST(OnboardingWindow, EveryStepFitsTheWindow) {
    SKIP_ONBOARDING_WITHOUT_DISPLAY();
    if (!testing::in_child()) return testing::expect_driver_ok(testing::rerun_in_child({}));
    run_onboarding("");
}

TEST(OnboardingWindow, EveryStepFitsTheWindowUnderADarkTheme) {
    SKIP_ONBOARDING_WITHOUT_DISPLAY();
    // GTK reads GTK_THEME from the environment when it starts, so the theme is given to a fresh
    // process rather than set in this one.
    if (!testing::in_child()) return testing::expect_driver_ok(testing::rerun_in_child({{"GTK_THEME", "Adwaita:dark"}}));
    // The suffix keeps these pictures from overwriting those of the light run.
    run_onboarding("-dark");
}

}  // namespace
}  // namespace tolvaranix::onboarding_window
