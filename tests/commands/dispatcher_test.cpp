// The command table, the dispatcher's matching and the argument and answer
// rules every command shares.
#include "commands/dispatcher.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include "app/context.hpp"
#include "commands/command_fixture.hpp"
#include "commands/command_names.hpp"

namespace tolvaranix::commands {
namespace {

using testing::Answer;
using testing::err;
using testing::ok;

const std::set<std::string> kRefused = {"local_chat",           "cancel_local_chat",       "start_agent_job",
                                        "get_user_memory",      "add_user_memory_fact",    "delete_user_memory_fact",
                                        "set_user_memory_enabled", "cancel_background_job",
                                        "restart_background_services"};

TEST(CommandTable, HoldsTheSixtySixNamesOnce) {
    std::set<std::string_view> names;
    int kinds[3] = {0, 0, 0};
    for (std::string_view name : testing::kCommandNames) {
        const CommandEntry* e = find_command(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->name, name);
        names.insert(e->name);
        ++kinds[static_cast<int>(e->kind)];
        ASSERT_NE(e->run, nullptr);
    }
    EXPECT_EQ(names.size(), 66u);
    EXPECT_EQ(kinds[static_cast<int>(CommandKind::inline_command)], 12);
    EXPECT_EQ(kinds[static_cast<int>(CommandKind::sync_command)], 32);
    EXPECT_EQ(kinds[static_cast<int>(CommandKind::async_command)], 22);
    std::set<std::size_t> lengths;
    for (auto n : names) lengths.insert(n.size());
    EXPECT_EQ(*lengths.begin(), 8u);
    EXPECT_EQ(*lengths.rbegin(), 37u);
    for (std::size_t l = 28; l <= 36; ++l) EXPECT_FALSE(lengths.count(l)) << l;
    EXPECT_FALSE(lengths.count(9));
}

// Every one-byte change of every name (each byte replaced, dropped, or a byte
// added at either end) names no command, unless it lands on another name.
TEST(CommandTable, OneByteMutationsOfEveryNameMatchNothing) {
    std::set<std::string> names;
    for (std::string_view name : testing::kCommandNames) names.emplace(name);
    for (const std::string& name : names) {
        std::vector<std::string> mutants;
        for (std::size_t i = 0; i < name.size(); ++i) {
            std::string changed = name;
            changed[i] = static_cast<char>(changed[i] ^ 0x20);  // case flip for letters, '_' becomes DEL
            mutants.push_back(changed);
            std::string dropped = name;
            dropped.erase(i, 1);
            mutants.push_back(dropped);
        }
        mutants.push_back(name + " ");
        mutants.push_back(" " + name);
        mutants.push_back(name + "s");
        for (const std::string& m : mutants) {
            if (names.count(m)) continue;
            EXPECT_EQ(find_command(m), nullptr) << m;
        }
    }
    EXPECT_EQ(find_command(""), nullptr);
    EXPECT_EQ(find_command("open_urls"), nullptr);  // 9 bytes
    EXPECT_EQ(find_command(std::string(30, 'a')), nullptr);
    EXPECT_NE(find_command("pull_models"), find_command("pull_model"));
    EXPECT_NE(find_command("restart_background_services"), find_command("start_background_services"));
}

// The window's access list lets through exactly the 56 granted names and
// the job list; the nine others are refused with the access text before any
// command runs.
TEST(CommandTable, TheWindowIsRefusedExactlyTheNineUngrantedNames) {
    auto context = app::create_app_context();
    ASSERT_TRUE(context) << context.error();
    app::CallSite site{"main", "main", true, "tolvaranix://localhost/index.html"};
    int granted = 0;
    for (std::string_view name : testing::kCommandNames) {
        auto admitted = app::check_access(context->access.main_window, name, site);
        if (kRefused.count(std::string(name))) {
            ASSERT_FALSE(admitted) << name;
            EXPECT_EQ(admitted.error(), "Command " + std::string(name) + " not allowed by ACL");
        } else {
            EXPECT_TRUE(admitted) << name;
            ++granted;
        }
    }
    EXPECT_EQ(granted, 57);
}

class Dispatch : public testing::CommandFixture {
protected:
    // Dispatches without waiting; the answers are noted in arrival order.
    void post(std::string name, nlohmann::json args = nlohmann::json::object()) {
        dispatcher->dispatch(platform::Invocation{name, std::move(args), {}, nullptr},
                             platform::Responder([this, name](bool, std::string) {
                                 std::lock_guard lock(order_mutex);
                                 order.push_back(name);
                             }));
    }
    std::vector<std::string> arrived() {
        std::lock_guard lock(order_mutex);
        return order;
    }

