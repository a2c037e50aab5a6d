/*
 * Assembles chat prompts over a temporary store and checks the exact messages, the frames sent to
 * the relay and the audit rows. PromptTest ties store, retrieval and picture policy into one
 * PromptServices; most tests fill the store with full_base, call assemble and compare the result.
 * The embedding is one fixed vector, and chunks are stored with that same vector, so they match a
 * search whatever its words. The picture tests point HOME at a temporary folder and check which
 * files picture_opener lets through, even while a folder is being swapped.
 */
#include "chat_prompt/chat_prompt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/codec.hpp"
#include "lib/settings_store.hpp"

#include "context/indexing/batch_rows.hpp"
#include "context/rag/output_formats.hpp"
#include "context/rag/project_rules.hpp"
#include "context/rag/rag_fixture.hpp"
#include "context/store/audit_log.hpp"
#include "context/store/chunks.hpp"
#include "context/store/links.hpp"
#include "projects/projects.hpp"
#include "support/recording_relay.hpp"
#include "user_memory/user_memory.hpp"

namespace tolvaranix::chat_prompt {
namespace {

using nlohmann::json;
using rag::testing::StoreTest;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

json sys(std::string c) { return {{"role", "system"}, {"content", std::move(c)}}; }
json user(std::string c) { return {{"role", "user"}, {"content", std::move(c)}}; }

class PromptTest : public StoreTest {
protected:
    PromptTest() {
        prompt.store = &store;
        prompt.retrieval = services;
        // The assembler hands in the opener that decides which files may be read; the policy only
        // carries it, with its other limits left at their defaults.
        prompt.image_policy = [](ollama::ImageOpener open) {
            ollama::ImageReadPolicy p;
            p.open = std::move(open);
            return p;
        };
        server.set_embedding({1.0f, 0.0f});
    }

    // The turn's messages after assembly.
    std::vector<json> assemble(std::vector<json> messages, const Strings& ids, std::optional<std::string> project = {},
                               std::string model = "llama3.2:3b", json payload = json::object()) {
        std::string text;
        // The request's text is the last user message whose content is a string, so anything after
        // it is passed over. With no such message the text stays empty.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if ((*it)["role"] == "user" && (*it)["content"].is_string()) {
                text = (*it)["content"].get<std::string>();
                break;
            }
        }
        // messages is this function's own copy, which the call below changes in place and which is
        // then returned; the caller's list stays as it was.
        const RelayPromptRequest request{text, model, ids, std::move(project), payload, std::string("req-1"), relay.sink};
        assemble_relay_prompt(messages, request, prompt);
        return messages;
    }
    std::vector<store::AuditLogEntry> audit() {
        // A failed query is reported here before an empty list is returned, so a test that expects
        // no rows cannot pass because of it.
        auto rows = store::list_audit_entries(store, 50, std::string("agent_access"));
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<store::AuditLogEntry>{};
    }

    // A base "kb1" named "Contrats" with an instruction, a linked repository
    // holding a rules file, one document with a matching chunk, and a symbol.
    void full_base() {
        // The spaces around the instruction are on purpose: the tests expect the block without
        // them.
        base("kb1", "Contrats", "  Réponds en juriste.  ");
        write_text_file(repo / ".cursorrules", "Toujours citer l'article.");
        // The link comes before the document and the symbol because both rows carry its id.
        auto l = store::insert_context_link(store, "kb1", "repo", repo.string(), true, std::nullopt);
        ASSERT_TRUE(l) << l.error();
        link_id = l->id;
        doc("d1", "kb1", "avenant.md", "docs/avenant.md", link_id);
        chunk("c1", "d1", "Le avenant trois fixe le loyer.", std::vector<float>{1.0f, 0.0f});
        // The last field, the symbol's signature, is empty; the prompt's symbol line therefore
        // ends right after its dash.
        ASSERT_TRUE(indexing::testing::write_rows(store, "d1", {}, {{link_id, "src/avenant.rs", "avenant", "function", 7, ""}}));
    }
    static void write_text_file(const fs::path& p, const std::string& text) { tolvaranix::testing::write_text(p, text); }

