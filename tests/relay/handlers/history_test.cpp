/*
 * Drives the history handlers for save, get, list, fork, branches and delete through whole request
 * frames and checks the replies, the recorded events and the files written. Threads are made by
 * real saves and forks, and the ids in those replies feed the later requests, so the steps within
 * a test depend on their order. Some replies are compared as exact text, which pins key order and
 * null fields, and others are parsed first. Requests whose number spelling matters are written as
 * raw text instead of being built from JSON values.
 */
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/handlers/history.hpp"
#include "relay/handlers/tool_fixture.hpp"

namespace tolvaranix::relay_handlers {
namespace {

using testing::frame;
using testing::ToolHandler;
using testing::wire;
using testing::ToolHandlerTest;
using nlohmann::json;

using HistoryHandlers = ToolHandlerTest;

// The message goes in without JSON escaping, so it must hold no quote or backslash. Doubled braces
// are fmt's escape for a single one.
std::string history_error(std::string_view message) {
    return fmt::format(R"({{"type":"history.error","payload":{{"message":"{}"}},"requestId":"req-1"}})", message);
}


// Follows one thread id through a first save, a read and a second save that overwrites it.
TEST_F(HistoryHandlers, SaveGetAndSaveAgainReplacesTheConversation) {
    // The input mixes valid and invalid entries: the system message, the assistant message whose
    // content is an object and the context id 7 are dropped without an error. Two messages and two
    // context ids remain.
    const auto saved = json::parse(call_one(handle_history_save, wire("history.save", {
        {"title", "Révision"}, {"model", "llama3.2:3b"}, {"contextIds", {"kb-1", 7, "kb-2"}},
        {"messages", {{{"role", "system"}, {"content", "caché"}},
                      {{"role", "user"}, {"content", "Bonjour"}},
                      {{"role", "assistant"}, {"content", {{"type", "text"}}}},
                      {{"role", "assistant"}, {"content", "Salut !"}}}}})));
    // Stops on an error reply, because reading a missing threadId from a const json is undefined.
    ASSERT_EQ(saved["type"], "history.saved");
    const std::string id = saved["payload"]["threadId"];
    // Parsing and dumping sorts the keys, so payload comes before type here, while the raw frames
    // compared below start with type.
    EXPECT_EQ(saved.dump(), fmt::format(R"({{"payload":{{"threadId":"{}"}},"requestId":"req-1","type":"history.saved"}})", id));

    // The id and times are not known in advance, so a first get is parsed to obtain them and a
    // second one is compared as exact text.
    const auto got = json::parse(call_one(handle_history_get, wire("history.get", {{"threadId", id}})));
    const json thread = got["payload"]["thread"];
    const std::string created = thread["createdAt"], updated = thread["updatedAt"];
    EXPECT_EQ(call_one(handle_history_get, wire("history.get", {{"threadId", id}})),
              fmt::format(R"({{"type":"history.get","payload":{{"messages":[{{"content":"Bonjour","role":"user"}},)"
                          R"({{"content":"Salut !","role":"assistant"}}],"thread":{{"contextIds":["kb-1","kb-2"],)"
                          R"("createdAt":"{1}","forkAtIndex":null,"id":"{0}","messageCount":2,"model":"llama3.2:3b",)"
                          R"("parentThreadId":null,"rootThreadId":"{0}","title":"Révision","updatedAt":"{2}"}}}},"requestId":"req-1"}})",
                          id, created, updated));
    // One event after one save and two gets: reading a thread records nothing.
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{
                                     fmt::format(R"(history.saved {{"messageCount":2,"threadId":"{}","title":"Révision"}})", id)}));

