/*
 * Sends preview and apply requests to the inline edit handlers against real files, a real context
 * store and a fake model server, then checks the reply, the file on disk and the side effects. The
 * fixture binds the service callbacks to its own members, so a test steers the handlers by
 * changing start_error, reingest_error or the canned model reply. A document has to be registered
 * as linked before a request can name it for editing, and its link has to stay enabled. Outcomes
 * are read from the reply envelope, the requests counted by the model server and the reingested
 * list.
 */
#include "agent/inline_edit/inline_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "agent/sandbox.hpp"
#include "context/store/context_store.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/linked_documents.hpp"
#include "context/store/links.hpp"
#include "lib/settings_parts.hpp"
#include "ollama/chat.hpp"
#include "ollama/runtime.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fake_model_server.hpp"
#include "support/recording_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_thread.hpp"
#include "support/test_model_runtime.hpp"
#include "support/no_server_host.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::inline_edit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// A sealed store with one base and one enabled folder link, the fake model
// server behind a model-server runtime, and the re-indexing recorded.
class InlineEditTest : public ::testing::Test {
protected:
    InlineEditTest() {
        fs::create_directories(folder);
        base_id = store::insert_knowledge_base(store, "Notes", "", lib::ContextLimitsSettings{})->id;
        link_id = store::insert_context_link(store, base_id, "folder", folder.string(), true, std::nullopt)->id;

        // The runtime talks to the fake server and knows two models. Tests name one of them, leave
        // the name empty to get the default, or name one that is not in this list.
        models = testing::make_test_model_runtime(model_server.url(), root / "data", {"llama3.2:3b", "mistral:7b"});
        // The pieces join to "  Texte reformulé.\n"; the preview test expects "Texte reformulé.",
        // so the outer blanks must be gone by the time the reply is sent.
        model_server.set_reply_pieces({"  Texte ", "reformulé.\n"});

        services.get_document = [this](std::string_view id) { return store::get_document(store, id); };
        services.linked_roots = [this] { return agent::load_sandbox_roots(store); };
        // The callbacks capture this and read the members when called, so a test can set or clear
        // start_error after construction. An empty string means success.
        services.start_ollama = [this]() -> Status {
            if (start_error.empty()) return {};
            return fail(start_error);
        };
        services.is_model_installed = [this](std::string_view m) { return models->is_model_installed(m); };
        services.ollama_chat = [this](std::string_view m, const std::vector<json>& messages) {
            return ollama::ollama_chat(*models, m, messages);
        };
        services.get_default_model = [] { return std::string("llama3.2:3b"); };
        // The id is recorded before the error is looked at, so a failed re-indexing still counts
        // as one attempt in reingested.
        services.reingest_document = [this](std::string_view id) -> Status {
            reingested.emplace_back(id);
            if (reingest_error.empty()) return {};
            return fail(reingest_error);
        };
    }

    // A linked document for `file` (written with `content` unless empty).
    std::string linked_doc(const fs::path& file, const std::string& content = "") {
        // With empty content the path is left untouched. Tests use this to register a symbolic
        // link they created themselves, which a write would follow into its target.
        if (!content.empty()) write_text(file, content);
        // fs::relative resolves symbolic links before it compares, while the file path is passed
        // as given. For folder/escape.md leading to root/outside/secret.md, the relative path is
        // ../outside/secret.md.
        store::LinkedFile lf{base_id, link_id, file, fs::relative(file, folder).string(), 0, 0};
        auto id = store.with_context_db(
            [&](store::Db& db) { return store::upsert_linked_document(db, lf, lib::ContextLimitsSettings{}); });
        // The streamed id.error() is evaluated only when the expectation fails, so it is not
        // called on a successful result. After a failure the test goes on with an empty id.
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }

