/*
 * Drives a Bridge with JSON messages as a page would send them and checks the replies, the routing
 * and the events posted back. A call goes through the access check, then to the built-in commands,
 * a plugin or the command handler, and its Responder sends the one reply. Fixture records what
 * reached the check and the handler, so a test can prove that a refused or malformed call got no
 * further. Fake pages either store posted events at once or queue them in an outbox that is read
 * later. Fixture::call blocks until the reply arrives, so answers from other threads are tested
 * like immediate ones.
 */
#include "platform/shell/bridge.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <fmt/format.h>
#include <thread>

namespace tolvaranix::platform {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

// Stores event messages in the order they are posted. Replies do not pass here: they go to the
// callback given to handle().
struct Page final : PageChannel {
    std::vector<std::string> posted;
    void post(std::string m) override { posted.push_back(std::move(m)); }
};

// Counts released blocks through a pointer to the test's own counter. std::allocate_shared
// converts the allocator to another element type for its block, so the converting constructor must
// carry the same pointer along or the release would go uncounted.
template <class T>
struct CountingAllocator {
    using value_type = T;
    std::size_t* freed;
    explicit CountingAllocator(std::size_t* f) : freed(f) {}
    template <class U>
    CountingAllocator(const CountingAllocator<U>& o) : freed(o.freed) {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) {
        ++*freed;
        std::allocator<T>{}.deallocate(p, n);
    }
    bool operator==(const CountingAllocator&) const = default;
};

// The handlers capture this, so a Fixture must stay where it was built: a copy's handlers would
// still write to the original's lists.
struct Fixture {
    std::vector<std::string> reached;  // what got past the check
    std::vector<CallOrigin> origins;
    std::shared_ptr<Bridge> bridge;
    CommandHandler commands = [this](Invocation call, Responder r) {
        reached.push_back(call.command);
        if (call.command == "echo") return r.resolve(call.args);
        if (call.command == "later") {
            // Answers from another thread, after the handler has returned. The responder is
            // captured by value because the handler's own one is gone by then.
            std::thread([r]() mutable { r.resolve_json(R"({"fait":true})"); }).detach();
            return;
        }
        if (call.command == "silent") return;  // drops its responder
        r.reject(command_not_found(call.command));
    };

    explicit Fixture(std::vector<Plugin> plugins = {}) {
        BridgeConfig config;
        config.info = {"Tolvaranix Host", "0.2.6", "app.tolvaranix.runner"};
        config.access = [this](std::string_view key, const CallOrigin& o) -> std::optional<std::string> {
            // Recorded before the decision, so refused calls leave an origin too, whereas reached
            // holds admitted ones.
            origins.push_back(o);
            // A returned text refuses the call and becomes the error of its reply; nullopt admits
            // it. Two names are refused by key, and any call from a non-local origin is refused
            // whatever its name.
            if (key == "local_chat" || key == "plugin:shell|execute" || !o.local)
                return "Command " + std::string(key) + " not allowed by ACL";
            return std::nullopt;
        };
        config.commands = commands;
        config.plugins = std::move(plugins);
        bridge = std::make_shared<Bridge>(config);
    }

