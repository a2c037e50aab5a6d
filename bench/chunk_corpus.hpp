// The chunk corpus the store benchmarks query: one base "kb", 100 ready
// documents, `chunks` chunks of 40 words from a 5 000-word vocabulary and,
// with `dims` > 0, an embedding of normal values per chunk. The same seed
// gives the same corpus in every benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "context/store/sqlite.hpp"

namespace tolvaranix::bench {

// Runs inside one write cycle (one transaction). Another base gets its own
// id prefix for its documents and chunks, and its own seed.
inline Status fill_chunk_corpus(store::Db& db, int chunks, int dims, const std::string& base_id = "kb",
                                const std::string& prefix = "", unsigned seed = 7) {
    if (auto e = db.execute("INSERT INTO knowledge_bases (id, name, created_at) VALUES (?1, 'b', 'x')", base_id); !e)
        return fail(e.error());
    for (int d = 0; d < 100; ++d) {
        auto r = db.execute("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                            "VALUES (?1, ?2, ?3, ?3, 'ready')",
                            prefix + "d" + std::to_string(d), base_id, prefix + "f" + std::to_string(d) + ".md");
        if (!r) return fail(r.error());
    }
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> word(0, 4999);
    std::normal_distribution<float> val;
    auto ins = db.prepare("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)");
    auto emb = db.prepare("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)");
    if (!ins) return fail(ins.error());
    if (!emb) return fail(emb.error());
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(dims) * 4);
    std::vector<float> v(static_cast<std::size_t>(dims));
    for (int c = 0; c < chunks; ++c) {
        std::string text;
        for (int w = 0; w < 40; ++w) text += "mot" + std::to_string(word(rng)) + " ";
        const std::string id = prefix + "c" + std::to_string(c);
        ins->reset();
        if (auto b = ins->bind_all(id, prefix + "d" + std::to_string(c % 100), c, text); !b) return b;
        if (auto r = ins->execute(); !r) return fail(r.error());
        if (dims > 0) {
            for (auto& x : v) x = val(rng);
            std::memcpy(blob.data(), v.data(), blob.size());
            emb->reset();
            if (auto b = emb->bind_all(id, blob); !b) return b;
            if (auto r = emb->execute(); !r) return fail(r.error());
        }
    }
    return {};
}

}  // namespace tolvaranix::bench
