// The window's event outbox on its own: which events coalesce and how, the
// byte bound with its one resync, the stream's frames kept whole while they
// are half sent, and the ask line with what the page owes.
#include "platform/shell/event_outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvaranix::platform {
namespace {

struct Event {
    std::string name;
    std::string payload;
};

std::string frame_of(const Event& e) { return fmt::format("{} {}\n", e.name, e.payload); }

void push(EventOutbox& box, const Event& e) {
    box.push(frame_of(e), progress_key(e.name, e.payload).value_or(EventKey{}));
}

// Sends everything, `chunk` bytes at most per write; the stream as written.
std::string drain(EventOutbox& box, std::size_t chunk = 1 << 20) {
    std::string stream;
    for (std::string_view next = box.next(); !next.empty(); next = box.next()) {
        const std::size_t n = std::min(chunk, next.size());
        stream.append(next.substr(0, n));
        box.sent(n);
    }
    return stream;
}

std::vector<std::string> lines(const std::string& stream) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size();) {
        const auto end = stream.find('\n', at);
        out.push_back(stream.substr(at, end - at));
        at = end == std::string::npos ? stream.size() : end + 1;
    }
    return out;
}

std::string figure(const std::string& model, int done) {
    return fmt::format(R"({{"phase":"model_pull","message":"{} %","bytesDownloaded":{},"currentModel":"{}"}})", done,
                       done, model);
}
std::string step(const std::string& model, const std::string& text) {
    return fmt::format(R"({{"phase":"model_pull","message":"{}","bytesDownloaded":null,"currentModel":"{}"}})", text,
                       model);
}
std::string job(const std::string& id, int progress) {
    return fmt::format(R"({{"id":"{}","status":"running","progress":{}}})", id, progress);
}

TEST(EventOutbox, ProgressOfOneKindAndSubjectKeepsOnlyItsLatestAndTheOthersTheirOrder) {
    const Event a1{"ollama-progress", figure("a", 1)}, a2{"ollama-progress", figure("a", 2)},
        a3{"ollama-progress", figure("a", 3)}, b1{"ollama-progress", figure("b", 1)},
        a_step{"ollama-progress", step("a", "Vérification")}, a_step2{"ollama-progress", step("a", "Écriture")},
        install{"ollama-progress", R"({"phase":"ollama_install","bytesDownloaded":7,"currentModel":"a"})"},
        j1{"background-job-update", job("j1", 10)}, j1b{"background-job-update", job("j1", 20)},
        j2{"background-job-update", job("j2", 10)}, j1_done{"background-job-done", job("j1", 100)},
        started{"background-job-started", job("j1", 0)}, status1{"host-status", R"({"n":1})"},
        status2{"host-status", R"({"n":2})"}, delta1{"local-chat-delta", R"({"t":"x"})"},
        delta2{"local-chat-delta", R"({"t":"x"})"}, odd{"ollama-progress", "not json"};
    struct Case {
        const char* what;
        std::vector<Event> pushed;
        std::vector<Event> sent;
    };
    const std::vector<Case> cases = {
        {"figures of a pull", {a1, b1, a2, a3}, {b1, a3}},
        {"a step line ends the figure before it and stays", {a1, a_step, a2, a_step2, a3}, {a_step, a_step2, a3}},
        {"other phases are other subjects", {a1, install, a2}, {install, a2}},
        {"job updates per job, its start and end kept", {started, j1, j2, j1b, j1_done}, {started, j2, j1b, j1_done}},
        {"the host's status", {status1, j1, status2}, {j1, status2}},
        {"chat pieces never", {delta1, delta2}, {delta1, delta2}},
        {"a payload that is no record", {odd, odd}, {odd, odd}},
    };
    for (const Case& c : cases) {
        EventOutbox box([] { return std::string("resync\n"); });
        for (const Event& e : c.pushed) push(box, e);
        std::string expected;
        for (const Event& e : c.sent) expected += frame_of(e);
        EXPECT_EQ(drain(box), expected) << c.what;
        EXPECT_EQ(box.bytes(), 0u) << c.what;
        EXPECT_TRUE(box.empty()) << c.what;
    }
}

TEST(EventOutbox, PastItsBoundTheOldestGoAndTheNextReadBeginsWithOneResync) {
    int resyncs = 0;
    const std::size_t bound = 10 * (100 + kEventFrameCost);
    EventOutbox box([&] { return ++resyncs, std::string("resync\n"); }, bound);
    const auto frame = [](int i) { return fmt::format("{:099}\n", i); };  // 100 bytes

    for (int i = 0; i < 10; ++i) box.push(frame(i));
    EXPECT_EQ(box.bytes(), bound);
    EXPECT_EQ(drain(box), [&] {
        std::string all;
        for (int i = 0; i < 10; ++i) all += frame(i);
        return all;
    }());
    EXPECT_EQ(resyncs, 0) << "nothing was dropped";

    // However many go, the page hears it once, first.
    for (int i = 0; i < 100000; ++i) {
        box.push(frame(i));
        ASSERT_LE(box.bytes(), bound);
    }
    EXPECT_EQ(box.frames(), 10u);
    std::string expected = "resync\n";
    for (int i = 100000 - 10; i < 100000; ++i) expected += frame(i);
    EXPECT_EQ(drain(box), expected);
    EXPECT_EQ(resyncs, 1);
    EXPECT_EQ(box.bytes(), 0u);

    // A later overflow is told again; a page with no listener for it gets nothing.
    for (int i = 0; i < 11; ++i) box.push(frame(i));
    box.next();
    EXPECT_EQ(resyncs, 2);
    EventOutbox deaf([] { return std::string(); }, bound);
    for (int i = 0; i < 11; ++i) deaf.push(frame(i));
    EXPECT_EQ(lines(drain(deaf)).size(), 10u);

    // A dropped document owes nothing.
    for (int i = 0; i < 11; ++i) box.push(frame(i));
    box.clear();
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(drain(box), "");
}

