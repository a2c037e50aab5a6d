/*
 * Runs the model pull handler against a real child process, a fake ollama program whose output and
 * exit code come from files in a control folder. The fixture copies that program under the test's
 * root, builds a runtime that looks for it there, and gives the handler callbacks bound to that
 * runtime. A test writes its control files first, then runs a pull and reads the recorded frames.
 * The cases cover the normal sequence, record order on both output pipes, refusals, failures and a
 * process killed midway.
 */
#include <filesystem>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "relay/handlers/model_pull.hpp"
#include "relay/handlers/tool_fixture.hpp"
#include "support/fake_model_server.hpp"

namespace tolvaranix::relay_handlers {
namespace fs = std::filesystem;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::frame;
using testing::wire;

// The model runtime on a fake server that answers, with the fake "ollama"
// program at $HOME/.local/bin, driven by the files of its control folder.
class ModelPullHandler : public testing::ToolHandlerTest {
protected:
    ModelPullHandler() {
        fs::create_directories(home / ".local" / "bin");
        fs::create_directories(control);
        fs::copy_file(TLX_FAKE_OLLAMA, home / ".local" / "bin" / "ollama", fs::copy_options::overwrite_existing);
        ::setenv("TLX_FAKE_OLLAMA_DIR", control.c_str(), 1);
        ollama::Environment env;
        env.base_url = server.url();
        env.data_dir = [d = data_dir] { return d; };
        // The copied program is the sole candidate, and the fallback name below is one no machine
        // is expected to have. An ollama installed on the developer's PC is therefore not picked
        // up, and deleting the copy leaves nothing to run.
        env.candidates = [this] { return std::vector<fs::path>{home / ".local" / "bin" / "ollama"}; };
        env.path_program = "tlx-absent-program";
        env.is_paired = [] { return false; };
        env.emit_host_status = [] {};
        runtime = std::make_unique<ollama::OllamaRuntime>(env);
    }

    ToolHandlerServices pull_services() {
        auto s = services();
        // Both callbacks pass Install::never, so a missing program ends in an error and not in an
        // installation. They capture this, so the returned services must not outlive the fixture.
        s.model_pull.start_model_server = [this] { return runtime->start_ollama({}, ollama::Install::never); };
        s.model_pull.pull = [this](std::string_view model, const ollama::OllamaProgressCallback& progress,
                                   std::stop_token stop) {
            return runtime->pull_ollama_model(model, {}, progress, ollama::Install::never, std::move(stop));
        };
        return s;
    }
    std::vector<std::string> pull(const records::WsEnvelope& request, ToolHandlerServices s) {
        auto rec = tolvaranix::testing::make_recording_sink();
        // The frames are read as soon as the handler returns, with no wait, so the tests rely on
        // its final frame having been sent by then.
        handle_model_pull(request, rec.sink, s);
        return rec.writer->frames();
    }
    std::vector<std::string> pull(const records::WsEnvelope& request) { return pull(request, pull_services()); }
    void control_file(const std::string& name, const std::string& text) { tolvaranix::testing::write_text(control / name, text); }

