/*
 * Previews and applies the rewording of one passage in a linked Markdown file, each request
 * answered through the relay by one result or one error under the same request id. Both paths load
 * the stored document, check that it may be edited, read its file inside the linked roots and
 * require the selection to occur exactly once. A preview then asks the local model and writes
 * nothing. An apply takes the proposal from the request, finds the passage again in the file as it
 * now stands, rewrites it under a shared lock and reindexes after the lock is released. Document,
 * model and index work goes through InlineEditServices, which for_host binds to the running
 * application.
 */
#include "agent/inline_edit/inline_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "agent/sandbox.hpp"
#include "agent/text_file.hpp"
#include "base/unicode.hpp"
#include "context/indexing/ingestor.hpp"
#include "context/store/host_store.hpp"
#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::inline_edit {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPreviewed = "inline_edit.previewed";
constexpr std::string_view kApplied = "inline_edit.applied";
constexpr std::string_view kError = "inline_edit.error";
constexpr std::string_view kMarkdownOnly = "L'édition inline est disponible uniquement pour les fichiers .md.";

// A JSON text of at least one character; nothing for anything else.
std::optional<std::string> required_text(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    std::string value = it->get<std::string>();
    // An empty string counts as missing. One made only of spaces passes here; for a selection,
    // locate_inline_selection refuses it later.
    if (value.empty()) return std::nullopt;
    return value;
}

// Absent, non-text and empty values all read as "". For "model" that selects the default model;
// for "proposedText" it means the passage is deleted.
std::string optional_text(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return {};
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Case is folded first, so "NOTES.MD" passes; a name of exactly ".md" does too.
bool ends_with_md(std::string_view name) {
    const std::string lower = base::to_lower_full(name);
    return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".md") == 0;
}

// An apply sent again after it was written: the file already reads the
// proposal where the passage was (the passage gone, or found only inside the
// proposal itself). Writing again would put the proposal in twice.
bool already_applied(std::string_view file_text, std::string_view selected, std::string_view proposed) {
    // An empty proposal would be found in any text, so a deletion must not reach the search below.
    // An unchanged proposal and a blank selection are left to the later checks, which have their
    // own messages.
    if (proposed.empty() || proposed == selected || base::trim_ws(selected).empty()) return false;
    if (file_text.find(proposed) == std::string_view::npos) return false;
    // With "chat" reworded as "chat noir", a file reading "un chat noir" still contains the
    // selection, but the proposal contains it too, so the edit counts as applied. With "chien" as
    // the proposal, "chat" must be gone from the file.
    return file_text.find(selected) == std::string_view::npos || proposed.find(selected) != std::string_view::npos;
}

// The position is a byte offset that holds only for the text stored beside it. The source also
// keeps the folder handle and name through which an apply writes.
struct CheckedSource {
    store::StoredDocument document;
    InlineEditSource source;
    std::size_t position = 0;  // of the selection in source.text
};

// get_document and the three checks, as both handlers run them; an apply
// gives its proposal, so that one already written is not written again.
Result<CheckedSource> load_checked_source(std::string_view document_id, std::string_view selected_text,
                                          const InlineEditServices& services,
                                          std::optional<std::string_view> proposed = std::nullopt) {
    auto document = services.get_document(document_id);
    if (!document) return fail(document.error());
    if (auto editable = check_inline_editable(*document); !editable) return fail(editable.error());
    auto source = read_inline_edit_source(*document, services.linked_roots());
    if (!source) return fail(source.error());
    // Must come before the search for the selection. After "chat" became "chat noir", that search
    // would find "chat" once and a repeated apply would give "chat noir noir"; after "chat" became
    // "chien", it would report the passage as not found.
    if (proposed && already_applied(source->text, selected_text, *proposed)) {
        return fail(
            "Le fichier source contient déjà le texte proposé à la place de la sélection : la modification "
            "semble déjà appliquée, rien n'a été écrit.");
    }
    auto found = locate_inline_selection(source->text, selected_text);
    if (!found) return fail(found.error());
    return CheckedSource{std::move(*document), std::move(*source), *found};
}

// The result of sending is dropped: a reply that cannot be delivered is not retried.
void reply_error(const records::WsEnvelope& request, const relay::RelaySink& sink, std::string message) {
    (void)relay::send_relay_envelope(sink, kError, nlohmann::json{{"message", std::move(message)}},
                                     request.request_id);
}