TEST(EventOutbox, AFrameHalfSentGoesOutWholeWhateverIsCoalescedOrDropped) {
    const std::size_t bound = 4 * (400 + kEventFrameCost);
    EventOutbox box([] { return std::string("resync\n"); }, bound);
    const auto event = [](int done) {
        std::string payload = figure("a", done);
        payload.resize(380, ' ');
        return Event{"ollama-progress", payload};
    };
    box.push_front("\n");
    push(box, event(1));
    ASSERT_EQ(box.next(), "\n");
    box.sent(1);
    const std::string first = frame_of(event(1));
    ASSERT_EQ(box.next(), first);
    box.sent(57);
    std::string stream = "\n" + first.substr(0, 57);

    // Its replacement comes after it, and so does the stream's opening.
    push(box, event(2));
    box.push_front("\n");
    EXPECT_EQ(box.next(), std::string_view(first).substr(57));
    box.sent(3);
    stream += first.substr(57, 3);

    // A flood past the bound drops around it, never it.
    for (int i = 3; i < 200; ++i) box.push(fmt::format("{:0399}\n", i));
    EXPECT_LE(box.bytes(), bound + first.size());
    stream += drain(box, 7);
    std::string expected = "\n" + first + "resync\n";
    for (int i = 197; i < 200; ++i) expected += fmt::format("{:0399}\n", i);
    EXPECT_EQ(stream, expected);
}


// The ask goes between two frames, one at a time, and the page owes an answer
// from the moment it is written until it has told a count past it; without
// one it owes an answer once a read step goes untold.
TEST(EventOutbox, AnAskGoesBetweenFramesOnceAndIsOwedUntilThePageHasReadPastIt) {
    EventOutbox box([] { return std::string("resync\n"); }, kEventOutboxBytes, 100, 50);
    const std::string a = fmt::format("{:019}\n", 1), b = fmt::format("{:019}\n", 2);
    box.push(a);
    ASSERT_EQ(box.next(), a);
    box.sent(7);
    EXPECT_FALSE(box.owes_answer());
    box.ask();
    box.push(b);
    box.ask();
    std::string stream = a.substr(0, 7);
    // Sent a byte at a time, the ask line is whole too.
    stream += drain(box, 1);
    EXPECT_EQ(stream, a + std::string(kEventAskLine) + b);
    EXPECT_TRUE(box.owes_answer()) << "l'annonce écrite attend sa réponse";
    box.ask();
    EXPECT_EQ(drain(box), "") << "une seule annonce sans réponse à la fois";
    box.page_read(a.size() + 1);
    EXPECT_TRUE(box.owes_answer()) << "lu jusqu'au milieu de l'annonce";
    box.page_read(a.size() + kEventAskLine.size());
    EXPECT_FALSE(box.owes_answer());
    box.ask();
    EXPECT_EQ(drain(box), kEventAskLine) << "une fois répondue, une nouvelle annonce part";
    box.page_read(1u << 20);
    EXPECT_FALSE(box.owes_answer());

    // No ask: a read step written and untold is owed; the window full, an
    // ask waits like the frames.
    for (int i = 3; i < 8; ++i) box.push(fmt::format("{:019}\n", i));
    EXPECT_EQ(drain(box).size(), 100u);
    EXPECT_TRUE(box.owes_answer());
    box.ask();
    EXPECT_EQ(drain(box), "");
    box.page_read(2 * a.size() + 2 * kEventAskLine.size() + 60);
    EXPECT_FALSE(box.owes_answer()) << "40 octets non lus, moins qu'un pas";
    EXPECT_EQ(drain(box), std::string(kEventAskLine));
    EXPECT_TRUE(box.owes_answer());

    // A new stream owes nothing and asks nothing yet.
    box.ask();
    box.clear();
    box.new_stream();
    EXPECT_FALSE(box.owes_answer());
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(drain(box), "");
}

}  // namespace
}  // namespace tolvaranix::platform

namespace tolvaranix::platform {
namespace {

TEST(EventOutbox, NoMoreGoesIntoTheStreamThanItsWindowBeyondWhatThePageHasRead) {
    EventOutbox box([] { return std::string(); }, kEventOutboxBytes, 100);
    for (int i = 0; i < 5; ++i) box.push(fmt::format("{:039}\n", i));  // 40 bytes each
    const auto write = [&] {
        std::string out;
        for (std::string_view next = box.next(); !next.empty(); next = box.next()) {
            out.append(next);
            box.sent(next.size());
        }
        return out;
    };
    // Two frames and half a third, then nothing until the page reads.
    std::string stream = write();
    EXPECT_EQ(stream.size(), 100u);
    EXPECT_EQ(box.frames(), 3u);
    box.page_read(30);
    stream += write();
    EXPECT_EQ(stream.size(), 130u);
    // A count past what was written is all of it, never credit for more.
    box.page_read(1u << 30);
    stream += write();
    EXPECT_EQ(stream.size(), 200u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stream.substr(i * 40, 40), fmt::format("{:039}\n", i));
    box.push(std::string(150, 'x') + "\n");
    EXPECT_EQ(write().size(), 30u) << "200 written, 130 read back at most counts";
    // A new stream starts with its whole window.
    box.new_stream();
    EXPECT_EQ(write().size(), 100u);
    box.page_read(100);
    EXPECT_EQ(write().size(), 21u);
    EXPECT_TRUE(box.empty());
}

}  // namespace
}  // namespace tolvaranix::platform
