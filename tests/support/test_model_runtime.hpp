// A model-server runtime on a fake server's address for tests: no program
// anywhere, nothing paired, and the given models in its status cache as if
// the server had just listed them. Header-only: for tests that link the
// model-server module.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ollama/runtime.hpp"

namespace tolvaranix::testing {

inline std::unique_ptr<ollama::OllamaRuntime> make_test_model_runtime(std::string base_url,
                                                                      std::filesystem::path data_dir,
                                                                      std::vector<std::string> installed) {
    ollama::Environment env;
    env.base_url = std::move(base_url);
    env.data_dir = [d = std::move(data_dir)] { return d; };
    env.candidates = [] { return std::vector<std::filesystem::path>{}; };
    env.path_program = "tlx-absent-program";
    env.is_paired = [] { return false; };
    env.emit_host_status = [] {};
    auto rt = std::make_unique<ollama::OllamaRuntime>(env);
    rt->cache_ollama_status({.installed = true, .running = true, .models = std::move(installed)});
    return rt;
}

}  // namespace tolvaranix::testing
