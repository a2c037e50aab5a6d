// Records of the knowledge store as the shared routines see them.
//
// Only the fields that scoring, the query builders, the heartbeat summary and
// the playbook folder read are declared here; the store adds the rest of each
// record (and its JSON forms) next to its own operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvaranix::records {

// One retrieval hit. Internal: it has no JSON form of its own.
struct SearchHit {
    std::string chunk_id;
    std::string document_id;
    std::string content;
    std::string source;       // short label
    std::string source_full;  // uncut source path
    float score = 0.0f;
};

// A chunk hit with its embedding, before scoring (score 0.0 when loaded).
struct VectorCandidate {
    SearchHit hit;
    std::vector<float> vector;
};

struct UserMemoryFact {
    std::string id;
    std::string content;
    std::string created_at;
    std::string updated_at;
};

struct KnowledgeBase {
    std::string id;
    std::string name;
    std::string description;
    std::string system_instruction;
    std::uint32_t doc_count = 0;
    std::string status;
    std::string created_at;
};

// One base in the heartbeat; sync_status is "syncing", "error" or "ready".
struct KnowledgeBaseSummary {
    std::string id;
    std::string name;
    std::uint32_t doc_count = 0;
    std::uint32_t linked_doc_count = 0;
    std::string status;
    std::string sync_status;
};

struct ContextDocument {
    std::string id;
    std::string source_type;  // "linked" for a document of a linked source
};

struct ContextLink {
    std::string id;
    std::string knowledge_base_id;
    std::string link_type;  // "file", "folder", "drive" or "repo"
    std::string path;
    bool enabled = false;
    std::string last_sync_status;
};

}  // namespace tolvaranix::records