    // Saved again with fewer messages and a blank title: only the new ones stay, the creation time too.
    const std::string long_question(80, 'q');
    // Sending the known threadId turns the save into a replacement, and the reply returns the same
    // id.
    EXPECT_EQ(payload_of(handle_history_save, wire("history.save", {
                  {"threadId", id}, {"title", "  "}, {"messages", {{{"role", "user"}, {"content", long_question}}}}})),
              json({{"threadId", id}}));
    const auto again = payload_of(handle_history_get, wire("history.get", {{"threadId", id}}));
    EXPECT_EQ(again["messages"], json::parse(fmt::format(R"([{{"content":"{}","role":"user"}}])", long_question)));
    EXPECT_EQ(again["thread"]["createdAt"], created);
    // A blank title is replaced by the first 60 characters of the user's question, here 60 of the
    // 80 letters q.
    EXPECT_EQ(again["thread"]["title"], std::string(60, 'q'));
    // The second save named no model, and the earlier one is not carried over.
    EXPECT_TRUE(again["thread"]["model"].is_null());
    // The event holds the title as it was sent, two spaces, not the one derived for the thread.
    EXPECT_EQ(recorded_events().back(), fmt::format(R"(history.saved {{"messageCount":1,"threadId":"{}","title":"  "}})", id));
}

// Bad input gets a history.error frame with the request's id. A missing key, an empty string, a
// wrong type and a payload that is not an object share the "requis" message, while a well-formed
// but unknown id gives "introuvable".
TEST_F(HistoryHandlers, RefusalsAndStoreErrors) {
    struct Case {
        ToolHandler handler;
        const char* type;
        json payload;
        std::string message;
    };
    // The save cases show that a list whose messages are all filtered out counts as empty: a lone
    // system message or a content array is refused just like a payload without messages.
    const std::vector<Case> cases = {
        {handle_history_get, "history.get", json::object(), "threadId requis"},
        {handle_history_get, "history.get", {{"threadId", ""}}, "threadId requis"},
        {handle_history_get, "history.get", {{"threadId", 12}}, "threadId requis"},
        {handle_history_get, "history.get", json::array({"t"}), "threadId requis"},
        {handle_history_get, "history.get", {{"threadId", "inconnu"}}, "Conversation introuvable"},
        {handle_history_delete, "history.delete", {{"threadId", nullptr}}, "threadId requis"},
        {handle_history_fork, "history.fork", {{"parentThreadId", ""}}, "parentThreadId requis"},
        {handle_history_fork, "history.fork", {{"parentThreadId", "inconnu"}}, "Conversation introuvable"},
        {handle_history_branches, "history.branches", {{"rootThreadId", 3}}, "rootThreadId requis"},
        {handle_history_save, "history.save", {{"messages", {{{"role", "system"}, {"content", "x"}}}}},
         "Aucun message à enregistrer"},
        {handle_history_save, "history.save", {{"messages", {{{"role", "user"}, {"content", json::array({"morceau"})}}}}},
         "Aucun message à enregistrer"},
        {handle_history_save, "history.save", json::object(), "Aucun message à enregistrer"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_one(c.handler, wire(c.type, c.payload)), history_error(c.message)) << c.payload;
    // A refused save logs nothing; a delete of nothing and the family of nothing are no errors.
    EXPECT_TRUE(recorded_events().empty());
    EXPECT_EQ(call_one(handle_history_delete, wire("history.delete", {{"threadId", "inconnu"}})),
              R"({"type":"history.deleted","payload":{},"requestId":"req-1"})");
    EXPECT_EQ(call_one(handle_history_branches, wire("history.branches", {{"rootThreadId", "inconnu"}})),
              R"({"type":"history.branches","payload":{"threads":[]},"requestId":"req-1"})");
    // Without a requestId the reply carries null.
    EXPECT_EQ(call_one(handle_history_get, frame(R"({"type":"history.get","payload":{}})")),
              R"({"type":"history.error","payload":{"message":"threadId requis"},"requestId":null})");
}

// A limit counts only when written as an integer from 0 to 4294967295; anything else falls back to
// 50 without an error.
TEST_F(HistoryHandlers, ListTakesOnlyAPlainCount) {
    EXPECT_EQ(call_one(handle_history_list, wire("history.list", json::object())),
              R"({"type":"history.list","payload":{"threads":[]},"requestId":"req-1"})");
    // 55 threads are more than the default of 50, so a fallback (50 listed) can be told from a
    // large accepted limit (55 listed).
    for (int i = 0; i < 55; ++i)
        ASSERT_EQ(json::parse(call_one(handle_history_save, wire("history.save", {
                      {"title", fmt::format("t{}", i)}, {"messages", {{{"role", "user"}, {"content", "x"}}}}})))["type"],
                  "history.saved");

    struct Case {
        std::string limit;  // as written on the wire; empty: no key
        std::size_t threads;
    };
    // 0 is honoured and lists nothing. 20.0 and 1e2 are whole numbers but parse as floating point,
    // so they fall back. 4294967295 is the largest 32-bit unsigned value and is accepted; one more
    // is not.
    const std::vector<Case> cases = {
        {"20", 20},  {"0", 0},       {"20.0", 50}, {"1e2", 50},       {"2.5", 50}, {"-1", 50},
        {"4294967296", 50}, {"\"20\"", 50}, {"null", 50}, {"", 50}, {"4294967295", 55},
    };
    for (const auto& c : cases) {
        // The limit is spliced in as text, since a json value would not keep a spelling such as
        // 1e2.
        const std::string payload = c.limit.empty() ? "{}" : fmt::format(R"({{"limit":{}}})", c.limit);
        const auto listed = payload_of(
            handle_history_list, frame(fmt::format(R"({{"type":"history.list","payload":{},"requestId":"req-1"}})", payload)));
        EXPECT_EQ(listed["threads"].size(), c.threads) << c.limit;
    }
    // The list form: no context ids, no creation time.
    const auto one = payload_of(handle_history_list, wire("history.list", {{"limit", 1}}))["threads"][0];
    // The whole key set is compared, so a field added to the list form fails here as surely as one
    // removed.
    std::set<std::string> keys;
    for (const auto& [k, v] : one.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"forkAtIndex", "id", "messageCount", "model", "parentThreadId", "rootThreadId",
                                           "title", "updatedAt"}));
}