    std::mutex order_mutex;
    std::vector<std::string> order;
};

// Inline and synchronous calls answer one after the other in call order,
// unknown names included; an asynchronous call does not wait behind them.
TEST_F(Dispatch, CommandThreadKeepsCallOrderAndAsyncCommandsDoNotQueueBehindIt) {
    std::atomic<bool> release{false};
    services_override = [&](CommandServices& s) {
        s.hardware.cpu_cores = [&] {
            hold_until(release);
            return std::uint64_t{4};
        };
    };
    dispatcher = std::make_unique<Dispatcher>(services());
    post("get_hardware_info");
    post("nom_inconnu");
    post("get_default_data_dir");
    post("pull_model");  // its argument error comes from a lane of its own
    ASSERT_TRUE(testing::wait_until_true([&] { return arrived().size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(arrived(), std::vector<std::string>{"pull_model"});
    release = true;
    ASSERT_TRUE(testing::wait_until_true([&] { return arrived().size() == 4; }));
    EXPECT_EQ(arrived(), (std::vector<std::string>{"pull_model", "get_hardware_info", "nom_inconnu", "get_default_data_dir"}));
}

// 1 000 inline, synchronous and unknown calls answer in call order. Now and
// then a call holds its thread until a later call has answered or a second
// has passed: on one command thread no later call can answer
// meanwhile, on two the next one does, every time.
TEST_F(Dispatch, AThousandMixedCallsAnswerInCallOrder) {
    constexpr int kCalls = 1000;
    constexpr int kHoldEvery = 250;
    std::mutex seen_mutex;
    std::vector<int> seen;  // guarded by seen_mutex
    std::atomic<int> holds_started{0};
    services_override = [&](CommandServices& s) {
        s.hardware.cpu_cores = [&] {
            // A FIFO queue starts the holding calls in call order.
            const int mine = kHoldEvery * holds_started++;
            auto later_answered = [&] {
                std::lock_guard lock(seen_mutex);
                for (int i : seen)
                    if (i > mine) return true;
                return false;
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!later_answered() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::uint64_t{4};
        };
    };
    dispatcher = std::make_unique<Dispatcher>(services());
    const std::vector<std::string> kinds = {"get_default_data_dir", "nom_inconnu", "get_host_settings",
                                            "list_knowledge_bases", "get_credentials"};
    for (int i = 0; i < kCalls; ++i) {
        const std::string name = i % kHoldEvery == 0 ? "get_hardware_info" : kinds[i % kinds.size()];
        dispatcher->dispatch(platform::Invocation{name, nlohmann::json::object(), {}, nullptr},
                             platform::Responder([&, i](bool, std::string) {
                                 std::lock_guard lock(seen_mutex);
                                 seen.push_back(i);
                             }));
    }
    ASSERT_TRUE(testing::wait_until_true(
        [&] {
            std::lock_guard lock(seen_mutex);
            return seen.size() == kCalls;
        },
        std::chrono::seconds(60)));
    std::lock_guard lock(seen_mutex);
    int inversions = 0;
    for (std::size_t i = 1; i < seen.size(); ++i)
        if (seen[i] < seen[i - 1]) ++inversions;
    EXPECT_EQ(inversions, 0);
}

// Which lane each command runs on: control and status commands never share
// a lane with long work, those that can wait on a peer or a process start
// never share one with those that only check and queue a job;
// export, a synchronous command, runs as long work.
TEST(DispatchLanes, ControlCommandsHaveLanesOfTheirOwn) {
    const std::set<std::string_view> status = {"get_host_status", "check_ollama"};
    const std::set<std::string_view> waiting = {"unpair_host",       "complete_pairing",    "start_background_services",
                                                "restart_background_services", "check_for_updates",
                                                "install_host_update", "ensure_ollama_running"};
    const std::set<std::string_view> control = {"sync_context_link", "sync_all_context_links", "ensure_embedding_model"};
    for (std::string_view name : testing::kCommandNames) {
        ASSERT_NE(find_command(name), nullptr) << name;
        const CommandEntry& e = *find_command(name);
        const Lane lane = command_lane(e);
        if (status.count(e.name))
            EXPECT_EQ(lane, Lane::status) << e.name;
        else if (waiting.count(e.name))
            EXPECT_EQ(lane, Lane::waiting) << e.name;
        else if (control.count(e.name))
            EXPECT_EQ(lane, Lane::control) << e.name;
        else if (e.kind == CommandKind::async_command || e.name == "export_knowledge_base")
            EXPECT_EQ(lane, Lane::long_work) << e.name;
        else
            EXPECT_EQ(lane, Lane::command_thread) << e.name;
    }
}

// With every long slot held and the long queue full, the next long call is
// answered at once with the lane's text, and the status reads, the control
// commands and the command thread still answer within their own cost.
TEST_F(Dispatch, ControlAndStatusCommandsAnswerWhileEveryLongSlotIsHeld) {
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    services_override = [&](CommandServices& s) {
        s.store = [&]() -> store::ContextStore& {
            ++held;
            hold_until(release);
            return store;
        };
    };
    dispatcher = std::make_unique<Dispatcher>(services(), LaneSizes{.long_threads = 4, .long_queue = 2});
    std::atomic<int> long_answers{0};
    auto export_call = [](int i) {
        return platform::Invocation{"export_knowledge_base", {{"kbId", "kb" + std::to_string(i)}, {"destPath", "/x.zip"}},
                                    {}, nullptr};
    };
    auto post_long = [&](int i) {
        dispatcher->dispatch(export_call(i), platform::Responder([&](bool, std::string) { ++long_answers; }));
    };
    for (int i = 0; i < 4; ++i) post_long(i);
    ASSERT_TRUE(testing::wait_until_true([&] { return held.load() == 4; }, std::chrono::seconds(10)))
        << held.load() << " en attente, " << long_answers.load() << " réponse(s)";
    post_long(4);
    post_long(5);
    auto refused = std::make_shared<std::promise<Answer>>();
    auto refusal = refused->get_future();
    dispatcher->dispatch(export_call(6),
                         platform::Responder([refused](bool o, std::string t) { refused->set_value({o, t}); }));
    ASSERT_EQ(refusal.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(refusal.get(), err(lane_full_text(Lane::long_work)));

    struct Case {
        std::string command;
        nlohmann::json args;
    };
    const std::vector<Case> cases = {
        {"get_host_status", nlohmann::json::object()},  {"check_ollama", nlohmann::json::object()},
        {"unpair_host", nlohmann::json::object()},      {"get_default_data_dir", nlohmann::json::object()},
        {"get_host_settings", nlohmann::json::object()}, {"save_cloud_provider_key", {{"providerId", "x"}, {"apiKey", "k"}}},
    };
    for (const Case& c : cases) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        dispatcher->dispatch(platform::Invocation{c.command, c.args, {}, nullptr},
                             platform::Responder([answered](bool o, std::string t) { answered->set_value({o, t}); }));
        // Their own cost is well under this; held behind the long work they never answer.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.command;
        EXPECT_NE(future.get().text, lane_full_text(Lane::long_work)) << c.command;
    }
    EXPECT_EQ(long_answers.load(), 0);
    release = true;
    ASSERT_TRUE(testing::wait_until_true([&] { return long_answers.load() == 6; }));
}

// A backend that takes connections and never answers: the kernel completes
// them in the listen queue; closing the listener resets them all.
class SilentBackend {
public:
    SilentBackend() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "écoute impossible sur 127.0.0.1";
        port_ = ntohs(addr.sin_port);
    }
    ~SilentBackend() { hang_up(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Six pairings against a backend that never answers, each held up to its
// 30 s limit: those past the pairing's own bound are refused at once, and a
// link's sync (the model server down, the embedding model missing) is
// answered with its job within its own cost, while the pairings still wait.
TEST_F(Dispatch, HeldPairingsHoldNeitherTheSyncNorMoreThanTheirOwnBound) {
    SilentBackend backend;
    std::vector<std::future<Answer>> pairings;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        auto answered = std::make_shared<std::promise<Answer>>();
        pairings.push_back(answered->get_future());
        dispatcher->dispatch(
            platform::Invocation{"complete_pairing",
                                 {{"code", "123456"}, {"name", "Poste " + std::to_string(i)}, {"supabaseUrl", backend.url()}},
                                 {},
                                 nullptr},
            platform::Responder([answered](bool o, std::string t) { answered->set_value({o, t}); }));
    }
    const LaneSizes sizes;
    const std::size_t accepted = sizes.waiting_threads + sizes.waiting_queue;
    ASSERT_LT(accepted, pairings.size());
    for (std::size_t i = accepted; i < pairings.size(); ++i) {
        if (pairings[i].wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "appairage " << i << " accepté au-delà de la borne des appairages";
            continue;
        }
        EXPECT_EQ(pairings[i].get(), err(lane_full_text(Lane::waiting))) << "appairage " << i;
    }

    auto synced = std::make_shared<std::promise<Answer>>();
    auto sync = synced->get_future();
    const auto asked = std::chrono::steady_clock::now();
    dispatcher->dispatch(platform::Invocation{"sync_context_link", {{"linkId", "lien-inconnu"}}, {}, nullptr},
                         platform::Responder([synced](bool o, std::string t) { synced->set_value({o, t}); }));
    // A store check and a queued job: far under the pairings' 30 s.
    ASSERT_EQ(sync.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "la synchronisation attend les appairages";
    const auto took = std::chrono::steady_clock::now() - asked;
    const Answer a = sync.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(nlohmann::json::parse(a.text).is_string()) << a.text;
    for (std::size_t i = 0; i < accepted; ++i)
        EXPECT_NE(pairings[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << "appairage " << i;
    std::printf("synchronisation répondue en %lld ms, %zu appairages tenus depuis %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), accepted,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()));

    // Let go, the held pairings fail on their own.
    backend.hang_up();
    for (std::size_t i = 0; i < accepted; ++i) {
        ASSERT_EQ(pairings[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << "appairage " << i;
        EXPECT_FALSE(pairings[i].get().ok) << "appairage " << i;
    }
}

TEST_F(Dispatch, NamesOutsideTheTableAreNotFoundAsSent) {
    for (std::string name : {"get_host_status ", "Get_host_status", "get_host_statu", "GET_HOST_STATUS", "", "nom_inconnu",
                             "set_knowledge_base_system_instructioN", "set_knowledge_base_system_instructio"}) {
        EXPECT_EQ(call(name), err("Command " + name + " not found")) << name;
    }
    auto found = std::make_shared<std::promise<Answer>>();
    bool matched = dispatcher->dispatch(platform::Invocation{"plugin:app|version", {}, {}, nullptr},
                                        platform::Responder([found](bool o, std::string t) { found->set_value({o, t}); }));
    EXPECT_FALSE(matched);
    EXPECT_EQ(found->get_future().get(), err("Command plugin:app|version not found"));
}

// The argument error texts: the key, the quoted label, then the reason.
TEST_F(Dispatch, ArgumentErrorsFollowOneTemplate) {
    using nlohmann::json;
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"list_context_links", json::object(),
         R"(invalid args `kbId` for command `"list_context_links"`: command "list_context_links" missing required key kbId)"},
        {"list_context_links", {{"kbId", nullptr}},
         R"(invalid args `kbId` for command `"list_context_links"`: invalid type: null, expected a string)"},
        {"list_context_links", {{"kbId", 7}},
         R"(invalid args `kbId` for command `"list_context_links"`: invalid type: integer `7`, expected a string)"},
        {"set_context_link_enabled", {{"linkId", "l"}, {"enabled", "true"}},
         R"(invalid args `enabled` for command `"set_context_link_enabled"`: invalid type: string "true", expected a boolean)"},
        {"collect_gh_pr_diff", {{"repoPath", "/x"}, {"prNumber", -1}},
         R"(invalid args `prNumber` for command `"collect_gh_pr_diff"`: invalid value: integer `-1`, expected u32)"},
        {"collect_gh_pr_diff", {{"repoPath", "/x"}, {"prNumber", 4294967296LL}},
         R"(invalid args `prNumber` for command `"collect_gh_pr_diff"`: invalid value: integer `4294967296`, expected u32)"},
        {"list_audit_log", {{"limit", 1.5}},
         R"(invalid args `limit` for command `"list_audit_log"`: invalid type: floating point `1.5`, expected u32)"},
        // The second key fails although the first names no provider: both are read first.
        {"save_cloud_provider_key", {{"providerId", "OpenAI"}},
         R"(invalid args `apiKey` for command `"save_cloud_provider_key"`: command "save_cloud_provider_key" missing required key apiKey)"},
        {"create_project", {{"name", "p"}, {"description", "d"}, {"knowledgeBaseIds", {"a", 1}}},
         R"(invalid args `knowledgeBaseIds` for command `"create_project"`: invalid type: integer `1`, expected a string)"},
        // Asynchronous commands read their arguments with the same readers.
        {"pull_model", json::object(),
         R"(invalid args `model` for command `"pull_model"`: command "pull_model" missing required key model)"},
        {"link_context_folder", {{"kbId", "k"}, {"path", "/p"}},
         R"(invalid args `recursive` for command `"link_context_folder"`: command "link_context_folder" missing required key recursive)"},
        {"save_host_settings", json::object(),
         R"(invalid args `settings` for command `"save_host_settings"`: command "save_host_settings" missing required key settings)"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), err(c.text)) << c.command << " " << c.args.dump();
}

}  // namespace
}  // namespace tolvaranix::commands
