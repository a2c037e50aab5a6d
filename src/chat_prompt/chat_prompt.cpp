/*
 * Builds the system messages a model reads before a conversation. assemble_relay_prompt first
 * settles two values its later steps share, the knowledge bases in play and the question without
 * its mentions, then gathers blocks in a local list and puts them in front in one go.
 * insert_agent_system_blocks is the smaller variant and adds to the list in place. The helpers
 * fold a failed lookup and an empty one into the same "nothing", so callers simply skip that
 * block. Both entry points dereference services.store, which must be set beforehand.
 */
#include "chat_prompt/chat_prompt.hpp"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/sandbox.hpp"
#include "base/unicode.hpp"
#include "context/mentions/mentions.hpp"
#include "context/rag/output_formats.hpp"
#include "context/rag/project_rules.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/host_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/store/retrieval.hpp"
#include "lib/settings_store.hpp"
#include "ollama/model_rules.hpp"
#include "projects/projects.hpp"
#include "user_memory/user_memory.hpp"

namespace tolvaranix::chat_prompt {
namespace {

using Json = nlohmann::json;

Json system_message(std::string content) { return Json{{"role", "system"}, {"content", std::move(content)}}; }

// The project's trimmed instruction, when it has one.
std::optional<std::string> project_instruction(store::ContextStore& store, const std::optional<std::string>& id) {
    // No id, a failed lookup and an instruction of white space alone all end the same way, so no
    // blank system message is sent. The result is a copy because the trimmed view points into the
    // local project.
    if (!id) return std::nullopt;
    auto project = projects::get_project(store, *id, *id);
    if (!project) return std::nullopt;
    const std::string_view text = base::trim_ws(project->system_instruction);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// A failed read becomes an empty list, which the callers' loops pass over.
std::vector<std::string> base_instructions(store::ContextStore& store, std::span<const std::string> bases) {
    auto texts = store::get_kb_system_instruction(store, std::vector<std::string>(bases.begin(), bases.end()));
    return texts ? std::move(*texts) : std::vector<std::string>{};
}

std::optional<std::string> project_rules(store::ContextStore& store, std::span<const std::string> bases) {
    auto rules = rag::gather_project_rules(store, bases);
    // Two layers are flattened here: the lookup may fail, or succeed and find no rules. Callers
    // see nullopt for both.
    return rules ? std::move(*rules) : std::nullopt;
}

bool is_user(const Json& m) {
    if (!m.is_object()) return false;
    const auto role = m.find("role");
    // The string test must come before get_ref, which throws on another type. Messages of an
    // unexpected shape count as not from the user.
    return role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
}

// Searches from the back, so earlier questions keep their text. The whole message is replaced,
// leaving just role and content; without a user message the list stays as it is.
void replace_last_user_message(std::vector<Json>& messages, const std::string& question) {
    const auto it = std::find_if(messages.rbegin(), messages.rend(), is_user);
    if (it != messages.rend()) *it = Json{{"role", "user"}, {"content", question}};
}

// `rag` and `codebase` say whether those blocks really entered the prompt, not whether they were
// looked for.
Json audit_details(const std::vector<std::string>& bases, const mentions::MentionScope& scope,
                   std::string_view model, const std::optional<std::string>& project_id, bool rag, bool codebase) {
    Json d = Json::object();
    d["codebaseInjected"] = codebase;
    d["contextIds"] = bases;
    d["mentionScope"] = {{"baseNames", scope.base_names},
                         {"fileHints", scope.file_hints},
                         {"folderHints", scope.folder_hints}};
    d["model"] = std::string(model);
    // Written as null when there is no project, so the key is present in each entry.
    d["projectId"] = project_id ? Json(*project_id) : Json(nullptr);
    d["ragInjected"] = rag;
    return d;
}

void attach_images(std::vector<Json>& messages, store::ContextStore& store, const std::vector<std::string>& bases,
                   const std::string& question, const PromptServices& services) {
    // Runs its own search over the same bases; a failure or an empty result leaves the messages
    // untouched. The paths found serve twice, as the list to attach and as the set the opener
    // accepts.
    auto paths = rag::retrieve_images(store, bases, question, services.retrieval);
    if (!paths || paths->empty()) return;
    // Only the pictures just retrieved may be read.
    auto policy = services.image_policy(picture_opener(std::set<std::string>(paths->begin(), paths->end())));
    (void)ollama::attach_images_to_messages(messages, *paths, policy);
}

}  // namespace

namespace {
// One text for a path not on the list and for one outside the permitted folders, so a caller
// cannot tell these apart.
constexpr std::string_view refused = "accès refusé";
}  // namespace

// The returned opener owns its path set, exclusions and upload folder, so it can outlive this
// call. They are taken once, when it is built; later changes to the exclusions need a new opener.
ollama::ImageOpener picture_opener(std::set<std::string> allowed) {
    return [allowed = std::move(allowed), excluded = agent::sandbox_exclusions(),
            uploads = std::vector<std::filesystem::path>{lib::context_dir()}](
               const std::string& path) -> Result<base::UniqueFd> {
        // Compares the exact string: another spelling of the same file is refused.
        if (!allowed.contains(path)) return fail(std::string(refused));
        // The host's uploaded copies lie in its data folder, which the
        // exclusions name: below that folder they are its own files.
        const sync::ScanExclusions none;
        // Remembers which exclusions the path was held under, because the open below must apply
        // the same ones. With the full set, an uploaded copy accepted here could be refused there.
        const sync::ScanExclusions* applied = &none;
        auto held = agent::hold_in_roots(path, uploads, none);
        // Only "outside" leads to the second try, where the root is "/" and the exclusions do the
        // limiting. Any other error, met inside the upload folder, is final and keeps its own
        // message.
        if (!held && held.error().kind == agent::HoldError::outside) {
            static const std::vector<std::filesystem::path> everywhere{"/"};
            applied = &excluded;
            held = agent::hold_in_roots(path, everywhere, excluded);
        }
        if (!held) {
            if (held.error().kind == agent::HoldError::outside) return fail(std::string(refused));
            return fail(std::move(held.error().message));
        }
        auto fd = agent::open_held_file(*held, O_RDONLY, *applied);
        if (!fd) {
            if (fd.error().kind == agent::HoldError::outside) return fail(std::string(refused));
            return fail(std::move(fd.error().message));
        }
        // UniqueFd cannot be copied, so the descriptor is moved out and the caller becomes the one
        // who closes it.
        return std::move(*fd);
    };
}

PromptServices PromptServices::for_host() {
    PromptServices s;
    // Only the address is kept: the store is not owned and must outlive these services.
    s.store = &store::host_context_store();
    s.retrieval = rag::RetrievalServices::for_host();
    // The settings are consulted each time a policy is requested, not once when the services are
    // made.
    s.image_policy = [](ollama::ImageOpener open) { return ollama::image_policy_from_settings(std::move(open)); };
    return s;
}

std::optional<std::string> build_codebase_context(store::ContextStore& store, std::span<const std::string> bases,
                                                  std::string_view question) {
    const std::string_view q = base::trim_ws(question);
    // A blank question has nothing to match, so the store is not asked.
    if (q.empty()) return std::nullopt;
    auto found = store::list_enabled_repo_links(store, bases);
    if (!found || found->empty()) return std::nullopt;
    const std::vector<std::string> links = std::move(*found);
    // Both lookups have to succeed: if the path search fails, symbols already found are dropped
    // too. An empty result is different, since one empty list merely leaves out its section.
    auto symbols = store::search_code_symbols(store, links, q, codebase_symbols_asked);
    if (!symbols) return std::nullopt;
    auto paths = store::search_document_paths(store, links, q, codebase_paths_asked);
    if (!paths) return std::nullopt;
    if (symbols->empty() && paths->empty()) return std::nullopt;

    std::string block(codebase_header);
    if (!symbols->empty()) {
        block += "\n\n## Symboles pertinents";
        for (const auto& s : *symbols) {
            // A line reads like "- parse (function) — src/a.cpp:12 — int parse()".
            block += fmt::format("\n- {} ({}) — {}:{} — {}", s.name, s.kind, s.relative_path, s.line_number, s.signature);
        }
    }
    if (!paths->empty()) {
        block += "\n\n## Fichiers pertinents";
        for (const auto& p : *paths) block += fmt::format("\n- {}", p);
    }
    return block;
}

void assemble_relay_prompt(std::vector<Json>& messages, const RelayPromptRequest& request,
                           const PromptServices& services) {
    store::ContextStore& store = *services.store;
    // The list starts with the output formats, which therefore go in even when every other block
    // is missing.
    std::vector<Json> system{rag::output_formats_system_message()};
    // Uses the text as typed, mentions included, as they are stripped only further down.
    if (auto memory = user_memory::build_user_memory_block(store, request.text)) system.push_back(system_message(*memory));
    if (auto instruction = project_instruction(store, request.project_id)) system.push_back(system_message(*instruction));

    const mentions::MentionScope scope = mentions::parse_mention_scope(request.payload, request.text);
    auto resolved = mentions::resolve_mentioned_bases(store, scope, request.context_ids);
    // If the mentions cannot be resolved the turn goes on with no bases, which skips the base
    // blocks, the audit entry and the pictures.
    const std::vector<std::string> bases = resolved ? std::move(*resolved) : std::vector<std::string>{};
    std::string question(request.text);
    // Without a mention the conversation keeps its message as it was. With one, the stripped text
    // replaces it and also feeds the searches below, so the model and the retrieval see the same
    // question.
    if (!scope.empty()) {
        question = mentions::strip_mentions(request.text);
        replace_last_user_message(messages, question);
    }

    if (!bases.empty()) {
        for (auto& text : base_instructions(store, bases)) system.push_back(system_message(std::move(text)));
        if (auto rules = project_rules(store, bases)) system.push_back(system_message(std::move(*rules)));
        bool rag_injected = false;
        auto excerpts = rag::retrieve_excerpts(store, bases, question, scope.file_hints, scope.folder_hints,
                                               services.retrieval);
        // The first test is for a failed retrieval, the second for one that found no excerpts.
        if (excerpts && *excerpts) {
            system.push_back(system_message(std::move((*excerpts)->system_text)));
            rag_injected = true;
            // The excerpts stay in the prompt whether or not the client hears of them.
            (void)relay::send_relay_envelope(request.sink, "chat.citations",
                                             rag::citations_payload((*excerpts)->citations), request.request_id);
        }
        bool codebase_injected = false;
        if (auto code = build_codebase_context(store, bases, question)) {
            system.push_back(system_message(std::move(*code)));
            codebase_injected = true;
        }
        // Comes after both injections so that the flags are final. It is written even when neither
        // block was found, but not for a turn without bases.
        store::append_audit_log(store, store::AuditAction::AgentAccess, "chat", request.request_id,
                                audit_details(bases, scope, request.model, request.project_id, rag_injected,
                                              codebase_injected));
    }

    // One insertion at the front keeps the order in which the blocks were gathered and shifts the
    // conversation once.
    messages.insert(messages.begin(), std::make_move_iterator(system.begin()), std::make_move_iterator(system.end()));

    // The picture search uses the stripped question and is skipped for models that cannot see.
    if (!bases.empty() && ollama::is_vision_model(request.model)) attach_images(messages, store, bases, question, services);
}

void insert_agent_system_blocks(std::vector<Json>& messages, std::span<const std::string> context_ids,
                                const std::optional<std::string>& project_id, const PromptServices& services) {
    store::ContextStore& store = *services.store;
    // Counts the system messages already leading the list; new blocks go behind them and before
    // the first other message.
    std::size_t at = 0;
    while (at < messages.size() && rag::is_system_message(messages[at])) ++at;
    const auto insert = [&](std::string text) {
        messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), system_message(std::move(text)));
        // Without this step each block would land before the previous one. From [system, user],
        // `at` starts at 1, the instruction goes to 1 and the next text to 2, giving [system,
        // instruction, text, user].
        ++at;
    };
    if (auto instruction = project_instruction(store, project_id)) insert(std::move(*instruction));
    for (auto& text : base_instructions(store, context_ids)) insert(std::move(text));
    if (!context_ids.empty()) {
        if (auto rules = project_rules(store, context_ids)) insert(std::move(*rules));
    }
}

}  // namespace tolvaranix::chat_prompt