Result<nlohmann::json> run_preview(const records::WsEnvelope& request, const InlineEditServices& services) {
    const auto document_id = required_text(request.payload, "documentId");
    const auto selected = required_text(request.payload, "selectedText");
    const auto instruction = required_text(request.payload, "instruction");
    if (!document_id || !selected || !instruction) return fail("documentId, selectedText et instruction requis");

    // The file and the selection are checked before the model server is started, so a request that
    // cannot succeed costs no model run.
    auto checked = load_checked_source(*document_id, *selected, services);
    if (!checked) return fail(checked.error());
    auto& [document, source, position] = *checked;

    if (auto started = services.start_ollama(); !started) return fail(started.error());
    std::string model = optional_text(request.payload, "model");
    if (model.empty()) model = services.get_default_model();
    // Asked only once the server has started, and for the default model as well as for a named
    // one.
    if (!services.is_model_installed(model)) {
        return fail(fmt::format("Le modèle « {} » n'est pas installé sur ce PC.", model));
    }
    const std::vector<nlohmann::json> messages{
        nlohmann::json{{"role", "user"}, {"content", build_inline_edit_prompt(*instruction, *selected)}}};
    auto answer = services.ollama_chat(model, messages);
    if (!answer) return fail(answer.error());
    // Whitespace around the answer is dropped: "\nBonjour \n" is proposed as "Bonjour", and an
    // answer of blanks alone becomes empty and is refused.
    const std::string proposed(base::trim_ws(*answer));
    if (proposed.empty()) return fail("Le modèle n'a pas produit de texte reformulé.");

    // The text is moved out of the checked source, which must not be read after this. The
    // selection is echoed exactly as received, since an apply has to find the same bytes again.
    return nlohmann::json{{"documentId", *document_id},     {"filename", document.filename},
                          {"filepath", document.filepath},  {"originalText", std::move(source.text)},
                          {"selectedText", *selected},      {"proposedText", proposed}};
}

Result<nlohmann::json> run_apply(const records::WsEnvelope& request, const InlineEditServices& services) {
    const auto document_id = required_text(request.payload, "documentId");
    const auto selected = required_text(request.payload, "selectedText");
    if (!document_id || !selected) return fail("documentId et selectedText requis");
    const std::string proposed = optional_text(request.payload, "proposedText");

    // Declared outside the locked block because the warning from the write is still needed once
    // the lock is gone.
    std::string note;
    {
        // One rewrite of a linked file at a time: the passage is found in the
        // very text that the rename replaces.
        std::lock_guard lock(agent::file_rewrite_mutex());
        auto checked = load_checked_source(*document_id, *selected, services, proposed);
        if (!checked) return fail(checked.error());
        const InlineEditSource& source = checked->source;

        // Edited as a copy, so the text that was read stays available for the comparison below.
        std::string updated = source.text;
        // Offset and length are both in bytes: in "Un chat dort", "chat" is at 3 with size 4, and
        // "chien" gives "Un chien dort".
        updated.replace(checked->position, selected->size(), proposed);
        // Reached when the proposal equals the selection; the file is neither rewritten nor
        // reindexed.
        if (updated == source.text) return fail("Aucune modification à appliquer.");
        // Uses the folder handle and name held since the read instead of resolving the stored path
        // again, so the write aims at the place that was checked.
        auto written =
            agent::replace_text_file_at(source.file.folder.get(), source.file.name, source.file.path, updated);
        if (!written) return fail(written.error());
        note = std::move(*written);
    }
    // Written is applied: a failed indexing is told beside it, never as a
    // failure that would have the user apply the edit a second time. No stamp
    // of the file is recorded here, so the next sync of the link indexes it.
    nlohmann::json reply{{"documentId", *document_id}};
    // Runs after the lock is released, so a long indexing does not hold up other rewrites.
    if (auto reindexed = services.reingest_document(*document_id); !reindexed) {
        const std::string warning = fmt::format(
            "Modification enregistrée, mais la ré-indexation a échoué ; le document sera ré-indexé à la "
            "prochaine synchronisation. Cause : {}",
            reindexed.error().text());
        fmt::print(stderr, "{}\n", warning);
        // The write may have left a warning of its own; both are then sent as one text, the
        // write's first.
        note = note.empty() ? warning : note + " " + warning;
    }
    if (!note.empty()) reply["warning"] = std::move(note);
    return reply;
}

}  // namespace

// Judges the stored record alone, without touching the disk; read_inline_edit_source tests the
// extension again on the resolved name.
Status check_inline_editable(const store::StoredDocument& document) {
    if (document.source_type != "linked") return fail("Seuls les documents liés peuvent être modifiés inline.");
    if (!ends_with_md(document.filename)) {
        return fail(std::string(kMarkdownOnly));
    }
    return {};
}