    PromptServices prompt;
    tolvaranix::testing::RecordingSink relay = tolvaranix::testing::make_recording_sink();
    // tmp comes from the base class, so it is already built when this initialiser uses it.
    fs::path repo = tmp.path() / "repo";
    std::string link_id;
};

TEST_F(PromptTest, WithoutABaseOnlyOutputFormatsAndMemory) {
    auto out = assemble({user("Bonjour")}, {});
    EXPECT_EQ(out, (std::vector<json>{rag::output_formats_system_message(), user("Bonjour")}));

    write_settings(R"({"userMemoryEnabled": true})");
    ASSERT_TRUE(user_memory::remember_user_fact(store, "Mon chien s'appelle Médor"));
    auto with_memory = assemble({sys("résumé"), user("Comment va mon chien ?")}, {});
    // The four are the output formats, the remembered fact, the summary that was already there and
    // the question.
    ASSERT_EQ(with_memory.size(), 4u);
    EXPECT_EQ(with_memory[0], rag::output_formats_system_message());
    EXPECT_NE(with_memory[1]["content"].get<std::string>().find("Médor"), std::string::npos);
    EXPECT_EQ(with_memory[2], sys("résumé"));  // a summary message follows the system list
    EXPECT_TRUE(audit().empty());
    EXPECT_TRUE(relay.writer->frames().empty());
    // With no base there is nothing to search, so no embedding is asked for even though a fact was
    // added.
    EXPECT_EQ(embed_calls(), 0u);
}

TEST_F(PromptTest, EveryBlockInOrderWithCitationsAndTheAuditRow) {
    full_base();
    auto project = projects::insert_project(store, "Projet", "", {"kb1"});
    ASSERT_TRUE(project) << project.error();
    // The tab and the space are there to be trimmed, as out[1] shows.
    ASSERT_TRUE(projects::update_project_fields(store, project->id, {.system_instruction = "\tSois bref. "}, std::nullopt));

    auto out = assemble({user("avant"), json{{"role", "assistant"}, {"content", "ok"}}, user("avenant")}, {"kb1"},
                        project->id);
    // Six system messages and the three of the conversation, which keep their order at 6, 7 and 8.
    // The system blocks run from formats through project instruction, base instruction, rules and
    // excerpts to the codebase.
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[0], rag::output_formats_system_message());
    EXPECT_EQ(out[1], sys("Sois bref."));
    EXPECT_EQ(out[2], sys("Réponds en juriste."));
    EXPECT_EQ(out[3], sys(std::string(rag::project_rules_header) + "\n\n## Règles (" + (repo / ".cursorrules").string() +
                          ")\n\nToujours citer l'article."));
    EXPECT_EQ(out[4], sys(std::string(rag::excerpts_header) + "\n\n[Extrait 1]\nLe avenant trois fixe le loyer."));
    EXPECT_EQ(out[5], sys(std::string(codebase_header) +
                          "\n\n## Symboles pertinents\n- avenant (function) — src/avenant.rs:7 — "
                          "\n\n## Fichiers pertinents\n- docs/avenant.md"));
    EXPECT_EQ(out[8], user("avenant"));

    const auto frames = relay.writer->envelopes();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["type"], "chat.citations");
    EXPECT_EQ(frames[0]["requestId"], "req-1");
    EXPECT_EQ(frames[0]["payload"]["citations"][0]["chunkId"], "c1");

    const auto rows = audit();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].target_type, "chat");
    EXPECT_EQ(rows[0].target_id, "req-1");
    // The details are compared as one exact text, which works because nlohmann::json keeps the
    // keys of an object sorted. A renamed or added key has to be changed here as well.
    EXPECT_EQ(rows[0].details, R"({"codebaseInjected":true,"contextIds":["kb1"],"mentionScope":{"baseNames":[],)"
                               R"("fileHints":[],"folderHints":[]},"model":"llama3.2:3b","projectId":")" +
                                   project->id + R"(","ragInjected":true})");
}

