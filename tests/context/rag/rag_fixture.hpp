// What the retrieval and prompt tests share: a sealed store in a temp folder
// with the host's settings pointed there, rows written straight into its
// tables, and the fake model server as the embedder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/rag/excerpts.hpp"
#include "context/store/context_store.hpp"
#include "context/store/sqlite.hpp"
#include "context/store/vector_matrix.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::rag::testing {

inline std::vector<std::uint8_t> blob_of(const std::vector<float>& v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());  // the test machine is little-endian
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    StoreTest() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
        env_.base_url = server.url();
        rt = std::make_unique<ollama::OllamaRuntime>(env_);
        rt->cache_ollama_status({.installed = true, .running = true, .models = {"llama3.2:3b", "nomic-embed-text"}});
        services.embed = [this](std::string_view text) { return ollama::ollama_embed(*rt, embedding_model, text); };
        services.top_k = [this] { return top_k; };
        services.cache = &cache;
    }
    ~StoreTest() override {
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    void write_settings(const std::string& json) {
        tolvaranix::testing::write_text(tmp.path() / "xdg" / "Tolvaranix" / "settings.json", json);
    }

    void sql(const std::string& text) {
        auto s = store.with_context_db([&](store::Db& db) { return db.exec(text); });
        ASSERT_TRUE(s) << s.error() << "\n" << text;
    }
    void base(const std::string& id, const std::string& name = "n", const std::string& instruction = "") {
        auto s = store.with_context_db([&](store::Db& db) -> Status {
            auto n = db.execute(
                "INSERT INTO knowledge_bases (id, name, created_at, system_instruction) VALUES (?1, ?2, 'x', ?3)", id,
                name, instruction);
            if (!n) return fail(n.error());
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    void doc(const std::string& id, const std::string& kb, const std::string& filename,
             std::optional<std::string> rel = std::nullopt, std::optional<std::string> link = std::nullopt) {
        auto s = store.with_context_db([&](store::Db& db) -> Status {
            auto n = db.execute(
                "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status, relative_path, link_id) "
                "VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?6)",
                id, kb, filename, "/kb/" + filename, rel, link);
            if (!n) return fail(n.error());
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    void chunk(const std::string& id, const std::string& doc_id, const std::string& content,
               std::optional<std::vector<float>> vec = std::nullopt) {
        auto s = store.with_context_db([&](store::Db& db) -> Status {
            auto n = db.execute("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, 0, ?3)",
                                id, doc_id, content);
            if (!n) return fail(n.error());
            if (vec) {
                auto e = db.execute("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", id, blob_of(*vec));
                if (!e) return fail(e.error());
            }
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    std::size_t embed_calls() const { return server.count("/api/embeddings"); }

    tolvaranix::testing::TempDir tmp;
    store::ContextStore store{tmp.path() / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)};
    store::VectorMatrixCache cache;
    tolvaranix::testing::FakeModelServer server;
    std::unique_ptr<ollama::OllamaRuntime> rt;
    RetrievalServices services;
    std::uint32_t top_k = 5;

private:
    ollama::Environment env_;
    std::optional<std::string> saved_xdg_;
};

}  // namespace tolvaranix::rag::testing
