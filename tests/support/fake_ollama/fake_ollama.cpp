// A stand-in for the model server's command line, built as a program named
// "ollama" that tests put first on PATH (or at one of the places the host
// looks). It is driven by files in the folder named by TLX_FAKE_OLLAMA_DIR:
//
//   calls.log       every run appends "<pid>\t<args separated by spaces>\t<OLLAMA_MODELS or ->"
//   version_exit    exit code of "--version" (default 0)
//   version_hang    when present, "--version" never ends on its own
//   port            "serve" listens there (FakeModelServer) until SIGTERM, and writes one line
//                   per request on its stderr ("[GIN] <method> <path and query>") before it answers, as a
//                   real server logs; with its signals' default dispositions, so a write to a
//                   broken stderr ends it
//   models          one model name per line, listed by "serve"
//   serve_fds.<pid> written by "serve": the descriptors it was started with
//   serve_exit      when present, "serve" listens on nothing: it writes serve_stderr to stderr,
//                   waits serve_exit_delay ms (default 0), appends the steady clock's nanoseconds
//                   as a line to serve_ended (one a run: a host may start it again) and exits
//                   with this code, or ends by the signal named in
//                   serve_signal when that file is there
//   serve_silent    when present, "serve" listens on nothing and waits for SIGTERM
//   serve_listen_delay  "serve" listens only this many ms after its start (a slow first start)
//   pull_script     lines "out <text>", "err <text>", "sleep <ms>", "wait <name>" (until the
//                   file <name> exists, at most 120 s) or "fork" (a child of the same group that
//                   sleeps 120 s holding the pipes; its pid appended to pull_children), or
//                   "progress <count> <per second>" (that many download lines of one layer, its
//                   "completed" rising to its "total" of count, paced from the start), replayed
//                   by "pull"
//   pull_exit       exit code of "pull" (default 0)
//   rm_stderr       written to stderr by "rm"
//   rm_exit         exit code of "rm" (default 0)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_server.hpp"
#include "support/open_fds.hpp"

namespace {

std::string dir() {
    const char* d = std::getenv("TLX_FAKE_OLLAMA_DIR");
    return d ? d : ".";
}

std::optional<std::string> read_file(const std::string& name) {
    std::ifstream in(dir() + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int read_code(const std::string& name) {
    auto text = read_file(name);
    return text ? std::atoi(text->c_str()) : 0;
}

void append(const std::string& name, const std::string& text) {
    const int fd = ::open((dir() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Read before anything else is opened.
std::string open_descriptors() {
    std::string out;
    for (int fd : tolvaranix::testing::open_fds_of()) out += std::to_string(fd) + "\n";
    return out;
}

void write_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(fd, line.data(), line.size());
}

int serve(const std::string& fds) {
    append("serve_fds." + std::to_string(::getpid()), fds);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (read_file("serve_exit")) {
        if (auto text = read_file("serve_stderr")) (void)!::write(2, text->data(), text->size());
        std::this_thread::sleep_for(std::chrono::milliseconds(read_code("serve_exit_delay")));
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        append("serve_ended", std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n");
        if (read_file("serve_signal")) {
            const int sig = read_code("serve_signal");
            ::signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(sig);
        }
        return read_code("serve_exit");
    }
    if (read_file("serve_silent")) {
        int sig = 0;
        sigwait(&set, &sig);
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(read_code("serve_listen_delay")));
    const auto port = static_cast<std::uint16_t>(read_code("port"));
    std::vector<std::string> models;
    if (auto text = read_file("models")) {
        std::istringstream lines(*text);
        for (std::string m; std::getline(lines, m);)
            if (!m.empty()) models.push_back(m);
    }
    try {
        tolvaranix::testing::FakeModelServer server(port);
        server.set_models(models);
        server.http().observe([](const tolvaranix::testing::HttpRequest& request) {
            write_line(2, "[GIN] " + request.method + " " + request.target);
        });
        int sig = 0;
        sigwait(&set, &sig);
    } catch (...) {
        std::fprintf(stderr, "Error: listen tcp 127.0.0.1:%u: bind: address already in use\n", port);
        return 1;
    }
    return 0;
}

int pull() {
    if (auto script = read_file("pull_script")) {
        std::istringstream lines(*script);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("out ", 0) == 0) write_line(1, line.substr(4));
            else if (line.rfind("err ", 0) == 0) write_line(2, line.substr(4));
            else if (line.rfind("sleep ", 0) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 6)));
            else if (line.rfind("progress ", 0) == 0) {
                long count = 0, rate = 1;
                std::istringstream(line.substr(9)) >> count >> rate;
                const auto start = std::chrono::steady_clock::now();
                for (long i = 1; i <= count; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / std::max(rate, 1L)));
                    write_line(1, "{\"status\":\"downloading\",\"digest\":\"sha256:f1\",\"total\":" +
                                      std::to_string(count) + ",\"completed\":" + std::to_string(i) + "}");
                }
            } else if (line == "fork") {
                const pid_t child = ::fork();
                if (child == 0) {
                    std::this_thread::sleep_for(std::chrono::seconds(120));
                    ::_exit(0);
                }
                if (child > 0) append("pull_children", std::to_string(child) + "\n");
            } else if (line.rfind("wait ", 0) == 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (!read_file(line.substr(5)) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    return read_code("pull_exit");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fds = open_descriptors();
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    const char* models = std::getenv("OLLAMA_MODELS");
    append("calls.log", std::to_string(::getpid()) + "\t" + args + "\t" + (models ? models : "-") + "\n");

    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--version") {
        if (read_file("version_hang"))
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        std::puts("ollama version is 0.0.0-fake");
        return read_code("version_exit");
    }
    if (command == "serve") return serve(fds);
    if (command == "pull") return pull();
    if (command == "rm") {
        if (auto text = read_file("rm_stderr")) (void)!::write(2, text->data(), text->size());
        return read_code("rm_exit");
    }
    std::fprintf(stderr, "Error: unknown command \"%s\" for \"ollama\"\n", command.c_str());
    return 1;
}