TEST_F(PromptTest, AMentionedBaseReplacesTheRequestsBases) {
    full_base();
    base("kb2", "Autre", "Instruction de kb2");
    // The mention is written in lower case while the base is named "Contrats", so names match
    // without regard to case. It replaces kb2 rather than adding to it, and is cut out of the text
    // the model sees.
    auto out = assemble({json{{"role", "user"}, {"content", "@base:contrats avenant"}, {"extra", 1}}}, {"kb2"});
    EXPECT_EQ(out.back(), user("avenant"));  // only role and content are kept
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], sys("Réponds en juriste."));
    for (const auto& m : out) EXPECT_NE(m["content"], "Instruction de kb2");
    const auto rows = audit();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].details->find(R"("contextIds":["kb1"],"mentionScope":{"baseNames":["contrats"])"),
              std::string::npos);
}

TEST_F(PromptTest, AnUnknownMentionLeavesNoBase) {
    full_base();
    // A mention that matches no base does not fall back on the request's own kb1: the turn goes on
    // without any base, so nothing is searched, cited or logged, yet the mention is still cut from
    // the text.
    auto out = assemble({user("@base:Inconnue avenant")}, {"kb1"});
    EXPECT_EQ(out, (std::vector<json>{rag::output_formats_system_message(), user("avenant")}));
    EXPECT_TRUE(audit().empty());
    EXPECT_TRUE(relay.writer->frames().empty());
    EXPECT_EQ(embed_calls(), 0u);
}

TEST_F(PromptTest, NothingRetrievedSendsNoCitationsAndAFailedSendKeepsTheExcerpts) {
    full_base();
    // Blank text gives nothing to search for, but the base's instruction and rules do not depend
    // on the question and are added all the same. The audit row is still written, with ragInjected
    // false.
    auto blank = assemble({user("   ")}, {"kb1"});
    EXPECT_EQ(blank.size(), 4u);  // formats, base instruction, rules, the message
    EXPECT_TRUE(relay.writer->frames().empty());
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_NE(audit()[0].details->find(R"("ragInjected":false)"), std::string::npos);

    relay.writer->fail_from(1);
    auto out = assemble({user("avenant")}, {"kb1"});
    // There is no project here, so the excerpts stand at index 3, after formats, instruction and
    // rules. They must stay although the citations could not be sent.
    EXPECT_EQ(out[3]["content"].get<std::string>().rfind(rag::excerpts_header, 0), 0u);
}

TEST_F(PromptTest, AVisionModelGetsTheClosestPictures) {
    full_base();
    const fs::path picture = tmp.path() / "chat.png";
    write_text_file(picture, "PNG");
    sql("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) VALUES ('img', 'kb1', 'chat.png', '" +
        picture.string() + "', 'ready')");
    // The picture's chunk has the same vector as the question, which makes it a closest match. The
    // file holds just the three letters PNG, whose base64 is the UE5H expected below.
    chunk("ci", "img", "image", std::vector<float>{1.0f, 0.0f});

    auto plain = assemble({user("avenant")}, {"kb1"});
    EXPECT_TRUE(plain.back()["content"].is_string());

    // The same question with a vision model: content turns from a string into a list of parts, the
    // text first and the picture after it.
    auto vision = assemble({user("avenant")}, {"kb1"}, std::nullopt, "llava:7b");
    const auto& parts = vision.back()["content"];
    ASSERT_TRUE(parts.is_array());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (json{{"type", "text"}, {"text", "avenant"}}));
    EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,UE5H");

    // Counted just before the call, so the comparison shows that a vision model alone, without a
    // base, starts no picture search.
    const auto calls = embed_calls();
    auto no_base = assemble({user("avenant")}, {}, std::nullopt, "llava:7b");
    EXPECT_TRUE(no_base.back()["content"].is_string());
    EXPECT_EQ(embed_calls(), calls);
}

