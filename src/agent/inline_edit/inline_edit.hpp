// Inline editing of linked Markdown: a web client asks the local model for a
// rewrite of a passage of a document ("inline_edit.preview"), then has the
// accepted rewrite written into the document's source file and the document
// indexed again ("inline_edit.apply"). Nothing is kept between the two: the
// apply finds the passage again in the file as it is then.
//
// Only a document of a linked source whose name ends in ".md" (any case) is
// editable, and its file must lie, symbolic links resolved and by whole path
// components, inside an enabled linked source: a stored path never lets a
// client read or write outside what the user linked, and a link named ".md"
// that leads to another kind of file is refused. The passage must occur once
// in the file; the rewrite replaces it through agent::replace_text_file_at
// (owner, attributes, links and mode kept); a rewrite that changes nothing
// leaves the file (and its modification time) alone, and an apply whose
// proposal the file already reads in place of the passage writes nothing.
//
// Each handler answers exactly one reply under the request's requestId:
// "inline_edit.previewed", "inline_edit.applied" or "inline_edit.error". An
// edit once written is "applied", with {"warning": text} when the re-indexing
// failed or the file lost something besides its text.
//
// Thread-safety: handlers run on any thread, each request on its own; applies
// of the whole process (and patches) take one rewrite lock around their read,
// check and write.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "agent/sandbox.hpp"
#include "base/result.hpp"
#include "context/store/documents.hpp"
#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::ollama {
class OllamaRuntime;
}

namespace tolvaranix::inline_edit {

// What the handlers use beyond their own checks. for_host() gives the
// product's: the host store, the local model server, the settings, the
// ingestion's re-indexing of one document.
struct InlineEditServices {
    std::function<Result<store::StoredDocument>(std::string_view document_id)> get_document;
    // The paths of the enabled links, in the store's order.
    std::function<std::vector<std::filesystem::path>()> linked_roots;
    std::function<Status()> start_ollama;
    std::function<bool(std::string_view model)> is_model_installed;
    std::function<Result<std::string>(std::string_view model, const std::vector<nlohmann::json>& messages)>
        ollama_chat;
    std::function<std::string()> get_default_model;
    // Reads the document's source again and indexes it again.
    std::function<Status(std::string_view document_id)> reingest_document;

    static InlineEditServices for_host();
    // The same on `model_server` instead of the program's.
    static InlineEditServices for_host(ollama::OllamaRuntime& model_server);
};

// The checks shared by both handlers, in the order they run.
Status check_inline_editable(const store::StoredDocument& document);
struct InlineEditSource {
    agent::HeldEntry file;  // canonical, inside a linked source, held open
    std::string text;       // the whole file exactly as read
};
// The stored path must name an existing file ("Fichier source introuvable sur
// ce PC.") that lies inside one of `linked_roots` (the sandbox's texts), is
// itself named ".md" once links are followed, and holds valid UTF-8
// ("Impossible de lire le fichier : {}"). The folders the indexing never
// enters are outside too.
Result<InlineEditSource> read_inline_edit_source(const store::StoredDocument& document,
                                                std::span<const std::filesystem::path> linked_roots);
// Where the untrimmed selection occurs in the text. It must occur exactly
// once: a passage found several times is refused, as the request does not
// tell which one was selected.
Result<std::size_t> locate_inline_selection(std::string_view file_text, std::string_view selected_text);

// The one user message sent to the model.
std::string build_inline_edit_prompt(std::string_view instruction, std::string_view selected_text);

// The handlers of "inline_edit.preview" and "inline_edit.apply".
void preview_inline_edit(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const InlineEditServices& services);
void apply_inline_edit(const records::WsEnvelope& request, const relay::RelaySink& sink,
                       const InlineEditServices& services);

}  // namespace tolvaranix::inline_edit
