// Fixture of the agent tests: a sealed context store and the host settings
// in a temp folder, knowledge bases with folder links, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "lib/settings_parts.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::agent::testing {

namespace fs = std::filesystem;
using tolvaranix::testing::read_text;
using tolvaranix::testing::write_text;

class AgentTest : public ::testing::Test {
  protected:
    AgentTest() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
        fs::create_directories(files);
    }
    ~AgentTest() override {
        if (saved_xdg_)
            ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    void write_settings(const std::string& json) {
        write_text(root / "xdg" / "Tolvaranix" / "settings.json", json);
    }

    std::string make_base(const std::string& name = "Base") {
        auto kb = store::insert_knowledge_base(store, name, "", lib::ContextLimitsSettings{});
        EXPECT_TRUE(kb) << kb.error();
        return kb ? kb->id : std::string();
    }

    // Links `path` to a base (a new one unless given) and answers the link id.
    std::string link(const fs::path& path, std::string base = "",
                     const std::string& type = "folder") {
        if (base.empty()) base = make_base();
        auto l = store::insert_context_link(store, base, type, path.string(), true, std::nullopt);
        EXPECT_TRUE(l) << l.error();
        return l ? l->id : std::string();
    }

    static std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }

    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    tolvaranix::testing::TempDir tmp;
    // Absolute, so links and the settings folder resolve from anywhere.
    fs::path root = fs::absolute(tmp.path());
    fs::path files = root / "files";
    store::ContextStore store{root / "data",
                              std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)};

  private:
    std::optional<std::string> saved_xdg_;
};

}  // namespace tolvaranix::agent::testing
