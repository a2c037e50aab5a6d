// A model-server runtime for tests that only talk to a fake server: its
// address, no program anywhere, the installed models seeded in the status
// cache, and the client's whole-exchange limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ollama/runtime.hpp"

namespace tolvaranix::testing {

inline std::unique_ptr<ollama::OllamaRuntime> local_model_runtime(
    std::string url, std::vector<std::string> models,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(600000)) {
    ollama::Environment env;
    env.base_url = std::move(url);
    env.data_dir = [] { return std::filesystem::temp_directory_path(); };
    env.candidates = [] { return std::vector<std::filesystem::path>{}; };
    env.path_program = "tlx-absent-program";
    env.is_paired = [] { return false; };
    env.emit_host_status = [] {};
    env.timings.client_timeout = timeout;
    env.timings.status_fresh = std::chrono::hours(24);  // the seeded list stays
    auto rt = std::make_unique<ollama::OllamaRuntime>(env);
    rt->cache_ollama_status({.installed = true, .running = true, .models = std::move(models)});
    return rt;
}

}  // namespace tolvaranix::testing
