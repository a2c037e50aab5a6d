/*
 * Pairs, re-pairs and unpairs a host against a fake cloud backend, and checks both ends: the text
 * that the command answers and the requests that the backend recorded. The usual path is to script
 * a reply, pair, then compare the answer, the stored record and the request counts. Heartbeats and
 * the relay session run beside the test, so a test waits for a connected session before it counts
 * them, and sleeps before it claims that nothing was sent. Settings with the air gap on are
 * written before the pairing, since they are read when the services start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "commands/host_service_commands.hpp"
#include "support/fake_backend/test_certs.hpp"

namespace tolvaranix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

class PairingCommands : public CloudCommandFixture {};

TEST_F(PairingCommands, TheRequestIsExactTheRecordIsKeptAndTheAnswerMasksTheSecret) {
    answer_pairing_with("host-neuf", "secret-neuf");
    // The code is sent without its surrounding blanks, the non-breaking space included, so this
    // one arrives as "AB-12". The name keeps its blanks, and the address loses both slashes.
    const Answer a = pair(" \u00a0AB-12\t\r\n", " Mon PC ", backend.url() + "//");
    ASSERT_TRUE(a.ok) << a.text;
    // Comparing the whole text fixes the key order and the mask together. The check after it would
    // still name the leak if the raw secret came back in some other shape.
    EXPECT_EQ(a.text, R"({"host_id":"host-neuf","device_secret":"********","supabase_url":")" + backend.url() + R"("})");
    EXPECT_THAT(a.text, Not(HasSubstr("secret-neuf")));

    const auto requests = backend.requests(kPairingPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/functions/v1/complete-pairing");
    // Compared byte for byte: keys in alphabetical order, no spacing, and the trimmed code beside
    // the untrimmed name. The expected Content-Length is taken from this same string.
    const std::string body = R"({"code":"AB-12","default_model":"llama3.2:3b","name":" Mon PC ","platform":"linux"})";
    EXPECT_EQ(requests[0].body, body);
    // Nothing of the program's own but the content type; the rest is the client's.
    EXPECT_THAT(requests[0].headers,
                ElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(backend.port())), Pair("Accept", "*/*"),
                            Pair("Content-Type", "application/json"),
                            Pair("Content-Length", std::to_string(body.size()))));

    // The record holds the real secret while both answers show only the mask, so a caller cannot
    // tell from the answer what was stored.
    EXPECT_EQ(stored(), (lib::StoredCredentials{"host-neuf", "secret-neuf", backend.url()}));
    EXPECT_EQ(call("get_credentials"), a);

    // The services run at once with the new identity.
    ASSERT_TRUE(wait_connected_alone());
    // Heartbeats repeat, so only a lower bound is stable. A session asks for one token when it
    // opens, so a second token request would mean a second connection.
    EXPECT_GE(count_for_host(kHeartbeatPath, "host-neuf"), 1u);
    EXPECT_EQ(count_for_host(kTokenPath, "host-neuf"), 1u);
}

TEST_F(PairingCommands, TheDefaultModelComesFromTheSettingsOrTheDefault) {
    struct Case {
        std::optional<std::string> settings;
        std::string model;
    };
    // The case without settings has to come first: a file written by one case stays in place for
    // the next. Unreadable settings fall back to the default model instead of blocking the
    // request.
    const std::vector<Case> cases = {
        {std::nullopt, "llama3.2:3b"},
        {R"({"airGapped":true,"defaultModel":"qwen2.5:7b","selectedModels":["qwen2.5:7b"]})", "qwen2.5:7b"},
        {"{pas du json", "llama3.2:3b"},
    };
    for (const auto& c : cases) {
        if (c.settings) write_settings(*c.settings);
        (void)pair("X", "PC", backend.url());
        // The pairing's answer is not checked, because with unreadable settings the start of the
        // services fails after the request has gone out. The backend keeps the requests of earlier
        // cases, so the last one belongs to this case.
        const auto requests = backend.requests(kPairingPath);
        ASSERT_FALSE(requests.empty());
        auto sent = nlohmann::json::parse(requests.back().body);
        EXPECT_EQ(sent["default_model"], c.model) << c.settings.value_or("(aucun)");
        // Asks the loops of this case to stop, so that they do not run on into the next one.
        relay::request_relay_stop();
    }
}