    // Any type other than the preview one goes to apply, so a mistyped type would silently
    // exercise the wrong handler. The sink is new for each call, which is what makes the count of
    // one reply meaningful.
    json request(const std::string& type, json payload) {
        auto rec = testing::make_recording_sink();
        const records::WsEnvelope envelope{type, std::move(payload), std::string("req-1")};
        if (type == "inline_edit.preview")
            preview_inline_edit(envelope, rec.sink, services);
        else
            apply_inline_edit(envelope, rec.sink, services);
        const auto frames = rec.writer->envelopes();
        EXPECT_EQ(frames.size(), 1u) << "exactly one reply per request";
        // The raw text is kept because a parsed json object sorts its keys, so the order in which
        // the envelope was written can be checked only here.
        last_frame = rec.writer->frames().empty() ? "" : rec.writer->frames().front();
        return frames.empty() ? json() : frames.front();
    }
    // Runs a request that must fail and returns its message, or an empty string when the payload
    // has none. The request id must come back on errors too.
    std::string error_of(const std::string& type, json payload) {
        const json reply = request(type, std::move(payload));
        EXPECT_EQ(reply["type"], "inline_edit.error") << reply.dump();
        EXPECT_EQ(reply["requestId"], "req-1");
        return reply["payload"].value("message", "");
    }
    // A proposal of nullopt leaves the proposedText key out altogether, which is not the same
    // request as one holding an empty string or null.
    json apply(const std::string& id, const std::string& selected, std::optional<std::string> proposed) {
        json payload{{"documentId", id}, {"selectedText", selected}};
        if (proposed) payload["proposedText"] = *proposed;
        return request("inline_edit.apply", payload);
    }

    // Members are built in this order and destroyed in reverse. The root path needs the temp
    // folder, the store needs the root, and the folder must outlive the store that keeps its data
    // in it.
    testing::TempDir tmp;
    fs::path root = fs::absolute(tmp.path());
    fs::path folder = root / "notes";
    store::ContextStore store{root / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)};
    std::string base_id, link_id;
    testing::FakeModelServer model_server;
    // Declared after model_server, so the runtime is destroyed before the server whose address it
    // was given.
    std::unique_ptr<ollama::OllamaRuntime> models;
    InlineEditServices services;
    std::string start_error, reingest_error;
    std::vector<std::string> reingested;
    std::string last_frame;
};