Result<InlineEditSource> read_inline_edit_source(const store::StoredDocument& document,
                                                std::span<const fs::path> linked_roots) {
    std::error_code ec;
    const fs::path written(document.filepath);
    // The error code overload does not throw: a path that cannot be examined reads as not found.
    if (document.filepath.empty() || !fs::is_regular_file(written, ec)) {
        return fail("Fichier source introuvable sur ce PC.");
    }
    if (!written.is_absolute()) return fail(fmt::format("Chemin hors périmètre autorisé : {}", document.filepath));
    // One set of exclusions serves both the resolution and the opening, so the two steps judge by
    // the same rules.
    const auto exclusions = agent::sandbox_exclusions();
    auto held = agent::hold_in_roots(document.filepath, linked_roots, exclusions);
    // Only a path outside the roots keeps its own message; other failures to resolve, and anything
    // but a regular file, are reported as not found.
    if (!held && held.error().kind == agent::HoldError::outside) return fail(held.error().message);
    if (!held || !S_ISREG(held->st.st_mode)) return fail("Fichier source introuvable sur ce PC.");
    // A link is judged by the file it leads to, which is the one written.
    if (!ends_with_md(held->name)) return fail(std::string(kMarkdownOnly));
    auto fd = agent::open_held_file(*held, O_RDONLY, exclusions);
    if (!fd) {
        if (fd.error().kind == agent::HoldError::outside) return fail(fd.error().message);
        // The file can disappear between being resolved and being opened; the user then gets the
        // same text as for a file absent from the start.
        if (fd.error().kind == agent::HoldError::missing) return fail("Fichier source introuvable sur ce PC.");
        return fail(fmt::format("Impossible de lire le fichier : {}", fd.error().message));
    }
    auto text = agent::read_text_fd(fd->get(), held->path);
    if (!text) return fail(fmt::format("Impossible de lire le fichier : {}", text.error()));
    // Ownership of the held folder passes to the caller, who needs it for the rewrite; the
    // descriptor used for reading stays local.
    return InlineEditSource{std::move(*held), std::move(*text)};
}

Result<std::size_t> locate_inline_selection(std::string_view file_text, std::string_view selected_text) {
    if (base::trim_ws(selected_text).empty()) return fail("Sélection vide.");
    // The second search starts one byte after this hit, not after its end: "aa" in "aaa" is found
    // at 0 and again at 1, so it is refused as ambiguous.
    const std::size_t first = file_text.find(selected_text);
    if (first == std::string_view::npos) {
        return fail("Le texte sélectionné est introuvable dans le fichier source (fichier modifié ?).");
    }
    // The request gives no position: of two occurrences (overlapping ones
    // too), nothing tells which one the user selected.
    if (file_text.find(selected_text, first + 1) != std::string_view::npos) {
        return fail(
            "Le texte sélectionné apparaît plusieurs fois dans le fichier source : sélectionnez un passage plus "
            "long, qui n'y figure qu'une fois.");
    }
    return first;
}

// Instruction and passage are inserted as received. The rest of the file is not sent, so the model
// rewords the passage without its surroundings.
std::string build_inline_edit_prompt(std::string_view instruction, std::string_view selected_text) {
    std::string prompt = "Tu es un assistant d'édition de documents Markdown.\nInstruction de l'utilisateur : ";
    prompt += instruction;
    prompt += "\n\nTexte sélectionné à reformuler :\n---\n";
    prompt += selected_text;
    prompt +=
        "\n---\n\nRéponds UNIQUEMENT avec le texte reformulé, sans commentaire, sans guillemets, sans balises "
        "markdown supplémentaires autour du résultat.";
    return prompt;
}

void preview_inline_edit(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const InlineEditServices& services) {
    auto preview = run_preview(request, services);
    if (!preview) return reply_error(request, sink, std::move(preview.error()));
    (void)relay::send_relay_envelope(sink, kPreviewed, std::move(*preview), request.request_id);
}

void apply_inline_edit(const records::WsEnvelope& request, const relay::RelaySink& sink,
                       const InlineEditServices& services) {
    auto applied = run_apply(request, services);
    if (!applied) return reply_error(request, sink, std::move(applied.error()));
    (void)relay::send_relay_envelope(sink, kApplied, std::move(*applied), request.request_id);
}

InlineEditServices InlineEditServices::for_host() { return for_host(ollama::runtime()); }

// The lambdas keep a reference to the model server, which must outlive the returned services and
// their copies.
InlineEditServices InlineEditServices::for_host(ollama::OllamaRuntime& model_server) {
    InlineEditServices s;
    s.get_document = [](std::string_view id) { return store::get_document(store::host_context_store(), id); };
    // Roots are loaded at each call, so a changed set of roots applies from the next request.
    s.linked_roots = [] { return agent::load_sandbox_roots(store::host_context_store()); };
    s.start_ollama = [&model_server] { return ollama::start_unattended(model_server); };
    s.is_model_installed = [&model_server](std::string_view model) { return model_server.is_model_installed(model); };
    s.ollama_chat = [&model_server](std::string_view model, const std::vector<nlohmann::json>& messages) {
        return ollama::ollama_chat(model_server, model, messages);
    };
    s.get_default_model = [] { return lib::get_default_model(); };
    s.reingest_document = [](std::string_view id) {
        // Built at the first reindexing and then shared by every later one, whichever services
        // object makes the call; the language makes this initialization safe across threads.
        static const indexing::IndexServices index = indexing::IndexServices::for_host();
        return indexing::reingest_document(store::host_context_store(), index, id);
    };
    return s;
}

}  // namespace tolvaranix::inline_edit