TEST_F(PairingCommands, AirGappedPairingStoresAndAnswersButSendsNothingElse) {
    write_settings(R"({"airGapped":true})");
    const Answer a = pair("CODE", "PC", backend.url());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(stored(), (lib::StoredCredentials{"host-paired", "secret-paired", backend.url()}));
    // The flag tells that the services count as started, not that they talk to the cloud: behind
    // the air gap it is true with no traffic at all.
    EXPECT_TRUE(relay::state().services_started);
    // An absence can only be watched for: the pause gives a stray heartbeat or socket the time to
    // show up before the counts are read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.count(kHeartbeatPath), 0u);
    EXPECT_EQ(backend.peers_accepted(), 0u);
}

TEST_F(PairingCommands, AFailedStartAnswersItsErrorAndKeepsTheCredentials) {
    // Unreadable settings may hold the air gap: the start refuses to go out.
    write_settings("{pas du json");
    const Answer a = pair("CODE", "PC", backend.url());
    ASSERT_FALSE(a.ok);
    // The error answer is held to the same rule as a good one: it must not carry the secret that
    // the cloud has just handed out.
    EXPECT_THAT(a.text, Not(HasSubstr("secret-paired")));
    // The record is stored before the services start and is not taken back when the start fails.
    // The host stays paired, and get_credentials answers as it does after a success.
    EXPECT_EQ(stored(), (lib::StoredCredentials{"host-paired", "secret-paired", backend.url()}));
    EXPECT_EQ(call("get_credentials"),
              ok(R"({"host_id":"host-paired","device_secret":"********","supabase_url":")" + backend.url() + R"("})"));
    EXPECT_EQ(backend.peers_accepted(), 0u);
}

TEST_F(PairingCommands, TrailingSlashesAreDroppedFromTheAddressAndNothingElse) {
    // With the air gap on, the repeated pairings start no heartbeat or session, so the pairing
    // request is the only traffic in this test.
    write_settings(R"({"airGapped":true})");
    for (const char* suffix : {"", "/", "///"}) {
        const Answer a = pair("C", "PC", backend.url() + std::string(suffix));
        ASSERT_TRUE(a.ok) << suffix << " " << a.text;
        EXPECT_EQ(backend.requests(kPairingPath).back().target, "/functions/v1/complete-pairing");
        EXPECT_EQ(stored()->supabase_url, backend.url()) << suffix;
    }
    // Only slashes at the very end are dropped. Here the last character is a blank, so the slash
    // before it stays, while an address made of slashes alone shrinks to nothing.
    EXPECT_EQ(commands::pairing_base_url("https://x.example/ "), "https://x.example/ ");
    EXPECT_EQ(commands::pairing_base_url("///"), "");

    // A trailing blank stays, and no client sends a secret to such an address;
    // nor to an empty one, nor over plain http beyond this machine.
    const auto before = backend.count(kPairingPath);
    for (const std::string& url : {backend.url() + " ", std::string("///"), std::string("http://192.0.2.1")}) {
        const Answer a = pair("C", "PC", url);
        ASSERT_FALSE(a.ok) << url;
        EXPECT_THAT(a.text, HasSubstr("Adresse du backend")) << url;
    }
    EXPECT_EQ(backend.count(kPairingPath), before);
}