// Each payload is meant to pass the checks that come before the one it names, so its message shows
// how far the handler got. Both handlers run the same cases because they share these checks apart
// from the required fields.
TEST_F(InlineEditTest, ChecksRunInOrderAndTheFirstFailureIsTheReply) {
    // The first line ends in \r\n. That is why the later selection "trois\nquatre" is not found:
    // line endings are compared byte for byte.
    const std::string md = linked_doc(folder / "a.md", "Un deux trois\r\nquatre\n");
    const std::string txt = linked_doc(folder / "b.txt", "Un deux");
    // The mixed-case extension must be accepted. Its case selects "zz" and expects the not-found
    // message, which is reached only after the .md check has passed.
    const std::string caps = linked_doc(folder / "C.Md", "Un deux");
    const std::string gone = linked_doc(folder / "gone.md", "Un deux");
    fs::remove(folder / "gone.md");
    // The length of 6 is needed because the text holds NUL bytes. Built from the literal alone,
    // the string would stop after 3 bytes.
    const std::string bad_utf8 = linked_doc(folder / "utf16.md", std::string("\xff\xfeU\0n\0", 6));
    // An upload keeps the .md name, but is a copy inside the host.
    write_text(root / "upload.md", "Un deux");
    const std::string upload =
        *store::insert_uploaded_document(store, base_id, "upload.md", root / "upload.md", lib::ContextLimitsSettings{});
    // This one is neither linked nor named .md, and the reply expected is the one about linked
    // documents, so that check has to come first.
    const std::string upload_txt =
        *store::insert_uploaded_document(store, base_id, "x.txt", root / "upload.md", lib::ContextLimitsSettings{});

    // An empty apply means the payload is not sent to apply at all. That is the case without an
    // instruction, which apply does not require: with no proposedText either, it would succeed and
    // delete "Un" from the file.
    struct Case {
        json payload;
        std::string preview;  // expected message of the preview ("" = the same as apply)
        std::string apply;
    };
    const std::string found_not = "Le texte sélectionné est introuvable dans le fichier source (fichier modifié ?).";
    // A selection that is missing, empty or not a string gives the same required-fields message.
    // One made only of blanks passes that check and is refused later with its own text.
    const std::vector<Case> cases{
        {json::object(), "documentId, selectedText et instruction requis", "documentId et selectedText requis"},
        {{{"documentId", md}, {"selectedText", ""}, {"instruction", "x"}},
         "documentId, selectedText et instruction requis", "documentId et selectedText requis"},
        {{{"documentId", md}, {"selectedText", 3}, {"instruction", "x"}},
         "documentId, selectedText et instruction requis", "documentId et selectedText requis"},
        {{{"documentId", md}, {"selectedText", "Un"}}, "documentId, selectedText et instruction requis", ""},
        {{{"documentId", "nope"}, {"selectedText", "Un"}, {"instruction", "x"}}, "", "Query returned no rows"},
        {{{"documentId", upload}, {"selectedText", "Un"}, {"instruction", "x"}}, "",
         "Seuls les documents liés peuvent être modifiés inline."},
        {{{"documentId", upload_txt}, {"selectedText", "Un"}, {"instruction", "x"}}, "",
         "Seuls les documents liés peuvent être modifiés inline."},
        {{{"documentId", txt}, {"selectedText", "Un"}, {"instruction", "x"}}, "",
         "L'édition inline est disponible uniquement pour les fichiers .md."},
        {{{"documentId", gone}, {"selectedText", "Un"}, {"instruction", "x"}}, "",
         "Fichier source introuvable sur ce PC."},
        {{{"documentId", md}, {"selectedText", " \t\n"}, {"instruction", "x"}}, "", "Sélection vide."},
        {{{"documentId", md}, {"selectedText", "un deux"}, {"instruction", "x"}}, "", found_not},
        {{{"documentId", md}, {"selectedText", "trois\nquatre"}, {"instruction", "x"}}, "", found_not},
        {{{"documentId", caps}, {"selectedText", "zz"}, {"instruction", "x"}}, "", found_not},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(error_of("inline_edit.preview", c.payload), c.preview.empty() ? c.apply : c.preview);
        if (!c.apply.empty()) {
            EXPECT_EQ(error_of("inline_edit.apply", c.payload), c.apply);
        }
    }
    // Only the start of the message is compared, since the rest carries the cause reported by the
    // file reading.
    const std::string unreadable =
        error_of("inline_edit.apply", {{"documentId", bad_utf8}, {"selectedText", "U"}});
    EXPECT_EQ(unreadable.rfind("Impossible de lire le fichier : ", 0), 0u) << unreadable;
    // The loop sent every case as a preview as well, so a count of zero proves that the refusals
    // came before any chat request.
    EXPECT_EQ(model_server.count(ollama::kChatPath), 0u) << "no check calls the model";
    EXPECT_TRUE(reingested.empty());
}

TEST_F(InlineEditTest, TheSourceMustLieInsideAnEnabledLink) {
    const std::string md = linked_doc(folder / "a.md", "Un deux");
    // A symbolic link inside the folder that leads out of it.
    write_text(root / "outside" / "secret.md", "Un deux secret");
    // The document path itself lies inside the linked folder. Only resolving the link shows that
    // the file is outside, so a comparison of the unresolved paths would let it through.
    fs::create_symlink(root / "outside" / "secret.md", folder / "escape.md");
    const std::string escape = linked_doc(folder / "escape.md");

    const json payload{{"documentId", escape}, {"selectedText", "Un"}, {"proposedText", "X"}, {"instruction", "i"}};
    EXPECT_EQ(error_of("inline_edit.preview", payload).rfind("Chemin hors périmètre autorisé : ", 0), 0u);
    EXPECT_EQ(error_of("inline_edit.apply", payload).rfind("Chemin hors périmètre autorisé : ", 0), 0u);
    // The apply request carried a valid selection and proposal, so this file would have changed
    // had the scope check not stopped it.
    EXPECT_EQ(read_text(root / "outside" / "secret.md"), "Un deux secret");

    // Once the link is disabled its files are out of reach too.
    ASSERT_TRUE(store::update_context_link_enabled(store, link_id, false));
    // The disabled link was the sole one in the store, so no allowed folder is left and the
    // message differs from the out-of-scope one above.
    EXPECT_EQ(error_of("inline_edit.apply", {{"documentId", md}, {"selectedText", "Un"}, {"proposedText", "X"}}),
              std::string(agent::no_linked_source_error));
    EXPECT_EQ(read_text(folder / "a.md"), "Un deux");
    EXPECT_TRUE(reingested.empty());
}

