/*
 * Checks the exact JSON replies of the memory, playbook, project and job handlers. Most tests
 * build a request, pass it with a handler to a fixture helper, and compare the reply with a
 * literal string or with fields parsed out of it. Calls within a test build on the fixture's store
 * and settings file, so their order matters: a fact added early is listed and later deleted, and a
 * project opened early must still be active after a refusal. The last test sends its requests
 * through a dispatcher and matches the replies by request id, because their order is not fixed.
 */
#include <map>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "projects/projects.hpp"
#include "relay/handlers/handler_fixture.hpp"
#include "relay/handlers/install.hpp"
#include "relay/handlers/memory_playbooks.hpp"
#include "relay/handlers/projects_jobs.hpp"
#include "user_memory/user_memory.hpp"

namespace tolvaranix::relay_handlers {
namespace {

using testing::HandlerTest;
using testing::request;

// Expects the request id req-1. The message goes in raw, without JSON escaping, so this works for
// texts that hold no quote or backslash. Doubled braces are fmt's way to write a literal brace.
std::string error_frame(std::string_view type, std::string_view message) {
    return fmt::format(R"({{"type":"{}","payload":{{"message":"{}"}},"requestId":"req-1"}})", type, message);
}

using MemoryHandlers = HandlerTest;

TEST_F(MemoryHandlers, ListAddDelete) {
    // A null payload is accepted here, and with nothing stored the switch reads as off.
    EXPECT_EQ(call_one(handle_memory_list, request("memory.list", nullptr)),
              R"({"type":"memory.list","payload":{"enabled":false,"facts":[]},"requestId":"req-1"})");

    // The text is trimmed before it is stored, so "  J'aime le thé " comes back without its outer
    // spaces. The reply is parsed because its id and timestamps can't be known in advance.
    const auto added = nlohmann::json::parse(call_one(handle_memory_add, request("memory.add", {{"content", "  J'aime le thé "}})));
    ASSERT_EQ(added["type"], "memory.added");
    const auto fact = added["payload"]["fact"];
    EXPECT_EQ(fact["content"], "J'aime le thé");
    // The generated values of the add reply are put back into the expected text. {0} fills both
    // dates, so a fact that was not edited must have createdAt equal to updatedAt.
    EXPECT_EQ(call_one(handle_memory_list, request("memory.list", {})),
              fmt::format(R"({{"type":"memory.list","payload":{{"enabled":false,"facts":[{{"content":"J'aime le thé","createdAt":"{0}","id":"{1}","updatedAt":"{0}"}}]}},"requestId":"req-1"}})",
                          fact["createdAt"].get<std::string>(), fact["id"].get<std::string>()));

    struct Case {
        nlohmann::json payload;
        std::string error;
    };
    // Blank text, a number and a payload that is not an object share one message. The length case
    // sits just past the limit: 501 letters are refused here, and 500 are accepted below. With
    // ASCII letters one byte is one character, so the count is the same either way.
    const std::vector<Case> adds = {
        {{{"content", "   "}}, "Le fait ne peut pas être vide"},
        {{{"content", 5}}, "Le fait ne peut pas être vide"},
        {nlohmann::json::array(), "Le fait ne peut pas être vide"},
        {{{"content", std::string(501, 'a')}}, "Le fait ne peut pas dépasser 500 caractères"},
    };
    for (const auto& c : adds)
        EXPECT_EQ(call_one(handle_memory_add, request("memory.add", c.payload)), error_frame("memory.error", c.error));
    EXPECT_EQ(nlohmann::json::parse(call_one(handle_memory_add, request("memory.add", {{"content", std::string(500, 'b')}})))["type"],
              "memory.added");

    // A number, an empty string and a missing id are treated alike, as no id given. A well-formed
    // id that matches nothing gets a different message.
    for (const auto& payload : {nlohmann::json{{"id", 12}}, nlohmann::json{{"id", ""}}, nlohmann::json::object()})
        EXPECT_EQ(call_one(handle_memory_delete, request("memory.delete", payload)), error_frame("memory.error", "id requis"));
    EXPECT_EQ(call_one(handle_memory_delete, request("memory.delete", {{"id", "inconnu"}})),
              error_frame("memory.error", "Fait introuvable"));
    EXPECT_EQ(call_one(handle_memory_delete, request("memory.delete", {{"id", fact["id"]}})),
              R"({"type":"memory.deleted","payload":{},"requestId":"req-1"})");
}

TEST_F(MemoryHandlers, TheHundredAndFirstFactIsRefused) {
    // The store is filled directly with i from 0 to 99, which makes 100 facts with distinct texts.
    // Asserting each insert shows that the limit is not reached early, so the refusal below
    // belongs to the 101st.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(user_memory::remember_user_fact(store, fmt::format("fait {}", i)));
    EXPECT_EQ(call_one(handle_memory_add, request("memory.add", {{"content", "un de trop"}})),
              error_frame("memory.error", "Limite de 100 faits atteinte"));
}

TEST_F(MemoryHandlers, TheSwitchIsAFlagAndNeverSavedOverUnreadableSettings) {
    // A missing flag, the string "true" and the number 1 are read as false and answered with a
    // normal update, not an error. Only the JSON boolean true, tried next, turns the switch on.
    for (const auto& payload : {nlohmann::json::object(), nlohmann::json{{"enabled", "true"}}, nlohmann::json{{"enabled", 1}}})
        EXPECT_EQ(call_one(handle_memory_set_enabled, request("memory.setEnabled", payload)),
                  R"({"type":"memory.updated","payload":{"enabled":false},"requestId":"req-1"})");
    EXPECT_EQ(call_one(handle_memory_set_enabled, request("memory.setEnabled", {{"enabled", true}})),
              R"({"type":"memory.updated","payload":{"enabled":true},"requestId":"req-1"})");
    EXPECT_EQ(payload_of(handle_memory_list, request("memory.list", {}))["enabled"], true);

    // An unreadable file: the listing says off, the setter answers the read error and writes nothing.
    ASSERT_TRUE(user_memory::remember_user_fact(store, "garde"));
    // The text stops in the middle of a value, so it does not parse as JSON. The facts are kept in
    // the store and not in this file, which is why the listing still returns one.
    write_settings("{\"userMemoryEnabled\": tru");
    const auto listed = payload_of(handle_memory_list, request("memory.list", {}));
    EXPECT_EQ(listed["enabled"], false);
    EXPECT_EQ(listed["facts"].size(), 1u);
    const auto refused = nlohmann::json::parse(call_one(handle_memory_set_enabled, request("memory.setEnabled", {{"enabled", true}})));
    EXPECT_EQ(refused["type"], "memory.error");
    EXPECT_FALSE(refused["payload"]["message"].get<std::string>().empty());
    // Comparing the whole text shows that the refused call did not replace the damaged file with a
    // fresh object, which would lose whatever else it held.
    EXPECT_EQ(base::read_file(settings_path()).value(), "{\"userMemoryEnabled\": tru");
}

TEST_F(MemoryHandlers, PlaybookListIsTheBuiltInTable) {
    auto rec = tolvaranix::testing::make_recording_sink();
    // The payload 42 has no effect on the answer, and a request without an id is answered with a
    // null requestId.
    handle_playbook_list(request("playbook.list", 42, std::nullopt), rec.sink);
    EXPECT_EQ(rec.writer->frames(),
              std::vector<std::string>{
                  R"({"type":"playbook.list","payload":{"playbooks":[{"description":"Explore un dossier lié et produit un résumé structuré en français.","id":"summarize-folder","name":"Résumer dossier","requiresLink":true}]},"requestId":null})"});
}

using ProjectHandlers = HandlerTest;

TEST_F(ProjectHandlers, ListOpenAndTheActiveProject) {
    EXPECT_EQ(call_one(handle_project_list, request("project.list", {})),
              R"({"type":"project.list","payload":{"activeProjectId":null,"projects":[]},"requestId":"req-1"})");
    for (const auto& payload : {nlohmann::json{{"id", 42}}, nlohmann::json{{"id", ""}}, nlohmann::json::object()})
        EXPECT_EQ(call_one(handle_project_open, request("project.open", payload)),
                  error_frame("project.error", "ID projet requis"));

    // Two projects are needed to show that opening one marks that one and leaves the other
    // unmarked.
    auto a = projects::insert_project(store, "A", "", {}).value();
    auto b = projects::insert_project(store, "B", "desc", {}).value();
    const auto opened = nlohmann::json::parse(call_one(handle_project_open, request("project.open", {{"id", a.id}})));
    ASSERT_EQ(opened["type"], "project.opened") << opened.dump();
    EXPECT_EQ(opened["payload"]["knowledgeBaseIds"], nlohmann::json::array());
    EXPECT_EQ(opened["payload"]["project"]["isActive"], true);
    EXPECT_EQ(opened["payload"]["project"]["id"], a.id);
    // createdAt must be the value from the insert. updatedAt is read back from the reply, so this
    // check holds whether or not opening a project changes it.
    EXPECT_EQ(opened["payload"]["project"].dump(),
              fmt::format(R"({{"createdAt":"{0}","description":"","id":"{1}","isActive":true,"knowledgeBaseIds":[],"name":"A","systemInstruction":"","updatedAt":"{2}"}})",
                          a.created_at, a.id, opened["payload"]["project"]["updatedAt"].get<std::string>()));

    const auto listed = payload_of(handle_project_list, request("project.list", {}));
    EXPECT_EQ(listed["activeProjectId"], a.id);
    ASSERT_EQ(listed["projects"].size(), 2u);
    // The expected flag is computed per project: true for the id of A, false for that of B.
    for (const auto& p : listed["projects"]) EXPECT_EQ(p["isActive"], p["id"] == a.id);

    // An unknown id answers the store's text and leaves the active project.
    const auto missing = nlohmann::json::parse(call_one(handle_project_open, request("project.open", {{"id", "inconnu"}})));
    EXPECT_EQ(missing["type"], "project.error");
    EXPECT_EQ(payload_of(handle_project_list, request("project.list", {}))["activeProjectId"], a.id);

    // A stale active id is answered as stored, with no project marked.
    write_settings(R"({"activeProjectId":"disparu"})");
    // "disparu" matches neither stored project, so the id is passed through while isActive is
    // false throughout the list.
    const auto stale = payload_of(handle_project_list, request("project.list", {}));
    EXPECT_EQ(stale["activeProjectId"], "disparu");
    for (const auto& p : stale["projects"]) EXPECT_EQ(p["isActive"], false);
    (void)b;
}

using JobHandlers = HandlerTest;

TEST_F(JobHandlers, StartRefusalsAndAcknowledgements) {
    struct Case {
        nlohmann::json payload;
        std::string error;
    };
    // Kinds are case-sensitive, so "Context.sync" is unknown and is echoed in the message. A
    // missing or non-string kind is echoed as empty text. An empty prompt counts as missing.
    const std::vector<Case> refused = {
        {nlohmann::json::object(), "Type de tâche inconnu : "},
        {{{"kind", 3}}, "Type de tâche inconnu : "},
        {{{"kind", "Context.sync"}}, "Type de tâche inconnu : Context.sync"},
        {{{"kind", "agent.run"}}, "prompt requis pour agent.run"},
        {{{"kind", "agent.run"}, {"prompt", ""}}, "prompt requis pour agent.run"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(call_one(handle_job_start, request("job.start", c.payload)), error_frame("job.error", c.error));
    // An empty list here shows that none of the refused starts left a job behind.
    EXPECT_EQ(call_one(handle_job_list, request("job.list", {})),
              R"({"type":"job.status","payload":{"jobs":[]},"requestId":"req-1"})");

    // A start is acknowledged with a job.progress frame at progress 0, not with a type of its own.
    const auto ack = [](const std::string& id) {
        return fmt::format(R"({{"type":"job.progress","payload":{{"jobId":"{}","message":"Tâche en file d'attente","progress":0,"status":"queued"}},"requestId":"req-1"}})", id);
    };
    const auto first = nlohmann::json::parse(call_one(handle_job_start, request("job.start", {{"kind", "context.syncAll"}})));
    const auto id = first["payload"]["jobId"].get<std::string>();
    // nlohmann::json sorts object keys, so a parsed and dumped reply no longer begins with "type".
    // Sending both sides through the parser compares their content; the next check compares the
    // raw text.
    EXPECT_EQ(first.dump(), nlohmann::json::parse(ack(id)).dump());
    // A sync of all sources already queued: the same job answers.
    EXPECT_EQ(call_one(handle_job_start, request("job.start", {{"kind", "context.syncAll"}})), ack(id));
    // One entry after two starts confirms that no second job was queued. The stored message
    // differs from the one in the acknowledgement.
    EXPECT_EQ(call_one(handle_job_list, request("job.list", {})),
              fmt::format(R"({{"type":"job.status","payload":{{"jobs":[{{"id":"{}","kind":"context.syncAll","linkId":null,"message":"Synchronisation en file d'attente…","progress":0,"status":"queued"}}]}},"requestId":"req-1"}})", id));
    // Without a link, a link sync is still acknowledged.
    EXPECT_EQ(payload_of(handle_job_start, request("job.start", {{"kind", "context.sync"}}))["status"], "queued");
}

TEST_F(JobHandlers, TheRelayAgentCapAnswersJobError) {
    // The prompt of two spaces is not empty, so it is accepted where "" was refused. The inner
    // braces build the JSON array ["kb",3], and its numeric entry does not stop the start.
    const nlohmann::json run = {{"kind", "agent.run"}, {"prompt", "  "}, {"contextIds", {"kb", 3}}};
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(payload_of(handle_job_start, request("job.start", run))["status"], "queued");
    // The two earlier runs were queued and this test doesn't run them, so they still count.
    // Identical agent runs are not merged into one job, unlike context.syncAll.
    EXPECT_EQ(call_one(handle_job_start, request("job.start", run)),
              error_frame("job.error",
                          "Trop de tâches agent en cours (2 au maximum) : réessayez quand l'une d'elles sera terminée"));
}

TEST_F(JobHandlers, ALinkAlreadySyncingEndsTheJobWithItsText) {
    // The error is set before the job runs, yet the start is still acknowledged with a job id. The
    // failure appears only in the messages sent once run_next_job has executed it.
    sync_error = "Synchronisation déjà en cours pour ce lien";
    const auto id = payload_of(handle_job_start, request("job.start", {{"kind", "context.sync"}, {"linkId", "L1"}}))["jobId"];
    run_next_job();
    // The lock is held to the end of the test because last is a reference into job_messages.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(job_messages.empty());
    const auto& last = job_messages.back();
    EXPECT_TRUE(last.starts_with("job.error ")) << last;
    EXPECT_NE(last.find("Synchronisation déjà en cours pour ce lien"), std::string::npos) << last;
    EXPECT_NE(last.find(id.get<std::string>()), std::string::npos) << last;
}

}  // namespace
}  // namespace tolvaranix::relay_handlers

namespace tolvaranix::relay_handlers {
namespace {

using DispatchedHandlers = testing::HandlerTest;

// Through the dispatch and its lanes: replies come back keyed on requestId,
// whatever order the lanes finish in.
TEST_F(DispatchedHandlers, RepliesReachTheSinkKeyedOnRequestId) {
    // The dispatcher keeps a pointer to flags. Locals are destroyed in reverse order, so declaring
    // flags first keeps it alive for as long as the dispatcher.
    relay::RelayState flags;
    relay::RelayDispatcher dispatcher{{.flags = &flags, .emit_host_status = [] {}}};
    install_relay_handlers(dispatcher, services());
    auto rec = tolvaranix::testing::make_recording_sink();
    dispatcher.dispatch(request("playbook.list", nullptr, "p1"), rec.sink);
    dispatcher.dispatch(request("memory.list", {}, "m1"), rec.sink);
    dispatcher.dispatch(request("job.list", {}, "j1"), rec.sink);
    dispatcher.dispatch(request("project.open", {{"id", 1}}, std::nullopt), rec.sink);
    // The capital P makes this an unknown type, which gets no reply. Five requests therefore
    // produce four frames, the number waited for below.
    dispatcher.dispatch(request("Playbook.list", {}, "x"), rec.sink);
    ASSERT_TRUE(rec.writer->wait_for_frames(4));
    std::map<std::string, std::string> by_id;
    for (const auto& e : rec.writer->envelopes())
        by_id[e["requestId"].is_null() ? "null" : e["requestId"].get<std::string>()] = e.dump();
    // Two replies with the same id would overwrite each other in the map, so a size of 4 means
    // four distinct ids. It is checked before the lookups because operator[] would insert a
    // missing key.
    EXPECT_EQ(by_id.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(by_id["p1"])["payload"]["playbooks"][0]["id"], "summarize-folder");
    // These strings start with "payload" because the parsed envelopes were dumped again with
    // sorted keys.
    EXPECT_EQ(by_id["m1"], R"({"payload":{"enabled":false,"facts":[]},"requestId":"m1","type":"memory.list"})");
    EXPECT_EQ(by_id["j1"], R"({"payload":{"jobs":[]},"requestId":"j1","type":"job.status"})");
    EXPECT_EQ(by_id["null"], R"({"payload":{"message":"ID projet requis"},"requestId":null,"type":"project.error"})");
    EXPECT_EQ(by_id.count("x"), 0u);
}

}  // namespace
}  // namespace tolvaranix::relay_handlers