    // The pid of the first "pull" run of the fake program, once it has started.
    pid_t pull_pid() {
        // Polls up to 2000 times with a 5 ms pause, about ten seconds in all. The log is reopened
        // on each round so that newly written lines are seen.
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(control / "calls.log");
            for (std::string line; std::getline(in, line);) {
                // A log line holds tab-separated fields, the pid first and the arguments second.
                // For example "1234<tab>pull qwen2.5:0.5b" gives 1234, while a run with another
                // command is skipped.
                std::istringstream fields(line);
                std::string pid, args;
                std::getline(fields, pid, '\t');
                std::getline(fields, args, '\t');
                if (args.starts_with("pull ")) return std::atoi(pid.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Callers must test for 0 before they signal, because kill with pid 0 reaches the whole
        // process group of the test.
        return 0;
    }

    // root comes from the base class, so it is ready when these initialisers run, and the
    // constructor body can use both folders and the server. runtime is declared last and so is
    // destroyed before the server it talks to.
    fs::path home = root / "home";
    fs::path control = root / "fake";
    tolvaranix::testing::FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> runtime;
};

// percent and id are inserted without quotes, so a caller can pass null for either; the default id
// carries its own quotes. Byte counts are fixed to null, which suits frames that report no sizes.
std::string progress_frame(std::string_view message, std::string_view percent, std::string_view id = "\"req-1\"") {
    return fmt::format(R"({{"type":"model.pull.progress","payload":{{"bytesDownloaded":null,"bytesTotal":null,)"
                       R"("message":"{}","model":"qwen2.5:0.5b","percent":{}}},"requestId":{}}})",
                       message, percent, id);
}

TEST_F(ModelPullHandler, ProgressThenDone) {
    control_file("pull_script",
                 "out {\"status\":\"pulling manifest\"}\n"
                 "out {\"status\":\"downloading\",\"digest\":\"sha256:a\",\"total\":100,\"completed\":50}\n");
    const auto frames = pull(wire("model.pull", {{"model", "qwen2.5:0.5b"}}));
    // The five frames are the preparation notice, one for each of the two script records, the
    // ready notice and the final done.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], progress_frame("Préparation du modèle qwen2.5:0.5b…", "0.0"));
    EXPECT_EQ(frames[1], progress_frame("Récupération du manifeste…", "0.0"));
    // 50 of 100 bytes gives 50.0 percent. The second literal needs the j delimiter because its
    // text contains a parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(frames[2], R"({"type":"model.pull.progress","payload":{"bytesDownloaded":50,"bytesTotal":100,)"
                         R"j("message":"Téléchargement : 50 o / 100 o (50 %)","model":"qwen2.5:0.5b","percent":50.0},"requestId":"req-1"})j");
    EXPECT_EQ(frames[3], progress_frame("Modèle qwen2.5:0.5b prêt !", "100.0"));
    EXPECT_EQ(frames[4], R"({"type":"model.pull.done","payload":{"model":"qwen2.5:0.5b"},"requestId":"req-1"})");
}

TEST_F(ModelPullHandler, TheRecordsOfEachPipeKeepTheirOrder) {
    std::string script;
    // Each round writes one record to standard output and one to standard error. The totals, 1000
    // and 2000, later tell which pipe a frame came from, and completed runs from 10 to 400 on
    // both.
    for (int i = 1; i <= 40; ++i) {
        script += fmt::format("out {{\"status\":\"downloading\",\"digest\":\"sha256:a\",\"total\":1000,\"completed\":{}}}\n", i * 10);
        script += fmt::format("err {{\"status\":\"downloading\",\"digest\":\"sha256:b\",\"total\":2000,\"completed\":{}}}\n", i * 10);
    }
    control_file("pull_script", script);
    // A relay that sends slowly only lets records wait.
    auto rec = tolvaranix::testing::make_recording_sink();
    rec.writer->hold(true);
    // The handler blocks this thread, so another one has to release the writer. It captures rec by
    // reference and must be joined before rec goes away.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rec.writer->hold(false);
    });
    handle_model_pull(frame(R"({"type":"model.pull","payload":{"model":"qwen2.5:0.5b"}})"), rec.sink, pull_services());
    releaser.join();
    const auto sent = rec.writer->envelopes();
    // 2 × 40 records plus the preparation, ready and done frames make 83, so no record was dropped
    // or merged while the writer was held.
    ASSERT_EQ(sent.size(), 83u);
    std::map<std::uint64_t, std::vector<std::uint64_t>> by_total;
    for (const auto& e : sent) {
        EXPECT_TRUE(e["requestId"].is_null());
        if (e["type"] == "model.pull.progress" && e["payload"]["bytesTotal"].is_number())
            by_total[e["payload"]["bytesTotal"]].push_back(e["payload"]["bytesDownloaded"]);
    }
    for (std::uint64_t total : {1000u, 2000u}) {
        ASSERT_EQ(by_total[total].size(), 40u);
        // Order is checked within each pipe: index 0 must hold 10 and index 39 must hold 400. How
        // the two pipes interleave is left open.
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(by_total[total][i], (i + 1) * 10) << total;
    }
    EXPECT_EQ(sent.back()["type"], "model.pull.done");
}

