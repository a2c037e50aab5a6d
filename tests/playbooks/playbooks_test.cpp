#include "playbooks/playbooks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "lib/settings_parts.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/recording_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/no_server_host.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::playbooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct AgentCall {
    std::string model;
    std::vector<json> conversation;
    std::vector<std::string> context_ids;
};

// Playbook runs inside real chat sessions, on a sealed store with linked
// folders, against a scripted agent loop.
class PlaybookTest : public ::testing::Test {
protected:
    PlaybookTest() {
        fs::create_directories(project);
        fs::create_directories(other);
        base = store::insert_knowledge_base(store, "Projet", "", lib::ContextLimitsSettings{})->id;
        project_link = store::insert_context_link(store, base, "folder", project.string(), true, std::nullopt)->id;

        services.start_ollama = [this]() -> Status {
            starts.fetch_add(1);
            if (start_error.empty()) return {};
            return fail(start_error);
        };
        services.get_default_model = [] { return std::string("llama3.2:3b"); };
        services.is_model_available = [this](std::string_view m) {
            return m == "llama3.2:3b" || m == "qwen3:8b" || (m == "openai:gpt-4o" && cloud_on);
        };
        services.run_agent_loop = [this](std::string_view model, std::vector<json> conversation,
                                         std::vector<std::string> context_ids, AgentStepCallback on_step,
                                         std::function<bool()> cancelled) -> Result<std::string> {
            {
                std::lock_guard lock(mutex);
                calls.push_back({std::string(model), conversation, context_ids});
            }
            return agent(on_step, cancelled);
        };
        services.links.get_context_link = [this](const std::string& id) { return store::get_context_link(store, id); };
        services.links.list_knowledge_base_links = [this](const std::string& kb) {
            return store::list_knowledge_base_links(store, kb);
        };
        services.links.list_all_context_links = [this] { return store::list_all_context_links(store); };
        services.notify_done = [this](std::string_view body) {
            std::lock_guard lock(mutex);
            notices.emplace_back(body);
        };
        agent = [](const AgentStepCallback& step, const std::function<bool()>&) -> Result<std::string> {
            step(1, "mcp/builtin-fs/list_dir", "ok");
            step(2, "mcp/builtin-fs/read_file", "ok");
            return std::string("Voici le résumé.");
        };

        chat_queue::ChatSessionServices s;
        s.run_playbook = [this](const records::WsEnvelope& e, const relay::RelaySink& k,
                                const chat_queue::CancelFlag& c) { return run_playbook(e, k, c, services); };
        sessions = std::make_unique<chat_queue::ChatSessions>(s);
    }
    ~PlaybookTest() override { sessions.reset(); }

    // Runs one "playbook.run" to its end; answers the frames of the request
    // as "type payload", "host.status" left out.
    std::vector<std::string> run(json payload) {
        sessions->enqueue_chat_request(chat_queue::ChatSessionKind::playbook,
                                       {"playbook.run", std::move(payload), std::string("p1")}, rec.sink);
        for (int i = 0; i < 10000 && !sessions->idle(); ++i) std::this_thread::sleep_for(1ms);
        std::vector<std::string> out;
        for (const auto& e : rec.writer->envelopes()) {
            if (e["type"] == "host.status") continue;
            EXPECT_EQ(e["requestId"], "p1");
            out.push_back(e["type"].get<std::string>() + " " + e["payload"].dump());
        }
        return out;
    }
    static std::string delta(const std::string& text) { return "chat.delta " + json{{"content", text}}.dump(); }
    static std::string error(const std::string& text) { return "chat.error " + json{{"message", text}}.dump(); }
    const std::string notice = delta("Chargement du modèle sur votre PC…\n\n");
    const std::string header = delta("**Playbook : Résumer dossier**\n\n");

    testing::TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    fs::path project = root / "projet";
    fs::path other = root / "ailleurs";
    store::ContextStore store{root / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)};
    std::string base, project_link;

    PlaybookServices services;
    std::function<Result<std::string>(const AgentStepCallback&, const std::function<bool()>&)> agent;
    std::atomic<int> starts{0};
    std::string start_error;
    bool cloud_on = false;
    std::mutex mutex;  // guards: calls, notices
    std::vector<AgentCall> calls;
    std::vector<std::string> notices;
    testing::RecordingSink rec = testing::make_recording_sink();
    std::unique_ptr<chat_queue::ChatSessions> sessions;
};