// HOME is pointed at the linked folder, so .ssh inside it becomes a key folder although it lies
// within an enabled link. The note beside it must stay editable, which shows that the home as a
// whole is not shut out.
TEST_F(InlineEditTest, TheKeyFoldersOfALinkedHomeStayOut) {
    // The linked folder is the home: its ~/.ssh is never read nor rewritten.
    const char* old_home = std::getenv("HOME");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", folder.c_str(), 1);
    const std::string key = linked_doc(folder / ".ssh" / "config.md", "Host a");
    const std::string note = linked_doc(folder / "note.md", "Host b");
    const json payload{{"documentId", key}, {"selectedText", "Host"}, {"proposedText", "X"}, {"instruction", "i"}};
    const std::string preview = error_of("inline_edit.preview", payload);
    const std::string applied = error_of("inline_edit.apply", payload);
    const json reply = apply(note, "Host", "Nom");
    // HOME is put back before the outcomes are compared, so later tests in the process see the
    // real one. A variable that was unset is removed again instead of being left empty.
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    const std::string out = "Chemin hors périmètre autorisé : " + (folder / ".ssh" / "config.md").string();
    EXPECT_EQ(preview, out);
    EXPECT_EQ(applied, out);
    EXPECT_EQ(read_text(folder / ".ssh" / "config.md"), "Host a");
    EXPECT_EQ(reply["type"], "inline_edit.applied") << reply.dump();
    EXPECT_EQ(read_text(folder / "note.md"), "Nom b");
}

TEST_F(InlineEditTest, PreviewAsksTheModelAndAnswersTheWholeFile) {
    // The text is over 70000 bytes long and has \r\n endings, so an equal originalText shows that
    // the file was neither cut short nor normalised.
    const std::string text = "# Titre\r\n\r\nUn deux trois. Quatre.\r\n" + std::string(70000, 'x');
    const std::string md = linked_doc(folder / "a.md", text);
    const json reply = request("inline_edit.preview",
                               {{"documentId", md}, {"selectedText", "Un deux"}, {"instruction", "Plus court"},
                                {"model", ""}});
    ASSERT_EQ(reply["type"], "inline_edit.previewed") << reply.dump();
    const json expected{{"documentId", md},          {"filename", "a.md"},
                        {"filepath", (folder / "a.md").string()}, {"originalText", text},
                        {"selectedText", "Un deux"}, {"proposedText", "Texte reformulé."}};
    // Compares the raw frame, which fixes the envelope order of type, payload and requestId.
    // Sorted keys would put payload first.
    EXPECT_EQ(last_frame, R"({"type":"inline_edit.previewed","payload":)" + expected.dump() +
                              R"(,"requestId":"req-1"})");

    // This has to be an ASSERT: the next line calls back() on the request list, which must not be
    // empty.
    ASSERT_EQ(model_server.count(ollama::kChatPath), 1u);
    const json body = json::parse(model_server.requests().back().body);
    EXPECT_EQ(body["model"], "llama3.2:3b") << "an empty model is the default one";
    EXPECT_EQ(body["messages"], json::array({{{"role", "user"},
                                              {"content", build_inline_edit_prompt("Plus court", "Un deux")}}}));
    // Fixes the prompt word for word. The check above builds its expected value with the same
    // function, so it would not notice a change of wording.
    EXPECT_EQ(build_inline_edit_prompt("I", "S"),
              "Tu es un assistant d'édition de documents Markdown.\nInstruction de l'utilisateur : I\n\n"
              "Texte sélectionné à reformuler :\n---\nS\n---\n\nRéponds UNIQUEMENT avec le texte reformulé, sans "
              "commentaire, sans guillemets, sans balises markdown supplémentaires autour du résultat.");
    EXPECT_EQ(read_text(folder / "a.md"), text) << "a preview changes nothing";
    EXPECT_TRUE(reingested.empty());
}

