// Fixture of the indexing and link-sync tests: a sealed store in a temp
// folder with one base and one folder link on a folder of files, the host
// settings pointed there, and scripted stand-ins for the model server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/store/sqlite.hpp"
#include "lib/settings.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::indexing::testing {

namespace fs = std::filesystem;

// GoogleTest builds a new instance for each test, so folders, store and scripted answers start
// fresh. Tests change the public-to-them fields below to script the model server, then read the
// outcome with count(), text() and column().
class IndexingTest : public ::testing::Test {
protected:
    IndexingTest() {
        // Copied before setenv, which may invalidate the pointer getenv returned. The members,
        // store and settings included, are already built when the variable changes.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
        fs::create_directories(files);
        kb = store::insert_knowledge_base(store, "Base", "", limits).value().id;
        link = store::insert_context_link(store, kb, "folder", files.string(), true, std::nullopt).value().id;
    }
    // The variable belongs to the whole process; one that was unset is unset again, not left
    // empty.
    ~IndexingTest() override {
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    fs::path write(const std::string& relative, const std::string& content) {
        tolvaranix::testing::write_text(files / relative, content);
        return files / relative;
    }

    // Embeds every text as [its length, 1]; the call numbered `fail_embed_at`
    // (from 0) fails with `embed_error`, its kind kept. `on_embed` runs before each answer.
    IndexServices services() {
        // The closures hold `this` and read the fields when called, so a script changed later also
        // applies to services already handed out; they must not outlive the fixture.
        IndexServices s;
        s.embed = [this](std::string_view text) -> Result<std::vector<float>> {
            std::size_t call;
            {
                // Numbering and recording happen under one lock, so a call's number is its index
                // in `embedded`. The lock is released before on_embed, which may take its time or
                // read the store.
                std::lock_guard lock(mutex);
                call = embedded.size();
                embedded.emplace_back(text);
            }
            if (on_embed) on_embed(call);
            // The failing call is already recorded: with fail_embed_at = 3, `embedded` ends at 4
            // entries.
            if (fail_embed_at && static_cast<std::size_t>(*fail_embed_at) == call) return fail(embed_error);
            // The length is in bytes, so "é" counts for 2.
            return std::vector<float>{static_cast<float>(text.size()), 1.0f};
        };
        s.describe_image = [this](std::string_view) -> Result<ImageText> { return image_answer; };
        s.load_settings = [this]() -> Result<lib::HostSettings> { return settings; };
        return s;
    }

    // Takes the query's tail from FROM on, pasted in as it is; a failed query marks the test
    // failed and gives -1.
    std::int64_t count(const std::string& from_where) {
        auto n = store.with_context_db_read([&](store::Db& db) {
            return db.query_row("SELECT COUNT(*) " + from_where,
                                [](const store::Statement& r) { return r.get_int64(0); });
        });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }

    // SQL NULL gives nullopt. A failed query does too, but also marks the test failed.
    std::optional<std::string> text(const std::string& sql) {
        auto v = store.with_context_db_read([&](store::Db& db) {
            return db.query_row(sql, [](const store::Statement& r) { return r.get_optional_text(0); });
        });
        EXPECT_TRUE(v) << v.error();
        return v ? *v : std::nullopt;
    }

    // `column` may be any SQL expression over the row, such as a CAST.
    std::optional<std::string> column(const std::string& column, const std::string& document_id) {
        return text("SELECT " + column + " FROM documents WHERE id = '" + document_id + "'");
    }

    // Declaration order matters: the paths are built from `tmp` and the store opens on `data_dir`,
    // so each must come after what it uses.
    tolvaranix::testing::TempDir tmp;
    fs::path data_dir = tmp.path() / "data";
    fs::path files = tmp.path() / "fichiers";
    store::ContextStore store{data_dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x42})};
    lib::ContextLimitsSettings limits{};
    lib::HostSettings settings = lib::default_host_settings();
    std::string kb;
    std::string link;

    std::mutex mutex;  // guards: embedded
    std::vector<std::string> embedded;
    // Counts from the start of `embedded`, so clearing that vector restarts the numbering; nullopt
    // lets every call succeed.
    std::optional<std::size_t> fail_embed_at;
    Error embed_error = "Échec embedding : panne";
    std::function<void(std::size_t call)> on_embed;
    Result<ImageText> image_answer = ImageText{"llava:7b", "Un chat roux sur un canapé."};

private:
    std::optional<std::string> saved_xdg_;
};

}  // namespace tolvaranix::indexing::testing