TEST_F(ModelPullHandler, FailuresEndWithOneError) {
    const auto error = [](std::string_view message, std::string_view id = "\"req-1\"") {
        return fmt::format(R"({{"type":"model.pull.error","payload":{{"message":"{}"}},"requestId":{}}})", message, id);
    };
    // Refused before anything starts.
    for (const json& payload : {json::object(), json{{"model", ""}}, json{{"model", 5}}, json::array({"m"})})
        EXPECT_EQ(pull(wire("model.pull", payload)), std::vector<std::string>{error("Modèle requis")}) << payload;
    // The program would read this name as an option, so it must be refused before any pull is run.
    const auto injected = pull(wire("model.pull", {{"model", "--insecure"}}));
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_TRUE(injected[0].starts_with(R"({"type":"model.pull.error")")) << injected[0];
    // The log may not exist at all when nothing was started, so its presence is tested before it
    // is read.
    EXPECT_FALSE(fs::exists(control / "calls.log") &&
                 tolvaranix::testing::read_text(control / "calls.log").find("pull") != std::string::npos);

    // The command fails: the progress so far, then its error.
    control_file("pull_exit", "1");
    EXPECT_EQ(pull(wire("model.pull", {{"model", "qwen2.5:0.5b"}})),
              (std::vector<std::string>{progress_frame("Préparation du modèle qwen2.5:0.5b…", "0.0"),
                                        error("Échec du téléchargement du modèle qwen2.5:0.5b")}));

    // No program on this PC.
    fs::remove(home / ".local" / "bin" / "ollama");
    // The earlier pull in this test already located the program, so the caches are cleared to make
    // the runtime look again. This time the error is the single frame, without a preparation
    // notice.
    runtime->reset_ollama_caches();
    EXPECT_EQ(pull(wire("model.pull", {{"model", "qwen2.5:0.5b"}})), std::vector<std::string>{error("Binaire Ollama introuvable")});

    // A pull that ends without a result of its own still gets its final message.
    auto s = pull_services();
    // This replacement reports once and then throws. The handler has to turn the exception into a
    // final error frame that names the requested model. percent is not set in the report and must
    // come out as null, not 0.0.
    s.model_pull.pull = [](std::string_view, const ollama::OllamaProgressCallback& progress, std::stop_token) -> Status {
        (*progress)(ollama::OllamaProgress{.phase = "model_pull", .message = "Préparation…", .current_model = "m"});
        throw std::runtime_error("arrêt");
    };
    const auto aborted = pull(wire("model.pull", {{"model", "m"}}), s);
    ASSERT_EQ(aborted.size(), 2u);
    EXPECT_EQ(aborted[0], R"({"type":"model.pull.progress","payload":{"bytesDownloaded":null,"bytesTotal":null,)"
                          R"("message":"Préparation…","model":"m","percent":null},"requestId":"req-1"})");
    EXPECT_EQ(aborted[1], error("Le téléchargement du modèle m s'est arrêté sans résultat."));
}

TEST_F(ModelPullHandler, APullThatDiesGivesAnError) {
    // The sleep keeps the program alive after its first record, so there is still a process to
    // kill.
    control_file("pull_script", "out {\"status\":\"pulling manifest\"}\nsleep 60000\n");
    std::thread killer([this] {
        if (const pid_t pid = pull_pid()) ::kill(pid, SIGKILL);
    });
    const auto frames = pull(wire("model.pull", {{"model", "qwen2.5:0.5b"}}));
    killer.join();
    // The kill can land before or after the manifest record is forwarded, so the number of frames
    // varies. Only the first and the last are fixed.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front(), progress_frame("Préparation du modèle qwen2.5:0.5b…", "0.0"));
    EXPECT_EQ(frames.back(),
              R"({"type":"model.pull.error","payload":{"message":"Échec du téléchargement du modèle qwen2.5:0.5b"},"requestId":"req-1"})");
}

}  // namespace
}  // namespace tolvaranix::relay_handlers