// Goes through the preview's steps once the document is accepted: starting the server, finding the
// model, calling it and using its answer. Each failure has its own message.
TEST_F(InlineEditTest, PreviewFailuresAfterTheChecks) {
    const std::string md = linked_doc(folder / "a.md", "Un deux");
    const json base{{"documentId", md}, {"selectedText", "Un"}, {"instruction", "i"}};

    start_error = "Ollama ne démarre pas.";
    EXPECT_EQ(error_of("inline_edit.preview", base), "Ollama ne démarre pas.");
    start_error.clear();

    // The server now starts, so the refusal comes from the installed-model check, which names the
    // model as the request gave it.
    json cloud = base;
    cloud["model"] = "openai:gpt-4o";
    EXPECT_EQ(error_of("inline_edit.preview", cloud), "Le modèle « openai:gpt-4o » n'est pas installé sur ce PC.");

    model_server.set_reply_pieces({" \n\t "});
    json mistral = base;
    // The runtime was given "mistral:7b", yet the name without its tag passes the installed check,
    // and the chat request carries it unchanged.
    mistral["model"] = "mistral";
    EXPECT_EQ(error_of("inline_edit.preview", mistral), "Réponse vide du modèle.") << "the model call's own text";
    EXPECT_EQ(json::parse(model_server.requests().back().body)["model"], "mistral");
    // The real chat call already turns a blank answer into an error. Replacing it with one that
    // returns blanks as a success is the way to reach the handler's own check for an empty
    // proposal.
    const auto real_chat = services.ollama_chat;
    services.ollama_chat = [](std::string_view, const std::vector<json>&) -> Result<std::string> { return " \n "; };
    EXPECT_EQ(error_of("inline_edit.preview", mistral), "Le modèle n'a pas produit de texte reformulé.");
    services.ollama_chat = real_chat;

    // Only the status part of the message is compared; the rest of the text after "(500" is left
    // open.
    model_server.set_behaviour(std::string(ollama::kChatPath), {.status = 500, .body = "panne"});
    EXPECT_EQ(error_of("inline_edit.preview", base).rfind("Ollama a renvoyé une erreur (500", 0), 0u);
}

TEST_F(InlineEditTest, ApplyReplacesThePassageKeepsLineEndingsAndModeThenReindexes) {
    const fs::path file = folder / "sub" / "a.md";
    const std::string md = linked_doc(file, "Un deux\r\nmilieu\r\nUn trois\r\n");
    // Sets mode 0640. The edited file must end up with the same bits, whatever a newly created
    // file would get.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const json reply = apply(md, "Un deux", "Trois\nquatre");
    // Comparing the whole reply also proves that a clean apply carries no warning key.
    EXPECT_EQ(reply.dump(), json({{"type", "inline_edit.applied"}, {"payload", {{"documentId", md}}},
                                  {"requestId", "req-1"}}).dump());
    // The proposal's own \n is written as given and not turned into \r\n, while the line endings
    // around the passage stay as they were.
    EXPECT_EQ(read_text(file), "Trois\nquatre\r\nmilieu\r\nUn trois\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permission, set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(reingested, std::vector<std::string>{md});
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "a.md") << "no temp file stays behind";

    // No proposal removes the passage.
    reingested.clear();
    EXPECT_EQ(apply(md, "Un trois", std::nullopt)["type"], "inline_edit.applied");
    // Only the passage goes. The \r\n that followed it stays, so the file now ends in an empty
    // line.
    EXPECT_EQ(read_text(file), "Trois\nquatre\r\nmilieu\r\n\r\n");
    EXPECT_EQ(reingested.size(), 1u);
}

