// Model pull and removal through the server's own command line.
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/unicode.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::ollama {
namespace {

OllamaProgress pull_record(std::string_view model, std::string message, double percent) {
    OllamaProgress p;
    p.phase = std::string(kPhasePull);
    p.message = std::move(message);
    p.percent = percent;
    p.current_model = std::string(model);
    return p;
}

void read_pull_output(const WindowEvents& app, const std::string& model, int fd,
                      const OllamaProgressCallback& callback) {
    process::read_lines(fd, [&](std::string_view raw) {
        if (!base::is_valid_utf8(raw)) return;
        const std::string_view line = base::trim_ws(raw);
        if (line.empty()) return;
        auto update = translate_pull_progress_line(line);
        if (!update) return;
        OllamaProgress p = pull_record(model, std::move(update->message), update->percent);
        p.bytes_downloaded = update->bytes_downloaded;
        p.bytes_total = update->bytes_total;
        report_ollama_progress(app, std::move(p), callback);
    });
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    for (char32_t c : base::decode_utf8(bytes)) base::append_utf8(out, c);
    return out;
}

}  // namespace

Status OllamaRuntime::pull_ollama_model(std::string_view model, const WindowEvents& app,
                                        const OllamaProgressCallback& callback, Install install,
                                        std::stop_token call_stop) {
    if (auto ok = check_model_name(model); !ok) return ok;
    if (env_.stop.stop_requested())
        return fail(Error(ErrorKind::cancelled, "Le host s'arrête : aucun téléchargement n'est lancé"));
    if (call_stop.stop_requested())
        return fail(Error(ErrorKind::cancelled, fmt::format("Téléchargement du modèle {} interrompu", model)));
    if (auto started = start_ollama(app, install); !started) return started;
    const auto binary = locate_ollama_binary();
    if (!binary) return fail(ErrorKind::not_found, "Binaire Ollama introuvable");

    const std::string name(model);
    report_ollama_progress(app, pull_record(name, fmt::format("Préparation du modèle {}…", name), 0), callback);

    process::SpawnOptions pull;
    pull.program = binary->string();
    pull.args = {"pull", name};
    pull.env = {{"OLLAMA_MODELS", ollama_models_dir()}};
    pull.in = process::Stdio::null;
    pull.out = process::Stdio::pipe;
    pull.err = process::Stdio::pipe;
    auto child = process::spawn(pull);
    if (!child) return fail(child.error());

    // One reader per pipe: both report as lines arrive, each on its own.
    auto out = std::make_shared<base::UniqueFd>(child->take_out());
    auto err = std::make_shared<base::UniqueFd>(child->take_err());
    std::thread out_reader([app, name, out, callback] { read_pull_output(app, name, out->get(), callback); });
    std::thread err_reader([app, name, err, callback] { read_pull_output(app, name, err->get(), callback); });

    // The quit ends the pull's whole process group at once; what the server
    // has downloaded so far stays for the next pull to resume. The group is
    // ended on the quitting thread itself: nothing may wait for this pull's
    // thread (a relay pull's is not waited for), so the exit cannot outrun
    // the kill. The lock keeps the kill off a child already reaped.
    const std::stop_token& stop = env_.stop;
    std::mutex reaping;
    const auto kill_group = [&] {
        std::lock_guard lock(reaping);
        if (child->pid() > 0) child->kill_group();
    };
    const std::stop_callback kill_at_quit(stop, kill_group);
    // The caller's stop (a relay session that ended) ends the group the same way.
    const std::stop_callback kill_at_call_stop(call_stop, kill_group);
    Result<process::Exit> ended = fail("");
    bool stopped = false;
    bool call_stopped = false;
    for (;;) {
        {
            std::lock_guard lock(reaping);
            // The stop callbacks above have ended the group; this pull only notes it.
            stopped = stopped || stop.stop_requested();
            call_stopped = call_stopped || call_stop.stop_requested();
            auto waited = child->wait_until(std::chrono::steady_clock::now());
            if (!waited) {
                ended = fail(waited.error());
                break;
            }
            if (*waited) {
                ended = **waited;
                break;
            }
        }
        // The wait holds no lock: a kill asked meanwhile (the quit's, on its
        // own thread) never waits behind it.
        child->await_end(std::chrono::steady_clock::now() + env_.timings.pull_stop_check);
    }
    if (!ended) {
        out_reader.detach();
        err_reader.detach();
        return fail(ended.error());
    }
    out_reader.join();
    err_reader.join();
    if (stopped)
        return fail(Error(ErrorKind::cancelled, fmt::format("Téléchargement du modèle {} interrompu : le host s'arrête", name)));
    if (call_stopped)
        return fail(Error(ErrorKind::cancelled, fmt::format("Téléchargement du modèle {} interrompu", name)));

    if (!ended->success()) return fail(fmt::format("Échec du téléchargement du modèle {}", name));
    report_ollama_progress(app, pull_record(name, fmt::format("Modèle {} prêt !", name), 100), callback);
    // The next status shows the new model at once.
    refresh_ollama_status();
    return {};
}

Status OllamaRuntime::remove_ollama_model(std::string_view model) {
    if (auto ok = check_model_name(model); !ok) return ok;
    const auto binary = locate_ollama_binary();
    if (!binary) return fail(ErrorKind::not_found, "Binaire Ollama introuvable");

    process::SpawnOptions rm;
    rm.program = binary->string();
    rm.args = {"rm", std::string(model)};
    rm.env = {{"OLLAMA_MODELS", ollama_models_dir()}};
    auto run = process::run_captured(rm);
    if (!run) return fail(run.error());
    if (!run->exit.success()) return fail(lossy_utf8(run->err));
    refresh_ollama_status();
    return {};
}

}  // namespace tolvaranix::ollama
