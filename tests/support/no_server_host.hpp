// NoServerHost: a host without the model server where installing it would
// start at once (an archive pinned and served by a local download server),
// for the work that must never install it. Header only: it is for the tests
// that link the model-server runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ollama/runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {

struct NoServerHost {
    NoServerHost() {
        ollama::Environment env;
        env.base_url = "http://127.0.0.1:1";
        env.data_dir = [d = data.path()] { return d; };
        env.candidates = [] { return std::vector<std::filesystem::path>{}; };
        env.path_program = "tlx-absent-program";
        env.archive_url = downloads.url() + "/ollama-linux-amd64.tgz";
        env.archive_sha256 = std::string(64, 'a');
        env.is_paired = [] { return true; };
        env.emit_host_status = [] {};
        runtime = std::make_unique<ollama::OllamaRuntime>(env);
    }

    // Whether anything set out to install the server.
    bool install_attempted() const {
        return !downloads.requests().empty() || std::filesystem::exists(data.path() / "cache" / "ollama-linux-amd64.tgz");
    }

    FakeHttpServer downloads;
    TempDir data;
    std::unique_ptr<ollama::OllamaRuntime> runtime;
};

}  // namespace tolvaranix::testing