// Builds a root of three messages, forks it four times, forks one of the branches, then checks the
// family and deletes the root.
TEST_F(HistoryHandlers, ForksAndTheirFamily) {
    const std::string root = payload_of(handle_history_save, wire("history.save", {
        {"title", "Racine"}, {"model", "llama3.2:3b"}, {"contextIds", {"kb-1"}},
        {"messages", {{{"role", "user"}, {"content", "un"}}, {{"role", "assistant"}, {"content", "deux"}},
                      {{"role", "user"}, {"content", "trois"}}}}}))["threadId"];

    // No forkAtIndex (or one that is not a plain count): only the first message.
    for (const char* index : {"", R"(,"forkAtIndex":1.0)", R"(,"forkAtIndex":"2")"}) {
        // The index text starts with its own comma, so the empty string leaves the key out
        // altogether.
        const auto forked = payload_of(handle_history_fork,
                                       frame(fmt::format(R"({{"type":"history.fork","payload":{{"parentThreadId":"{}"{}}},"requestId":"req-1"}})",
                                                         root, index)));
        const auto branch = payload_of(handle_history_get, wire("history.get", {{"threadId", forked["threadId"]}}));
        EXPECT_EQ(branch["messages"].size(), 1u) << index;
        EXPECT_EQ(branch["thread"]["title"], "Racine (branche)");
        // The fallback is stored as index 0, not null; null marks a thread that was not forked.
        EXPECT_EQ(branch["thread"]["forkAtIndex"], 0);
        // A fork that names no context ids takes those of its parent.
        EXPECT_EQ(branch["thread"]["contextIds"], json({"kb-1"}));
    }
    // forkAtIndex is inclusive: 1 keeps messages 0 and 1, "un" and "deux", and leaves out "trois".
    // The model and context ids given here replace the parent's, they are not merged with them.
    const std::string branch = payload_of(handle_history_fork, wire("history.fork", {
        {"parentThreadId", root}, {"forkAtIndex", 1}, {"model", "mistral:7b"}, {"contextIds", {"kb-9"}}}))["threadId"];
    const auto got = payload_of(handle_history_get, wire("history.get", {{"threadId", branch}}));
    EXPECT_EQ(got["messages"].size(), 2u);
    EXPECT_EQ(got["thread"]["model"], "mistral:7b");
    EXPECT_EQ(got["thread"]["contextIds"], json({"kb-9"}));
    EXPECT_EQ(got["thread"]["parentThreadId"], root);

    // A branch of the branch keeps the first thread as its root.
    const std::string leaf = payload_of(handle_history_fork, wire("history.fork", {{"parentThreadId", branch}}))["threadId"];
    EXPECT_EQ(payload_of(handle_history_get, wire("history.get", {{"threadId", leaf}}))["thread"]["rootThreadId"], root);
    const auto family = payload_of(handle_history_branches, wire("history.branches", {{"rootThreadId", root}}))["threads"];
    // The root, three forks from the loop, the branch and the leaf make six. The root is part of
    // its own family.
    ASSERT_EQ(family.size(), 6u);
    std::set<std::string> ids;
    for (const auto& t : family) ids.insert(t["id"].get<std::string>());
    EXPECT_TRUE(ids.contains(root) && ids.contains(branch) && ids.contains(leaf));

    // Deleting the root leaves its branches.
    EXPECT_EQ(payload_of(handle_history_delete, wire("history.delete", {{"threadId", root}})), json::object());
    EXPECT_EQ(call_one(handle_history_get, wire("history.get", {{"threadId", root}})), history_error("Conversation introuvable"));
    // The leaf still has its message, so reading a thread must not depend on its root being
    // stored.
    EXPECT_EQ(payload_of(handle_history_get, wire("history.get", {{"threadId", leaf}}))["messages"].size(), 1u);
}