TEST_F(PairingCommands, RefusalsAndUnreadableAnswersStoreNothingAndStartNothing) {
    // "é" takes two bytes in UTF-8, and the filler places the first of them at index 65535, the
    // last one inside 64 KiB. A plain cut at 65536 bytes would split the character, so the
    // expected text stops before it, at 65535 bytes.
    const std::string long_body = std::string(64 * 1024 - 1, 'a') + "é" + std::string(1000, 'b');
    struct Case {
        ScriptedReply reply;
        std::optional<std::string> error;  // the exact text, when fixed
        // An empty string is found in every text, so the cases with a fixed error leave this empty
        // and pass the substring check.
        std::string contains;
    };
    // Blanks count as silence only when there is nothing else: the 403 that holds just " \r\n"
    // gets the sentence with its status, while the 500 keeps its text with the final newline
    // untouched.
    const std::vector<Case> cases = {
        {{400, R"({"error":"Code expiré ou inconnu","code":"expired"})"},
         R"({"error":"Code expiré ou inconnu","code":"expired"})", ""},
        // A refusal that says nothing is told with its status.
        {{404, "", "text/plain"}, "Le cloud a refusé la demande (404)", ""},
        {{401, "", "text/plain"}, "Le cloud a refusé la demande (401)", ""},
        {{403, " \r\n", "text/plain"}, "Le cloud a refusé la demande (403)", ""},
        {{500, "Erreur interne\n", "text/plain"}, "Erreur interne\n", ""},
        {{403, long_body, "text/plain"}, std::string(64 * 1024 - 1, 'a'), ""},
        {{200, R"({"host_id":"h"})"}, std::nullopt, "device_secret"},
        {{200, R"({"host_id":"h","device_secret":424242})"}, std::nullopt, "Réponse de pairing illisible"},
        {{200, "<html>bonjour</html>", "text/html"}, std::nullopt, "Réponse de pairing illisible"},
        {{200, ""}, std::nullopt, "Réponse de pairing illisible"},
        // An identity with nothing in it pairs the host to no one.
        {{200, R"({"host_id":"","device_secret":""})"}, "Réponse de pairing illisible : « host_id » vide", ""},
        {{200, R"({"host_id":" ","device_secret":"s"})"}, "Réponse de pairing illisible : « host_id » vide", ""},
        {{200, R"({"host_id":"h","device_secret":""})"}, "Réponse de pairing illisible : « device_secret » vide", ""},
        {{.drop = true}, std::nullopt, "complete-pairing"},
    };
    for (const auto& c : cases) {
        backend.push_reply(kPairingPath, c.reply);
        const Answer a = pair("CODE", "PC", backend.url());
        ASSERT_FALSE(a.ok) << c.reply.status << " " << a.text;
        if (c.error) {
            // Size first, then equality inside EXPECT_TRUE: a mismatch in the 64 KiB case prints
            // two numbers and 200 characters instead of both bodies.
            EXPECT_EQ(a.text.size(), c.error->size()) << c.reply.status;
            EXPECT_TRUE(a.text == *c.error) << c.reply.status << ": " << a.text.substr(0, 200);
        }
        EXPECT_THAT(a.text, HasSubstr(c.contains)) << c.reply.status;
        // A message about a wrong type can easily quote the value it met. The number sent as
        // device_secret is still a secret, so it must not appear in the error.
        EXPECT_THAT(a.text, Not(HasSubstr("424242")));
        EXPECT_EQ(stored(), std::nullopt) << c.reply.status;
    }
    // One pause after the loop serves all 14 cases, because the backend's counts add up over the
    // whole test.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.count(kHeartbeatPath), 0u);
    EXPECT_EQ(backend.count(kTokenPath), 0u);
    EXPECT_FALSE(relay::state().services_started);
}

// "Lier ce PC" answers once the credentials are stored: a cloud that holds
// the first heartbeat holds neither the answer nor the relay session.
TEST_F(PairingCommands, AStalledHeartbeatHoldsNeitherTheAnswerNorTheSession) {
    answer_pairing_with("host-lent", "secret-lent");
    // The backend takes the heartbeat and leaves it unanswered. The 2 s bound below tells an
    // answer that waited for it from one that did not.
    backend.set_default_reply(kHeartbeatPath, {.hang = true});
    const auto asked = std::chrono::steady_clock::now();
    const Answer a = pair("C", "PC", backend.url());
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_LT(answered - asked, 2s);
    EXPECT_EQ(stored(), (lib::StoredCredentials{"host-lent", "secret-lent", backend.url()}));
    EXPECT_TRUE(relay::state().services_started);
    // The heartbeat loop sends the first one at once, and the session opens beside it.
    EXPECT_TRUE(backend.wait_for_requests(kHeartbeatPath, 1, 5s));
    EXPECT_TRUE(wait_connected_alone());
}

TEST_F(PairingCommands, ArgumentsAreReadInOrderBeforeAnythingIsSent) {
    // Each call breaks an argument further along: the code is absent, then the name is a number,
    // then the address is null. Each one fails while reading its arguments, so the backend sees no
    // request from the three.
    EXPECT_EQ(call("complete_pairing", {{"name", "PC"}, {"supabaseUrl", backend.url()}}),
              err(R"(invalid args `code` for command `"complete_pairing"`: )"
                  R"(command "complete_pairing" missing required key code)"));
    const Answer a = call("complete_pairing", {{"code", "C"}, {"name", 7}, {"supabaseUrl", backend.url()}});
    EXPECT_THAT(a.text, HasSubstr(R"(invalid args `name` for command `"complete_pairing"`)"));
    EXPECT_EQ(call("complete_pairing", {{"code", "C"}, {"name", "PC"}, {"supabaseUrl", nullptr}}).ok, false);
    EXPECT_EQ(backend.count(kPairingPath), 0u);
}