TEST_F(InlineEditTest, ASelectionFoundMoreThanOnceIsRefused) {
    const std::string twice =
        "Le texte sélectionné apparaît plusieurs fois dans le fichier source : sélectionnez un passage plus long, "
        "qui n'y figure qu'une fois.";
    const std::string text = "# Notes\n- TODO\n## Section 2\n- TODO\nbaaab\n";
    const std::string md = linked_doc(folder / "a.md", text);
    // In "baaab" the passage "aa" starts at offsets 1 and 2. A search that resumed after the first
    // match, at offset 3, would count one occurrence and wrongly accept it.
    for (const std::string selected : {"- TODO", "aa"}) {  // overlapping occurrences too
        SCOPED_TRACE(selected);
        const json payload{{"documentId", md}, {"selectedText", selected}, {"proposedText", "- FAIT"},
                           {"instruction", "i"}};
        EXPECT_EQ(error_of("inline_edit.preview", payload), twice);
        EXPECT_EQ(error_of("inline_edit.apply", payload), twice);
    }
    EXPECT_EQ(read_text(folder / "a.md"), text);
    // The preview refuses an ambiguous passage before it asks the model, so no answer is generated
    // for an edit that could not be applied.
    EXPECT_EQ(model_server.count(ollama::kChatPath), 0u);
    EXPECT_TRUE(reingested.empty());

    // A longer passage that occurs once is rewritten where it is.
    EXPECT_EQ(apply(md, "## Section 2\n- TODO", "## Section 2\n- FAIT")["type"], "inline_edit.applied");
    EXPECT_EQ(read_text(folder / "a.md"), "# Notes\n- TODO\n## Section 2\n- FAIT\nbaaab\n");
}

TEST_F(InlineEditTest, ARewriteThroughASymlinkInsideTheLinkKeepsTheLink) {
    write_text(folder / "real.md", "alpha beta");
    fs::create_symlink(folder / "real.md", folder / "alias.md");
    const std::string alias = linked_doc(folder / "alias.md");
    EXPECT_EQ(apply(alias, "beta", "gamma")["type"], "inline_edit.applied");
    // Putting a new file in place at the alias path itself would turn the link into a regular file
    // and leave real.md with the old text.
    EXPECT_TRUE(fs::is_symlink(folder / "alias.md"));
    EXPECT_EQ(read_text(folder / "real.md"), "alpha gamma");
}

TEST_F(InlineEditTest, ALinkIsJudgedByTheFileItLeadsTo) {
    const std::string config = "{\"port\": 8080}\n";
    write_text(folder / "config.json", config);
    // A relative target is resolved from the folder that holds the link, so both notes.md and
    // sub/deep.md lead to the same config.json.
    fs::create_symlink("config.json", folder / "notes.md");
    fs::create_directories(folder / "sub");
    fs::create_symlink("../config.json", folder / "sub" / "deep.md");
    for (const fs::path& link : {folder / "notes.md", folder / "sub" / "deep.md"}) {
        SCOPED_TRACE(link.string());
        const std::string id = linked_doc(link);
        // "80" occurs twice in 8080, so the search would refuse it with another message. Getting
        // the .md message shows that the file type is checked first, on the resolved name.
        const json payload{{"documentId", id}, {"selectedText", "80"}, {"proposedText", "80 80"},
                           {"instruction", "i"}};
        EXPECT_EQ(error_of("inline_edit.preview", payload),
                  "L'édition inline est disponible uniquement pour les fichiers .md.");
        EXPECT_EQ(error_of("inline_edit.apply", payload),
                  "L'édition inline est disponible uniquement pour les fichiers .md.");
    }
    EXPECT_EQ(read_text(folder / "config.json"), config);
    EXPECT_TRUE(reingested.empty());
}

TEST_F(InlineEditTest, ANoOpLeavesTheFileAndItsTimeAlone) {
    const fs::path file = folder / "a.md";
    const std::string md = linked_doc(file, "Un deux");
    // Two days back is far enough that any rewrite would show in the modification time, even on a
    // file system with coarse timestamps.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(file, old_time);

    EXPECT_EQ(error_of("inline_edit.apply", {{"documentId", md}, {"selectedText", "deux"}, {"proposedText", "deux"}}),
              "Aucune modification à appliquer.");
    EXPECT_EQ(fs::last_write_time(file), old_time);
    EXPECT_EQ(read_text(file), "Un deux");
    EXPECT_TRUE(reingested.empty());
}