TEST_F(PromptTest, APictureInTheKeyFoldersIsNeverAttached) {
    full_base();
    const char* old_home = std::getenv("HOME");
    // getenv points into the environment, which setenv may change, so the value is copied first.
    // After that, old only tells whether HOME was set at all.
    const std::string saved = old_home ? old_home : "";
    const fs::path home = tmp.path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path key = home / ".ssh" / "cle.png";
    write_text_file(key, "PNG");
    sql("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) VALUES ('img', 'kb1', 'cle.png', '" +
        key.string() + "', 'ready')");
    chunk("ci", "img", "image", std::vector<float>{1.0f, 0.0f});
    auto vision = assemble({user("avenant")}, {"kb1"}, std::nullopt, "llava:7b");
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    // A refused picture leaves the message as plain text; the turn itself still goes through.
    EXPECT_TRUE(vision.back()["content"].is_string()) << vision.back().dump();
}

// $HOME for the life of a test: the key folders are found through it.
class HomeAt {
  public:
    explicit HomeAt(const fs::path& home) {
        // An empty saved_ means HOME was not set, and the destructor then unsets it rather than
        // leaving an empty value. The environment belongs to the whole process, so two of these
        // must end in the reverse order of their making.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeAt() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // A copy would put HOME back a second time, at the end of its own life.
    HomeAt(const HomeAt&) = delete;
    HomeAt& operator=(const HomeAt&) = delete;

  private:
    std::optional<std::string> saved_;
};

TEST_F(PromptTest, OnlyRetrievedPicturesOutsideTheKeyFoldersOpen) {
    const fs::path home = tmp.path() / "home";
    const HomeAt at(home);
    write_text_file(home / ".ssh" / "cle.png", "PNG");
    write_text_file(tmp.path() / "photos" / "ok.png", "PNG");
    // Two ways to the key from an innocent path: a link in place of a folder on the way, and a
    // link in place of the file itself.
    fs::create_directory_symlink(home / ".ssh", tmp.path() / "photos" / "lien");
    fs::create_symlink(home / ".ssh" / "cle.png", tmp.path() / "photos" / "cle.png");
    const fs::path upload = lib::context_dir() / "kb1" / "envoi.png";
    write_text_file(upload, "PNG");
    // A plain open of a FIFO for reading blocks until someone writes, so this case would hang the
    // test if the opener did that.
    const fs::path fifo = tmp.path() / "photos" / "tube.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        bool opens;
    };
    const Case cases[] = {
        {tmp.path() / "photos" / "ok.png", true},
        {upload, true},
        {home / ".ssh" / "cle.png", false},
        {tmp.path() / "photos" / "lien" / "cle.png", false},
        {tmp.path() / "photos" / "cle.png", false},
        {fifo, false},  // never waits for a writer
        {tmp.path() / "photos" / "absente.png", false},
    };
    // Every path is put in the allowed set, the refused ones too, so a refusal in the table comes
    // from what the path leads to and not from the set.
    std::set<std::string> allowed;
    for (const auto& c : cases) allowed.insert(c.path.string());
    const auto open = picture_opener(allowed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(open(c.path.string()).has_value(), c.opens);
    }
    // The other half of the rule: a path that is not in the set is refused, whatever it leads to.
    const auto refused = open("/etc/hostname");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "accès refusé");
}