TEST_F(PairingCommands, AHangingBackendRunsIntoTheDeadline) {
    // The override is applied while the services for a dispatcher are put together, so the
    // dispatcher has to be rebuilt before the short deadline takes effect.
    services_override = [](commands::CommandServices& s) { s.pairing_timeout = 400ms; };
    rebuild_dispatcher();
    backend.push_reply(kPairingPath, {.hang = true});
    const auto t0 = std::chrono::steady_clock::now();
    const Answer a = pair("C", "PC", backend.url());
    ASSERT_FALSE(a.ok);
    EXPECT_THAT(a.text, HasSubstr("Délai"));
    // The bound is loose next to the 400 ms deadline: it shows that the wait ends, without failing
    // on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(PairingCommands, AKeyringThatRefusesTheRecordLeavesTheHostUnpaired) {
    // The cloud has already accepted the pairing when the record is refused. The keyring's message
    // comes back word for word, and without a record the services are not started.
    keyring.fail(platform::CredentialOp::set, "Trousseau verrouillé");
    EXPECT_EQ(pair("C", "PC", backend.url()), err("Trousseau verrouillé"));
    // Healed before the record is read, so an empty result means that nothing was written and not
    // that the reading failed.
    keyring.heal();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(relay::state().services_started);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.count(kHeartbeatPath), 0u);
}

TEST_F(PairingCommands, TheBackendsCertificateIsVerified) {
    const TestKeyPair ca = make_test_ca("Tolvaranix test CA");
    // The same certificate serves both attempts, so the only difference between them is which CA
    // the client trusts.
    FakeRelayBackend tls_backend({.tls = make_test_server_cert(ca, {"localhost"}, {"127.0.0.1"})});
    ASSERT_THAT(tls_backend.url(), ::testing::StartsWith("https://"));

    // request_pairing is called directly, without the dispatcher, so this covers the request
    // alone: no record is stored and no service starts.
    commands::CommandServices services;
    services.pairing_timeout = 10s;
    services.pairing_tls_roots_pem = ca.cert_pem;
    auto paired = commands::request_pairing("C", "PC", tls_backend.url(), services);
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->device_secret, "secret-paired");

    // Signed by a CA nobody trusts here: refused before anything is sent.
    const TestKeyPair other = make_test_ca("Autre CA");
    services.pairing_tls_roots_pem = other.cert_pem;
    auto refused = commands::request_pairing("C", "PC", tls_backend.url(), services);
    ASSERT_FALSE(refused);
    // The count is still the 1 of the first attempt: the TLS handshake fails before the request
    // that carries the code is written.
    EXPECT_EQ(tls_backend.count(kPairingPath), 1u);
}

TEST_F(PairingCommands, RepairingWhileConnectedLeavesOneSocketOnTheNewAccount) {
    answer_pairing_with("host-a", "secret-a");
    ASSERT_TRUE(pair("A", "PC", backend.url()).ok);
    ASSERT_TRUE(wait_connected_alone());
    // Kept so that the closing of the first socket can be awaited once the second pairing has
    // replaced it.
    auto first = backend.peer(0);
    ASSERT_TRUE(first);

    answer_pairing_with("host-b", "secret-b");
    ASSERT_TRUE(pair("B", "PC", backend.url()).ok);
    // Marks the moment from which the old account must ask for no more tokens, which the last
    // check of this test relies on.
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(first->wait_closed(5s));
    ASSERT_TRUE(backend.peer(1));
    ASSERT_TRUE(wait_connected_alone());

    // The new session was opened with the new account's token request.
    EXPECT_EQ(count_for_host(kTokenPath, "host-a"), 1u);
    EXPECT_EQ(count_for_host(kTokenPath, "host-b"), 1u);
    const auto period = deps->session.transport.timings.heartbeat_period;
    // Two periods let a heartbeat of the old account that is already under way land before the
    // reference counts are taken.
    std::this_thread::sleep_for(period * 2);
    const auto old_heartbeats = count_for_host(kHeartbeatPath, "host-a");
    const auto new_before = count_for_host(kHeartbeatPath, "host-b");
    // One loop gives about 10 rounds in ten periods and two loops about 20, so the upper bound of
    // 12 catches a loop left over from the first pairing.
    std::this_thread::sleep_for(period * 10);
    EXPECT_EQ(count_for_host(kHeartbeatPath, "host-a"), old_heartbeats);
    // One heartbeat loop: about one round per period, not two.
    const auto rounds = count_for_host(kHeartbeatPath, "host-b") - new_before;
    EXPECT_GE(rounds, 2u);  // the loop runs, however loaded the machine
    EXPECT_LE(rounds, 12u);
    EXPECT_EQ(backend.peers_open(), 1u);
    EXPECT_EQ(backend.peers_accepted(), 2u);
    // With a deadline of zero the wait becomes a question: false means that loops are still
    // running.
    EXPECT_FALSE(relay::wait_relay_loops_ended(0ms)) << "the loops still run";
    EXPECT_EQ(count_for_host(kTokenPath, "host-a", answered), 0u);
}