// The file is already written when re-indexing starts, so its failure must not be reported as a
// failed edit. The reply stays "applied" and carries the cause in a warning.
TEST_F(InlineEditTest, AWrittenEditIsAppliedEvenWhenItsReindexingFails) {
    const std::string md = linked_doc(folder / "a.md", "Un deux");
    reingest_error = "Fichier source introuvable";
    const json reply = apply(md, "deux", "trois");
    EXPECT_EQ(reply.dump(),
              json({{"type", "inline_edit.applied"},
                    {"payload",
                     {{"documentId", md},
                      {"warning",
                       "Modification enregistrée, mais la ré-indexation a échoué ; le document sera ré-indexé à la "
                       "prochaine synchronisation. Cause : Fichier source introuvable"}}},
                    {"requestId", "req-1"}})
                  .dump());
    EXPECT_EQ(read_text(folder / "a.md"), "Un trois");
    EXPECT_EQ(reingested, std::vector<std::string>{md});
}

// A client that saw a warning may send the same edit again. The retry must be recognised from the
// file's content, because the first attempt has already changed it.
TEST_F(InlineEditTest, AnEditAppliedAgainIsNotWrittenTwice) {
    const std::string again =
        "Le fichier source contient déjà le texte proposé à la place de la sélection : la modification semble "
        "déjà appliquée, rien n'a été écrit.";
    struct Case {
        std::string text, selected, proposed, written;
    };
    // In the first case "Bonjour." is still found once after the edit, so a plain replacement
    // would give "Bonjour. Ajout. Ajout.". In the second, "deux" is gone, and the generic
    // not-found message would hide that "trois" is already there.
    const std::vector<Case> cases{
        // The proposal holds the passage: found again, it would grow each time.
        {"Bonjour.\n", "Bonjour.", "Bonjour. Ajout.", "Bonjour. Ajout.\n"},
        // The passage is gone, the proposal is there.
        {"Un deux.\n", "deux", "trois", "Un trois.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        const fs::path file = folder / "a.md";
        const std::string md = linked_doc(file, c.text);
        // The same file and list serve both cases, so the list is emptied for the count at the end
        // of the loop body to cover one case.
        reingested.clear();
        reingest_error = "Ollama ne répond pas.";
        EXPECT_EQ(apply(md, c.selected, c.proposed)["type"], "inline_edit.applied");
        EXPECT_EQ(read_text(file), c.written);
        reingest_error.clear();
        for (int retry = 0; retry < 2; ++retry) {
            EXPECT_EQ(error_of("inline_edit.apply",
                               {{"documentId", md}, {"selectedText", c.selected}, {"proposedText", c.proposed}}),
                      again);
        }
        EXPECT_EQ(read_text(file), c.written);
        // The one entry comes from the first apply, whose re-indexing failed. The refused retries
        // do not start another.
        EXPECT_EQ(reingested.size(), 1u);
    }
}

TEST_F(InlineEditTest, AFileThatCannotBeWrittenIsReported) {
    const std::string md = linked_doc(folder / "a.md", "Un deux");
    fs::permissions(folder / "a.md", fs::perms::owner_read);
    std::string message;
    // Root ignores permission bits, so the request has to run without privileges for the read-only
    // mode to have an effect when the tests run as root.
    testing::run_unprivileged([&] {
        message = error_of("inline_edit.apply",
                           {{"documentId", md}, {"selectedText", "deux"}, {"proposedText", "trois"}});
    });
    EXPECT_EQ(message, "Écriture impossible : " + fs::canonical(folder / "a.md").string() + " : accès refusé");
    EXPECT_EQ(read_text(folder / "a.md"), "Un deux");
    EXPECT_TRUE(reingested.empty());
}

// An inline edit on a host without the server never installs it.
TEST(InlineEditHost, NeverInstallsTheServer) {
    testing::NoServerHost host;
    // Uses the services as they are wired for a host instead of the fixture's callbacks, because
    // what matters here is what the real start_ollama does when the server is absent.
    const auto status = InlineEditServices::for_host(*host.runtime).start_ollama();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Ollama non installé");
    EXPECT_FALSE(host.install_attempted());
}

}  // namespace
}  // namespace tolvaranix::inline_edit