// A thread swaps the picture's folder for a link to ~/.ssh and back while it
// is attached: what is read is the picture or nothing, never the key.
TEST_F(PromptTest, APictureReadNeverLeadsOutUnderAFolderSwap) {
    const fs::path home = tmp.path() / "home";
    const HomeAt at(home);
    // Both folders hold a p.png with different content, "dehors" outside and "x" inside, so the
    // data URL tells which of the two was read.
    const fs::path outside = home / ".ssh", sub = tmp.path() / "photos" / "sub", real = tmp.path() / "photos" / "sub.real";
    write_text_file(outside / "p.png", "dehors");
    write_text_file(sub / "p.png", "x");
    const std::string path = (sub / "p.png").string();
    const ollama::ImageReadPolicy policy{.max_bytes = 1024, .open = picture_opener({path})};
    const std::string inside_url = "data:image/png;base64," + base::base64_encode("x");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // stop is looked at between rounds, so the last round is finished and the real folder is
        // back in its place when the thread ends.
        while (!stop.load()) {
            ::rename(sub.c_str(), real.c_str());
            ::symlink(outside.c_str(), sub.c_str());
            ::unlink(sub.c_str());
            ::rename(real.c_str(), sub.c_str());
        }
    });
    int outside_reads = 0, inside_reads = 0;
    for (int i = 0; i < 5000; ++i) {
        std::vector<json> messages{user("q")};
        // A refusal is a fair answer in the middle of a swap; those rounds are not counted.
        if (!ollama::attach_images_to_messages(messages, {path}, policy)) continue;
        const auto& url = messages[0]["content"][1]["image_url"]["url"];
        // Anything but the exact inside picture counts as a read from outside, so a partial or
        // mixed read would fail the test too.
        if (url == inside_url)
            ++inside_reads;
        else
            ++outside_reads;
    }
    // The thread is joined before the checks and before the temporary folder goes away, as it
    // works on paths inside it.
    stop = true;
    swapper.join();
    EXPECT_EQ(outside_reads, 0);
    // Without this, a run in which every read was refused would pass while showing nothing.
    EXPECT_GT(inside_reads, 0) << "the race was run";
}

TEST_F(PromptTest, AgentBlocksGoAfterTheLeadingSystemMessages) {
    full_base();
    auto project = projects::insert_project(store, "Projet", "", {"kb1"});
    ASSERT_TRUE(project);
    ASSERT_TRUE(projects::update_project_fields(store, project->id, {.system_instruction = "Projet !"}, std::nullopt));
    // B stands after the user's message to show that only the system messages at the head count:
    // the blocks go in between A and the question, and B stays last.
    std::vector<json> messages{sys("A"), user("avenant"), sys("B")};
    insert_agent_system_blocks(messages, Strings{"kb1"}, project->id, prompt);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], sys("A"));
    EXPECT_EQ(messages[1], sys("Projet !"));
    EXPECT_EQ(messages[2], sys("Réponds en juriste."));
    EXPECT_EQ(messages[3]["content"].get<std::string>().rfind(rag::project_rules_header, 0), 0u);
    EXPECT_EQ(messages[4], user("avenant"));
    // This way in adds only fixed blocks; with no search there are no excerpts, and no audit row
    // is written.
    EXPECT_TRUE(audit().empty());
    EXPECT_EQ(embed_calls(), 0u);
}

TEST_F(PromptTest, CodebaseBlockParts) {
    full_base();
    EXPECT_EQ(build_codebase_context(store, Strings{"kb1"}, "  "), std::nullopt);
    // With no match the answer is empty, not a header with nothing below it.
    EXPECT_EQ(build_codebase_context(store, Strings{"kb1"}, "introuvable"), std::nullopt);
    // The symbol's name matches, no document path does.
    ASSERT_TRUE(indexing::testing::write_rows(store, "d1", {}, {{link_id, "lib/x.rs", "loyer_calc", "fn", 3, "fn loyer_calc()"}}));
    // "loyer" is found inside the name loyer_calc, so part of a name is enough. The heading for
    // files is left out along with its empty list.
    EXPECT_EQ(build_codebase_context(store, Strings{"kb1"}, "loyer"),
              std::string(codebase_header) + "\n\n## Symboles pertinents\n- loyer_calc (fn) — lib/x.rs:3 — fn loyer_calc()");
    // Turning the link off hides its symbols although their rows stay in the store, and with no
    // file matching either the block is gone.
    ASSERT_TRUE(store::update_context_link_enabled(store, link_id, false));
    EXPECT_EQ(build_codebase_context(store, Strings{"kb1"}, "loyer"), std::nullopt);
}

}  // namespace
}  // namespace tolvaranix::chat_prompt