    // Waits on a future for the reply, on whichever thread it is given. A call that is never
    // answered would hang the test here, and a second answer would make set_value throw.
    json call(const std::shared_ptr<Page>& page, std::string message, bool local = true) {
        std::promise<std::string> p;
        auto f = p.get_future();
        bridge->handle(page, CallOrigin{"main", "main", local, "tolvaranix://localhost/"}, message,
                       [&p](std::string reply) { p.set_value(std::move(reply)); });
        return json::parse(f.get());
    }
    // Builds the message from its parts; the overload above takes raw text so that malformed
    // messages can be sent as well.
    json call(const std::shared_ptr<Page>& page, int id, std::string cmd, json args = json::object(), bool local = true) {
        return call(page, json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump(), local);
    }
};

json ok(int id, json value) { return {{"kind", "reply"}, {"id", id}, {"ok", true}, {"value", value}}; }
// The id is json rather than int because a message whose id can't be read is answered with a null
// id.
json err(json id, std::string text, std::string kind = "general") {
    return {{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", text}, {"errorKind", kind}};
}

TEST(Bridge, RefusedCallsReachNothing) {
    Fixture fx;
    auto page = std::make_shared<Page>();
    EXPECT_EQ(fx.call(page, 1, "local_chat"), err(1, "Command local_chat not allowed by ACL"));
    EXPECT_EQ(fx.call(page, 2, "plugin:shell|execute"), err(2, "Command plugin:shell|execute not allowed by ACL"));
    // The same command is admitted in other tests; here the last argument makes the origin
    // non-local, which alone gets it refused.
    EXPECT_EQ(fx.call(page, 3, "echo", json::object(), false), err(3, "Command echo not allowed by ACL"));
    EXPECT_TRUE(fx.reached.empty());
}

TEST(Bridge, WithoutAnAccessCheckEverythingIsRefused) {
    BridgeConfig config;
    bool reached = false;
    config.commands = [&](Invocation, Responder r) {
        reached = true;
        r.resolve_null();
    };
    // config.access is left unset. A missing check must refuse the call, not let it through.
    Bridge bridge(config);
    std::string reply;
    bridge.handle(std::make_shared<Page>(), {}, R"({"id":1,"cmd":"echo"})", [&](std::string r) { reply = r; });
    // Read without waiting, so the refusal has to be sent before handle() returns; an empty reply
    // would fail to parse.
    EXPECT_EQ(json::parse(reply), err(1, "Command echo not allowed by ACL"));
    EXPECT_FALSE(reached);
}

TEST(Bridge, AdmittedCallsAreRoutedAndAnswered) {
    // The plugin receives the part after the bar: plugin:dialog|open arrives as "open".
    Plugin dialog{"dialog", nullptr, [](Invocation call, Responder r) { r.resolve(json{{"plugin", call.command}}); }};
    Fixture fx({dialog});
    auto page = std::make_shared<Page>();
    EXPECT_EQ(fx.call(page, 1, "echo", {{"dataDir", "é"}}), ok(1, {{"dataDir", "é"}}));
    EXPECT_EQ(fx.call(page, 2, "later"), ok(2, {{"fait", true}}));
    EXPECT_EQ(fx.call(page, 3, "check_ollama"), err(3, "Command check_ollama not found"));
    // Answered by the bridge from config.info, although no plugin named app was registered.
    EXPECT_EQ(fx.call(page, 4, "plugin:app|version"), ok(4, "0.2.6"));
    EXPECT_EQ(fx.call(page, 5, "plugin:dialog|open"), ok(5, {{"plugin", "open"}}));
    // A registered plugin, a known but unavailable one and a name without a bar lead to three
    // different outcomes: an answer, a text saying the command isn't offered on this system, and a
    // plain "not found".
    EXPECT_EQ(fx.call(page, 6, "plugin:updater|check"), err(6, "La commande plugin:updater|check n'est pas proposée sur ce système"));
    EXPECT_EQ(fx.call(page, 7, "plugin:nobar"), err(7, "Command plugin:nobar not found"));
    // The handler returns without answering. Destroying the last responder sends this rejection,
    // so the page isn't left waiting.
    EXPECT_EQ(fx.call(page, 8, "silent"), err(8, "La commande n'a pas répondu"));
    // Plugin calls are absent: they are settled before the general command handler, whether they
    // succeed or not.
    EXPECT_THAT(fx.reached, ElementsAre("echo", "later", "check_ollama", "silent"));
    ASSERT_FALSE(fx.origins.empty());
    EXPECT_EQ(fx.origins.front().window_label, "main");
}

// The page tells failures apart by their kind: each kind reaches the reply
// by name beside the unchanged text, from a rejection at once or later.
TEST(Bridge, AFailureCarriesItsKindBesideItsText) {
    struct Case {
        ErrorKind kind;
        const char* name;
    };
    const Case cases[] = {
        {ErrorKind::general, "general"},         {ErrorKind::cancelled, "cancelled"},
        {ErrorKind::too_large, "too_large"},     {ErrorKind::refused, "refused"},
        {ErrorKind::busy, "busy"},               {ErrorKind::cannot_index, "cannot_index"},
        {ErrorKind::timed_out, "timed_out"},     {ErrorKind::unreachable, "unreachable"},
        {ErrorKind::not_found, "not_found"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        // Replacing fx.commands doesn't affect the bridge built by the fixture, which was given a
        // copy of the earlier handler. That is why a new Bridge is made below and stored in
        // fx.bridge, where fx.call finds it.
        fx.commands = [&c](Invocation call, Responder r) {
            const Error error(c.kind, "Binaire Ollama introuvable");
            if (call.command == "now") return r.reject(error);
            // Both the responder and the error are copied into the thread, since the handler's
            // locals end before it may run.
            std::thread([r, error]() mutable { r.reject(error); }).detach();
        };
        BridgeConfig config;
        config.access = [](std::string_view, const CallOrigin&) -> std::optional<std::string> { return std::nullopt; };
        config.commands = fx.commands;
        fx.bridge = std::make_shared<Bridge>(config);
        auto page = std::make_shared<Page>();
        EXPECT_EQ(fx.call(page, 1, "now"), err(1, "Binaire Ollama introuvable", c.name)) << c.name;
        EXPECT_EQ(fx.call(page, 2, "later"), err(2, "Binaire Ollama introuvable", c.name)) << c.name;
    }
    // A plain text is a general failure; an answer carries no kind.
    EXPECT_EQ(json::parse(reply_message(json(3u), false, "non")), err(3, "non"));
    EXPECT_FALSE(json::parse(reply_message(json(4u), true, "null")).contains("errorKind"));
}

TEST(Responder, TheKindReachesWhoAsksForItAndTheTextStaysWhole) {
    std::vector<std::string> seen;
    auto with_kind = [&seen](bool ok, std::string text, ErrorKind kind) {
        seen.push_back(fmt::format("{}|{}|{}", ok, text, error_kind_name(kind)));
    };
    // Naming SendWithKind selects the constructor whose callback also receives the kind; the plain
    // callback further down gets just the flag and the text.
    Responder(Responder::SendWithKind(with_kind)).reject(Error(ErrorKind::timed_out, "Délai dépassé"));
    Responder(Responder::SendWithKind(with_kind)).reject(std::string("texte seul"));
    // A success passes through the same callback, with the JSON text "null" and the kind general,
    // which says nothing about a failure here.
    Responder(Responder::SendWithKind(with_kind)).resolve_null();
    { Responder dropped{Responder::SendWithKind(with_kind)}; }
    EXPECT_THAT(seen, ElementsAre("false|Délai dépassé|timed_out", "false|texte seul|general", "true|null|general",
                                  "false|La commande n'a pas répondu|general"));
    // Whoever takes the text alone gets it unchanged.
    std::string text;
    Responder([&text](bool, std::string t) { text = std::move(t); }).reject(Error(ErrorKind::not_found, "absent"));
    EXPECT_EQ(text, "absent");
}

TEST(Bridge, MalformedMessagesGetAnErrorReply) {
    Fixture fx;
    auto page = std::make_shared<Page>();
    struct Case {
        std::string message;
        json id;
    } cases[] = {
        {"pas du json", nullptr},
        {"[1,2]", nullptr},
        {R"({"cmd":"echo"})", nullptr},
        {R"({"id":-1,"cmd":"echo"})", nullptr},
        {R"({"id":"1","cmd":"echo"})", nullptr},
        {R"({"id":4,"cmd":5})", 4},
        {R"({"id":5,"cmd":"echo","args":[1]})", 5},
        {R"({"id":6})", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(fx.call(page, c.message), err(c.id, "Message du pont invalide")) << c.message;
    EXPECT_TRUE(fx.reached.empty());
    // A missing or null object of arguments is an empty one.
    EXPECT_EQ(fx.call(page, R"({"id":9,"cmd":"echo","args":null})"), ok(9, json::object()));
}

TEST(Bridge, ListenersGetTheirEventsOnlyUntilUnlisten) {
    Fixture fx;
    auto a = std::make_shared<Page>();
    auto b = std::make_shared<Page>();
    json la = fx.call(a, 1, "plugin:event|listen", {{"event", "host-status"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
    ASSERT_TRUE(la["ok"].get<bool>()) << la;
    json lb = fx.call(b, 1, "plugin:event|listen", {{"event", "ollama-progress"}, {"handler", 3}});
    ASSERT_TRUE(lb["ok"].get<bool>());
    // Both pages used call id 1, yet the listener ids differ: they are unique across the bridge,
    // not per page.
    EXPECT_NE(la["value"], lb["value"]);

    // The payload is passed as JSON text and shows up in the message as a nested value, not as a
    // quoted string. Delivery is done when emit returns, so the counts can be checked at once.
    fx.bridge->emit("host-status", R"({"relayConnected":true})");
    ASSERT_EQ(a->posted.size(), 1u);
    EXPECT_TRUE(b->posted.empty());
    EXPECT_EQ(json::parse(a->posted[0]), (json{{"kind", "event"},
                                               {"event", "host-status"},
                                               {"eventId", la["value"]},
                                               {"handler", 7},
                                               {"payload", {{"relayConnected", true}}}}));

    // Page b cannot remove a's listener; a can.
    fx.call(b, 2, "plugin:event|unlisten", {{"event", "host-status"}, {"eventId", la["value"]}});
    fx.bridge->emit("host-status", "1");
    // The count going from 1 to 2 proves that b's attempt left a's listener in place. After a's
    // own unlisten the next event leaves it at 2.
    EXPECT_EQ(a->posted.size(), 2u);
    EXPECT_EQ(fx.call(a, 3, "plugin:event|unlisten", {{"event", "host-status"}, {"eventId", la["value"]}}), ok(3, nullptr));
    fx.bridge->emit("host-status", "2");
    EXPECT_EQ(a->posted.size(), 2u);
    // b's own listener outlives the removals.
    fx.bridge->emit("ollama-progress", "3");
    ASSERT_EQ(b->posted.size(), 1u);
    EXPECT_EQ(json::parse(b->posted[0])["handler"], 3);
    EXPECT_EQ(a->posted.size(), 2u);
}

TEST(Bridge, ListenArgumentsAreChecked) {
    Fixture fx;
    auto page = std::make_shared<Page>();
    EXPECT_EQ(fx.call(page, 1, "plugin:event|listen", {{"handler", 1}}), err(1, "command listen missing required key event"));
    EXPECT_EQ(fx.call(page, 2, "plugin:event|listen", {{"event", "x"}}), err(2, "command listen missing required key handler"));
    // A key of the wrong type gets a different text from a missing one, naming the key, the
    // command and the value found.
    json bad = fx.call(page, 3, "plugin:event|listen", {{"event", 5}, {"handler", 1}});
    EXPECT_EQ(bad["error"], "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string");
    // None of the refused calls left a listener behind.
    fx.bridge->emit("x", "null");
    EXPECT_TRUE(page->posted.empty());
}

TEST(Bridge, AGoneOrReloadedPageLosesItsListeners) {
    Fixture fx;
    auto page = std::make_shared<Page>();
    fx.call(page, 1, "plugin:event|listen", {{"event", "e"}, {"handler", 1}});
    // The page object itself is still alive; forget drops its listeners by address, as is needed
    // when a reloaded page has lost its handlers.
    fx.bridge->forget(page.get());
    fx.bridge->emit("e", "null");
    EXPECT_TRUE(page->posted.empty());

    // The page's block is freed only once no reference to it, weak ones
    // included, is left: the bridge lets go of a dead page's listeners.
    std::size_t freed = 0;
    // allocate_shared puts the page and its reference counts in one block, so the counter moves
    // when the last weak reference goes, not when the page is destroyed.
    auto gone = std::allocate_shared<Page>(CountingAllocator<Page>{&freed});
    fx.call(gone, 1, "plugin:event|listen", {{"event", "e"}, {"handler", 1}});
    gone.reset();
    // Still 0 after the test's own pointer is gone: the bridge holds a reference to the block. The
    // next emit finds the page dead and releases it, bringing the count to 1.
    EXPECT_EQ(freed, 0u);
    fx.bridge->emit("e", "null");  // must not touch the dead page
    EXPECT_EQ(freed, 1u);
}

// A page that keeps its events as the window does, in an outbox it reads later.
struct QueuedPage final : PageChannel {
    // Not owned, and to be set before the outbox can overflow, because the resync callback below
    // dereferences it.
    Bridge* bridge = nullptr;
    // The callback supplies what takes the place of dropped events: one frame for each resync
    // listener of this page. The second argument is the bound on what may wait unread.
    EventOutbox outbox{[this] {
        std::string out;
        for (const auto& m : bridge->messages_for(this, kResyncEvent, "null")) out += event_frame(m);
        return out;
    }, 6 * 256};
    // A message posted without a key gets an empty one, so it goes through the same queue.
    void post(std::string m) override { post_event(std::move(m), {}); }
    void post_event(std::string m, const EventKey& key) override { outbox.push(event_frame(m), key); }
    // Drains the outbox one frame at a time: each view must parse as a single JSON value, and its
    // size is then reported with sent() so that next() moves on. An empty view ends the loop.
    std::vector<json> read() {
        std::vector<json> out;
        for (std::string_view next = outbox.next(); !next.empty(); next = outbox.next()) {
            out.push_back(json::parse(next));
            outbox.sent(next.size());
        }
        return out;
    }
};

TEST(Bridge, EachListenerKeepsItsOwnLatestProgressAndHearsTheResyncOfItsPage) {
    Fixture fx;
    auto page = std::make_shared<QueuedPage>();
    page->bridge = fx.bridge.get();
    auto other = std::make_shared<Page>();
    // Takes the base class PageChannel, as this test mixes QueuedPage and Page while Fixture::call
    // accepts a Page. It returns the listener id.
    const auto listen = [&](const std::shared_ptr<PageChannel>& p, const char* event, int handler) {
        std::promise<std::string> done;
        fx.bridge->handle(p, CallOrigin{"main", "main", true, "tolvaranix://localhost/"},
                          json{{"id", 1}, {"cmd", "plugin:event|listen"}, {"args", {{"event", event}, {"handler", handler}}}}.dump(),
                          [&done](std::string reply) { done.set_value(std::move(reply)); });
        return json::parse(done.get_future().get())["value"];
    };
    const json first = listen(page, "ollama-progress", 1);
    const json second = listen(page, "ollama-progress", 2);
    const json resync = listen(page, "host-resync", 3);
    listen(page, "local-chat-delta", 5);
    listen(other, "host-resync", 4);
    const auto pull = [](int done) {
        return json{{"phase", "model_pull"}, {"currentModel", "m"}, {"bytesDownloaded", done}}.dump();
    };
    // Three events for two listeners make six posts, but two frames remain: one per listener, both
    // with bytesDownloaded at 3. Coalescing by event name alone would have left one listener
    // without any progress.
    for (int done = 1; done <= 3; ++done) fx.bridge->emit("ollama-progress", pull(done));
    const auto seen = page->read();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["eventId"], first);
    EXPECT_EQ(seen[1]["eventId"], second);
    for (const auto& m : seen) EXPECT_EQ(m["payload"]["bytesDownloaded"], 3);

    // Pieces that are never coalesced fill it past its bound: the next read
    // begins with the page's own resync, for its own listener.
    for (int i = 0; i < 40; ++i) fx.bridge->emit("local-chat-delta", json{{"t", i}}.dump());
    const auto after = page->read();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], json({{"kind", "event"}, {"event", "host-resync"}, {"eventId", resync}, {"handler", 3},
                              {"payload", nullptr}}));
    // The newest piece survives while older ones were dropped, hence fewer than 40 messages even
    // with the resync counted.
    EXPECT_EQ(after.back()["payload"]["t"], 39);
    EXPECT_LT(after.size(), 40u);
    // The other page listens to the same resync event but lost nothing, so it must not be told to
    // resync.
    EXPECT_TRUE(other->posted.empty());
}

TEST(Bridge, AnEventIsOneLineOfTheStreamWithItsJsonIntact) {
    // Real line breaks stand between the JSON tokens, while the one inside the string is an
    // escaped \n. The former must go, since a line break ends a frame; the latter belongs to the
    // value and must survive.
    const std::string message = "{\"kind\":\"event\",\n\"payload\":{\"t\":\"a\\nb\u2028\"}\r\n}";
    const std::string frame = event_frame(message);
    ASSERT_TRUE(frame.ends_with('\n'));
    EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 1);
    EXPECT_EQ(json::parse(frame), json::parse(message));
    EXPECT_EQ(event_frame(""), "\n");
}

TEST(Bridge, ScriptWrapsTheTransportAndThePageConfiguration) {
    std::string script = bridge_script("{ send() {} }");
    EXPECT_NE(script.find("__TOLVARANIX__"), std::string::npos);
    // Without a configuration the second argument is an empty object, so the script always
    // receives two.
    EXPECT_TRUE(script.ends_with("({ send() {} }, {});\n")) << script.substr(script.size() - 40);

    // Texts only, as ASCII JSON: nothing in a value can end the literal or the script.
    const json config{{"siteUrl", "https://site.test/\u2028\");alert(1);//"}, {"n", 3}, {"o", json::object()}};
    script = bridge_script("{ send() {} }", config);
    // 16 is the length of the searched text, so tail begins at the configuration. Removing the
    // closing ");\n", 3 characters, leaves the literal alone.
    const std::string tail = script.substr(script.rfind("({ send() {} }, ") + 16);
    ASSERT_TRUE(tail.ends_with(");\n"));
    const std::string literal = tail.substr(0, tail.size() - 3);
    EXPECT_TRUE(std::all_of(literal.begin(), literal.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(json::parse(literal), (json{{"siteUrl", "https://site.test/\u2028\");alert(1);//"}}));
}

TEST(Responder, FirstAnswerWinsAndADroppedOneRejects) {
    std::vector<std::pair<bool, std::string>> sent;
    {
        Responder r([&](bool ok, std::string t) { sent.emplace_back(ok, t); });
        // Copies share one answer: once the copy has resolved, rejecting through the original does
        // nothing, and neither destructor sends anything more.
        Responder copy = r;
        copy.resolve_json("1");
        r.reject("trop tard");
    }
    { Responder r([&](bool ok, std::string t) { sent.emplace_back(ok, t); }); }
    { Responder r([&](bool ok, std::string t) { sent.emplace_back(ok, t); }); r.reject("non"); }
    // Three entries for three blocks: the first answer, the rejection of the dropped responder,
    // and an explicit rejection that its destructor doesn't repeat.
    EXPECT_THAT(sent, ElementsAre(std::pair<bool, std::string>{true, "1"},
                                  std::pair<bool, std::string>{false, "La commande n'a pas répondu"},
                                  std::pair<bool, std::string>{false, "non"}));
}

}  // namespace
}  // namespace tolvaranix::platform