TEST_F(PlaybookTest, ASuccessfulRunStreamsNoticeHeaderStepsAndAnswerThenDone) {
    const auto frames = run({{"playbookId", "summarize-folder"}, {"contextIds", {base, 3}}});
    EXPECT_EQ(frames, (std::vector<std::string>{notice, header,
                                                delta("Étape 1 — `mcp/builtin-fs/list_dir` (ok)…\n"),
                                                delta("Étape 2 — `mcp/builtin-fs/read_file` (ok)…\n"),
                                                delta("\n\n---\n\nVoici le résumé."), "chat.done {}"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, "llama3.2:3b") << "no model: the default one";
    EXPECT_EQ(calls[0].context_ids, std::vector<std::string>{base});
    ASSERT_EQ(calls[0].conversation.size(), 1u);
    EXPECT_EQ(calls[0].conversation[0],
              (json{{"role", "user"},
                    {"content",
                     "Résume le dossier lié : " + project.string() +
                         "\nCommence par list_dir sur ce chemin, lis les fichiers importants avec read_file.\n"
                         "Place le résumé final dans un bloc ```artifact (title: Résumé du dossier, type: markdown) "
                         "avec objectif, fichiers clés, thèmes et points d'attention en français.\n"
                         "Une courte phrase d'introduction peut rester hors du bloc."}}));
    EXPECT_EQ(notices, std::vector<std::string>{"Playbook « Résumer dossier » terminé."});
    EXPECT_EQ(starts.load(), 2) << "once at the start, once more for a local model";
    EXPECT_EQ(chat_queue::format_agent_step_line(12, "", "ok"), "Étape 12 — `` (ok)…\n");
}

TEST_F(PlaybookTest, RequestAndModelFailuresEndBeforeTheHeader) {
    struct Case {
        json payload;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"playbookId", "inconnu"}}, "Playbook inconnu : inconnu"},
        {{{"playbookId", ""}}, "playbookId requis"},
        {{{"playbookId", 5}}, "playbookId requis"},
        {json::array(), "playbookId requis"},
        {{{"playbookId", "summarize-folder"}, {"model", "absent:1b"}},
         "Le modèle « absent:1b » n'est pas disponible. Téléchargez-le depuis le gestionnaire de modèles."},
        {{{"playbookId", "summarize-folder"}, {"model", "anthropic:claude"}},
         "Le modèle « anthropic:claude » n'est pas disponible. Configurez la clé API et activez le fournisseur dans "
         "l'app Host."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        rec = testing::make_recording_sink();
        EXPECT_EQ(run(c.payload), (std::vector<std::string>{notice, error(c.message)}));
    }
    rec = testing::make_recording_sink();
    start_error = "Ollama ne démarre pas.";
    EXPECT_EQ(run({{"playbookId", "summarize-folder"}}), (std::vector<std::string>{notice, error(start_error)}));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(PlaybookTest, AnEnabledCloudModelSkipsTheSecondStartAndReachesTheAgent) {
    cloud_on = true;
    agent = [](const AgentStepCallback&, const std::function<bool()>&) -> Result<std::string> {
        return fail("Le modèle « openai:gpt-4o » n'est pas installé sur ce PC.");
    };
    EXPECT_EQ(run({{"playbookId", "summarize-folder"}, {"model", "openai:gpt-4o"}}),
              (std::vector<std::string>{notice, header,
                                        error("Le modèle « openai:gpt-4o » n'est pas installé sur ce PC.")}));
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(calls.at(0).model, "openai:gpt-4o");
}

TEST_F(PlaybookTest, TheFolderRule) {
    const auto folder_of_last_call = [&] {
        const std::string content = calls.back().conversation.at(0)["content"];
        return content.substr(0, content.find('\n'));
    };
    fs::create_directories(project / "src");
    const std::string other_link =
        store::insert_context_link(store, base, "folder", (root / "zz").string(), true, std::nullopt)->id;
    fs::create_directories(root / "zz");

    // A path wins over a link; it must lie inside an enabled link.
    run({{"playbookId", "summarize-folder"}, {"path", (project / "src").string()}, {"linkId", other_link}});
    EXPECT_EQ(folder_of_last_call(), "Résume le dossier lié : " + (project / "src").string());
    // An empty path counts as none: the link is used.
    run({{"playbookId", "summarize-folder"}, {"path", ""}, {"linkId", other_link}});
    EXPECT_EQ(folder_of_last_call(), "Résume le dossier lié : " + (root / "zz").string());

    rec = testing::make_recording_sink();
    const auto outside = run({{"playbookId", "summarize-folder"}, {"path", other.string()}});
    EXPECT_EQ(outside, (std::vector<std::string>{notice, error("Chemin hors périmètre autorisé : " + other.string())}));

    // The bases' first enabled link that is not a file, else any such link.
    const std::string files_base = store::insert_knowledge_base(store, "Fichiers", "", {})->id;
    ASSERT_TRUE(store::insert_context_link(store, files_base, "file", (root / "a.txt").string(), true, std::nullopt));
    run({{"playbookId", "summarize-folder"}, {"contextIds", {files_base}}});
    EXPECT_EQ(folder_of_last_call(), "Résume le dossier lié : " + project.string());

    ASSERT_TRUE(store::update_context_link_enabled(store, project_link, false));
    ASSERT_TRUE(store::update_context_link_enabled(store, other_link, false));
    rec = testing::make_recording_sink();
    EXPECT_EQ(run({{"playbookId", "summarize-folder"}}),
              (std::vector<std::string>{
                  notice, error("Aucun dossier lié — liez un dossier dans l'app Host ou "
                                                      "sélectionnez un lien.")}));
}

TEST_F(PlaybookTest, ACancelSeenByTheAgentEndsWithAnnuleAndOneAfterItWithDone) {
    agent = [this](const AgentStepCallback& step, const std::function<bool()>& cancelled) -> Result<std::string> {
        step(1, "mcp/builtin-fs/list_dir", "ok");
        sessions->cancel_chat_request({"chat.cancel", json::object(), std::string("p1")});
        if (cancelled()) return fail("Annulé");
        return std::string("jamais");
    };
    EXPECT_EQ(run({{"playbookId", "summarize-folder"}}),
              (std::vector<std::string>{notice, header, delta("Étape 1 — `mcp/builtin-fs/list_dir` (ok)…\n"),
                                        error("Annulé")}));

    rec = testing::make_recording_sink();
    agent = [this](const AgentStepCallback&, const std::function<bool()>&) -> Result<std::string> {
        // Past the loop's last check: the answer comes back all the same.
        sessions->cancel_chat_request({"chat.cancel", json::object(), std::string("p1")});
        return std::string("réponse tardive");
    };
    EXPECT_EQ(run({{"playbookId", "summarize-folder"}}), (std::vector<std::string>{notice, header, "chat.done {}"}));
    EXPECT_TRUE(notices.empty());
}

TEST_F(PlaybookTest, AnEmptyAnswerHasNoSeparatorButIsNotified) {
    agent = [](const AgentStepCallback&, const std::function<bool()>&) -> Result<std::string> { return std::string(); };
    EXPECT_EQ(run({{"playbookId", "summarize-folder"}}), (std::vector<std::string>{notice, header, "chat.done {}"}));
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(PlaybookTest, AFailedPieceStopsThePiecesButTheRunStillEnds) {
    rec.writer->fail_from(3);  // host.status, notice, then the header fails
    const auto frames = run({{"playbookId", "summarize-folder"}});
    EXPECT_EQ(frames, std::vector<std::string>{notice});
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(sessions->active_sessions(), 0u);
}

// A playbook on a host without the server never installs it.
TEST(PlaybookHost, NeverInstallsTheServer) {
    testing::NoServerHost host;
    const auto status = PlaybookServices::for_host(*host.runtime).start_ollama();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Ollama non installé");
    EXPECT_FALSE(host.install_attempted());
}

}  // namespace
}  // namespace tolvaranix::playbooks