// The client sends the whole conversation at each save, so the same artifact block arrives again
// and must not produce a second file.
TEST_F(HistoryHandlers, SavesOfAGrowingThreadLeaveOneFilePerArtifact) {
    json messages = json::array({{{"role", "user"}, {"content", "Un plan ?"}},
                                 {{"role", "assistant"}, {"content", "Voici.\n```artifact:Plan\n- un\n```"}}});
    // Captures messages by reference, so each call sends the list as it has grown by then.
    const auto save = [&] {
        return payload_of(handle_history_save, wire("history.save", {{"threadId", "fil-1"}, {"messages", messages}}));
    };
    // No thread has this id yet; the save creates it under the id the client chose.
    EXPECT_EQ(save(), json({{"threadId", "fil-1"}}));
    messages.push_back({{"role", "user"}, {"content", "Un rapport ?"}});
    messages.push_back({{"role", "assistant"}, {"content", "```artifact:Rapport\nTexte\n```"}});
    // File names carry the time to the second. Moving the clock makes a repeated write of the plan
    // show up as an extra 070801 file instead of overwriting the first one unnoticed.
    now += std::chrono::seconds(1);
    EXPECT_EQ(save(), json({{"threadId", "fil-1"}}));
    messages.push_back({{"role", "user"}, {"content", "Merci"}});
    // The third save adds no artifact, so no name with 070802 may appear below.
    now += std::chrono::seconds(1);
    EXPECT_EQ(save(), json({{"threadId", "fil-1"}}));

    // Directory order is unspecified, so the names are collected in a sorted container before the
    // comparison.
    std::multiset<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_dir / "creatives")) names.insert(e.path().filename().string());
    // Two files per artifact, the text and its .meta.json, each stamped with the time of the save
    // that first brought it.
    EXPECT_EQ(names, (std::multiset<std::string>{"20260506-070800-plan.md", "20260506-070800-plan.meta.json",
                                                 "20260506-070801-rapport.md", "20260506-070801-rapport.meta.json"}));
    // The artifact's title becomes a heading above the body: "- un" is stored as "# Plan", a blank
    // line and "- un", with no final newline.
    EXPECT_EQ(tolvaranix::testing::read_text(data_dir / "creatives" / "20260506-070800-plan.md"), "# Plan\n\n- un");
    // One event for each of the three saves; writing artifact files adds none.
    EXPECT_EQ(recorded_events().size(), 3u);
}

}  // namespace
}  // namespace tolvaranix::relay_handlers
