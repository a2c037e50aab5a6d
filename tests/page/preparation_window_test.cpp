// A first start in the real window on the program's own dispatcher, with no
// model server anywhere: the preparation fails and says how to install it by
// hand, the user goes on without local AI to the dashboard, which shows the
// local AI as missing; once the (fake) `ollama` program is put in
// ~/.local/bin, "Réessayer" starts a running server in the same process.
// Only the cloud's pairing and the relay are answered here; the status reads
// the model server as the program's start-up wires it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "lib/host_status.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_servers.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::preparation_window {
namespace {

namespace fs = std::filesystem;
using testing::Driver;

void dispatch(platform::Invocation call, platform::Responder responder) {
    if (testing::answered_offline(call, responder)) return;
    if (call.command == "complete_pairing")
        return responder.resolve({{"host_id", "host-fenetre"}, {"device_secret", "********"}, {"supabase_url", nullptr}});
    commands::dispatch_command(std::move(call), std::move(responder));
}

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

bool wait_js(Driver& d, const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return testing::wait_until([&] { return d.page("return !!(" + condition + ");") == "true"; }, limit);
}

bool press(Driver& d, const std::string& label) {
    return d.page("const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === " +
                  quoted(label) + "); if (!b || b.disabled) return false; b.click(); return true;") == "true";
}

bool heading(Driver& d, const std::string& title) {
    return wait_js(d, "document.querySelector('main.app h1')?.textContent === " + quoted(title));
}

void walk(Driver& d) {
    const fs::path home = std::getenv("HOME");
    d.check(heading(d, "Bienvenue"), "accueil");
    d.check(press(d, "Commencer"), "Commencer");
    d.check(heading(d, "Dossier de données"), "dossier");
    d.check(wait_js(d, "document.querySelectorAll('.storage-layout li').length === 4"), "aperçu du dossier");
    d.check(press(d, "Continuer"), "Continuer");
    d.check(heading(d, "Choisir vos modèles"), "modèles");
    d.check(press(d, "Installer et télécharger"), "Installer");
    d.check(heading(d, "Préparation de l'IA"), "préparation");

    // Failed: the bar stopped, the step named, the manual text beside the retry.
    d.check(wait_js(d, "[...document.querySelectorAll('button')].some((b) => b.textContent === 'Continuer sans IA locale')"),
            "échec de la préparation");
    d.check(d.page("return document.querySelector('.progress-bar').className;") ==
                quoted("progress-bar progress-bar--failed"),
            "barre : " + d.page("return document.querySelector('.progress-bar').className;"));
    const std::string banner = d.page("return document.querySelector('.error-banner')?.textContent ?? '';");
    d.check(banner.find("~/.local/bin/ollama") != std::string::npos, "texte d'installation : " + banner);
    d.check(d.page("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Réessayer');") ==
                "true",
            "bouton Réessayer");

    d.check(press(d, "Continuer sans IA locale"), "Continuer sans IA locale");
    d.check(heading(d, "Lier votre compte"), "pairing");
    d.page("const f = document.getElementById('pairing-code');"
           "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
           "set.call(f, 'ABCD-1234'); f.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    d.check(press(d, "Lier ce PC"), "Lier ce PC");
    d.check(wait_js(d, "document.querySelector('.dashboard .local-ai-missing')"), "IA locale absente au tableau de bord");

    // The program where the text says, then the dashboard's retry.
    fs::create_directories(home / ".local" / "bin");
    fs::copy_file(TLX_FAKE_OLLAMA, home / ".local" / "bin" / "ollama", fs::copy_options::overwrite_existing);
    d.check(press(d, "Réessayer"), "Réessayer du tableau de bord");
    d.check(wait_js(d, "!document.querySelector('.local-ai-missing') && [...document.querySelectorAll('.status-pill')]"
                       ".some((p) => p.textContent.startsWith('Ollama') && p.className.includes('status-pill--ok'))"),
            "serveur démarré : " + d.page("return document.querySelector('.status-grid')?.textContent ?? '';") +
                " ; " + d.page("return document.querySelector('.local-ai-missing')?.textContent ?? '';"));
    const auto status = ollama::runtime().probe_ollama_status();
    d.check(status.installed && status.running, "le serveur ne répond pas");
}

void run_child() {
    ollama::Environment env = ollama::product_environment();
    env.base_url = std::getenv("TLX_TEST_OLLAMA_URL");
    ollama::set_runtime_environment(std::move(env));
    // As the program's start-up wires it: the status reads the model server.
    lib::HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(ollama::runtime().get_ollama_status_cached()); };
    lib::set_host_status_sources(std::move(sources));
    auto run = testing::driven(walk);
    run.dispatch = dispatch;
    lib::run(testing::window_parts(std::move(run)));
}

// A port nothing listens on right now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

#define PREPARATION_SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

TEST(PreparationWindow, WithoutModelServerToTheDashboardThenRetryStartsOne) {
    PREPARATION_SKIP_WITHOUT_DISPLAY();
    if (testing::in_child()) return run_child();
    testing::TempDir home;
    const fs::path control = home / "fake-ollama";
    fs::create_directories(control);
    // The server the retry starts outlives the host (a session of its own).
    const testing::FakeServersEnder servers(control);
    const int port = free_port();
    ASSERT_NE(port, 0);
    testing::write_text(control / "port", std::to_string(port));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const auto run = testing::rerun_in_child({{"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", (home / ".local/share").string()},
                                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                                              {"XDG_RUNTIME_DIR", (home / "run").string()},
                                              // None listens there; without one GLib would start a bus left running.
                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TOLVARANIX_SITE_URL", "http://127.0.0.1:9/site"},
                                              {"SUPABASE_URL", "http://127.0.0.1:9/backend"},
                                              {"VITE_SUPABASE_URL", std::nullopt},
                                              {"TOLVARANIX_MODEL_REGISTRY_URL", "http://127.0.0.1:9"},
                                              {"TLX_FAKE_OLLAMA_DIR", control.string()},
                                              {"TLX_TEST_OLLAMA_URL", fmt::format("http://127.0.0.1:{}", port)}});
    testing::expect_driver_ok(run);
}

}  // namespace
}  // namespace tolvaranix::preparation_window
