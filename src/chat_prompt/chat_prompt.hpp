// Prompt assembly of a relay chat turn: the system messages put in front of
// the conversation (output formats, remembered facts, the project's and the
// knowledge bases' instructions, the rules files of linked folders,
// retrieved excerpts, code symbols of linked repositories), the mentions of
// the question honoured, the retrieved sources sent to the client as
// "chat.citations", the access written to the audit log, and the closest
// stored pictures attached for a vision model.
//
// Nothing here fails the turn: a block whose inputs cannot be read is left
// out. Every call blocks (store cycles, the embedding request, the relay
// send): run it on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "context/rag/excerpts.hpp"
#include "context/store/context_store.hpp"
#include "ollama/tool_calls.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::chat_prompt {

inline constexpr std::uint32_t codebase_symbols_asked = 12;
inline constexpr std::uint32_t codebase_paths_asked = 8;
inline constexpr std::string_view codebase_header =
    "Utilise les symboles et fichiers du dépôt lié ci-dessous pour répondre. Cite le chemin relatif quand c'est "
    "pertinent.";

struct PromptServices {
    store::ContextStore* store = nullptr;
    rag::RetrievalServices retrieval;
    // How attached pictures are read, around the opener of the retrieved ones.
    std::function<ollama::ImageReadPolicy(ollama::ImageOpener open)> image_policy;

    // The host's context store, model server and settings.
    static PromptServices for_host();
};

// What the turn hands over besides its messages.
struct RelayPromptRequest {
    std::string_view text;   // content of the last user message
    std::string_view model;  // the effective model id
    std::span<const std::string> context_ids;
    std::optional<std::string> project_id;
    const nlohmann::json& payload;  // read for "mentionScope"
    relay::RequestId request_id;
    const relay::RelaySink& sink;
};

// Opens a retrieved picture for attachment: only a path of `allowed`, walked
// from "/" one folder at a time without following a link and passing none of
// the folders no tool enters (the host's own uploaded copies, in its data
// folder, excepted), then opened as a regular file through the last folder
// held. Refusals answer "accès refusé".
ollama::ImageOpener picture_opener(std::set<std::string> allowed);

// Puts the system messages in front of `messages` (and may rewrite its last
// user message), in this order: output formats, remembered facts, project
// instruction, then with at least one base: base instructions, project
// rules, excerpts, code symbols.
void assemble_relay_prompt(std::vector<nlohmann::json>& messages, const RelayPromptRequest& request,
                           const PromptServices& services);

// A tool-using turn: the project's and the bases' instructions and the
// project rules, inserted after the leading system messages.
void insert_agent_system_blocks(std::vector<nlohmann::json>& messages, std::span<const std::string> context_ids,
                                const std::optional<std::string>& project_id, const PromptServices& services);

// The code symbols and file paths of the bases' enabled repository links
// that match the question; none when nothing matches or a lookup fails.
std::optional<std::string> build_codebase_context(store::ContextStore& store, std::span<const std::string> bases,
                                                  std::string_view question);

}  // namespace tolvaranix::chat_prompt