TEST_F(PairingCommands, UnpairStopsEverythingAndForgetsTheCredentialsThenANewPairingRunsAlone) {
    answer_pairing_with("host-a", "secret-a");
    ASSERT_TRUE(pair("A", "PC", backend.url()).ok);
    ASSERT_TRUE(wait_connected_alone());
    auto peer = backend.peer(0);
    ASSERT_TRUE(peer);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call("unpair_host"), ok("null"));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer->wait_closed(5s));
    // Measured from the moment of asking with the time noted by the peer, so the test's own
    // waiting does not count.
    EXPECT_LT(peer->closed_at() - asked, 1s);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(call("get_credentials"), ok("null"));
    EXPECT_FALSE(relay::state().services_started);
    EXPECT_TRUE(relay::wait_relay_loops_ended(5s));
    // The silence is watched far beyond the 250 ms of grace given below, so a loop that survived
    // the stop would be seen as late.
    std::this_thread::sleep_for(1500ms);
    // Equal counts mean that each heartbeat recorded so far carried the old identity, and none
    // went out under another or an empty one.
    EXPECT_EQ(count_for_host(kHeartbeatPath, "host-a"), backend.count(kHeartbeatPath));
    // A heartbeat already on its way at the stop may land just after the answer.
    std::size_t late = 0;
    for (const auto& r : backend.requests(kHeartbeatPath))
        if (r.at > answered + 250ms) ++late;
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(backend.peers_open(), 0u);
    auto status = nlohmann::json::parse(call("get_host_status").text);
    EXPECT_EQ(status["hostId"], nullptr);
    EXPECT_EQ(status["servicesRunning"], false);
    EXPECT_EQ(status["relayConnected"], false);

    // Nothing stored: still null.
    EXPECT_EQ(call("unpair_host"), ok("null"));

    // Paired again at once: only the new account's loops come up.
    answer_pairing_with("host-b", "secret-b");
    ASSERT_TRUE(pair("B", "PC", backend.url()).ok);
    ASSERT_TRUE(wait_connected_alone());
    const auto period = deps->session.transport.timings.heartbeat_period;
    const auto before = count_for_host(kHeartbeatPath, "host-b");
    std::this_thread::sleep_for(period * 10);
    const auto rounds = count_for_host(kHeartbeatPath, "host-b") - before;
    EXPECT_GE(rounds, 2u);  // the loop runs, however loaded the machine
    EXPECT_LE(rounds, 12u);
    // One socket for each of the two pairings: unpairing opened none, and the second session did
    // not have to reconnect.
    EXPECT_EQ(backend.peers_accepted(), 2u);
    EXPECT_FALSE(relay::wait_relay_loops_ended(0ms)) << "the loops still run";
}

TEST_F(PairingCommands, AnUnpairWhoseDeleteFailsKeepsTheCredentialsButStopsTheServices) {
    ASSERT_TRUE(pair("A", "PC", backend.url()).ok);
    ASSERT_TRUE(wait_connected_alone());
    // Only the removal fails; reading still works. The services must stop all the same, so the
    // stop cannot depend on the delete.
    keyring.fail(platform::CredentialOp::remove, "Trousseau verrouillé");
    const Answer a = call("unpair_host");
    ASSERT_FALSE(a.ok);
    EXPECT_THAT(a.text, HasSubstr("Trousseau verrouillé"));
    keyring.heal();
    // The record that survives is what lets the start at the end of this test connect without a
    // new pairing.
    EXPECT_TRUE(stored());
    EXPECT_FALSE(relay::state().services_started);
    // The socket closes on its own time after the answer, so its end is polled for instead of
    // being checked at once.
    EXPECT_TRUE(wait_until_true([this] { return backend.peers_open() == 0; }, 5s));
    // The next start clears the request again.
    EXPECT_EQ(call("start_background_services"), ok("null"));
    EXPECT_TRUE(wait_connected_alone());
}

}  // namespace
}  // namespace tolvaranix::testing
