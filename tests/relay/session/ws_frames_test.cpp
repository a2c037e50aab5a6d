// The relay's frames read back from bytes cut anywhere: inside headers,
// inside payloads, with control frames between fragments, at the message cap,
// and large payloads read straight into their message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "relay/session/ws_frames.hpp"

namespace tolvaranix::relay::ws {
namespace {

using Kind = FrameReader::Event::Kind;

// A server frame (never masked).
std::string frame(std::uint8_t opcode, bool fin, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    out += payload;
    return out;
}

// What the reader made of the bytes, as text: "msg:<payload>", "ping:<payload>", "bad:<why>".
struct Reading {
    std::vector<std::string> events;
    bool direct_read = false;  // a read landed in a message rather than the read buffer
};

void drain(FrameReader& reader, Reading& out) {
    for (;;) {
        auto e = reader.next();
        if (e.kind == Kind::need_bytes) return;
        if (e.kind == Kind::message) out.events.push_back("msg:" + std::string(e.message.view()));
        else if (e.kind == Kind::violation) return out.events.push_back("bad:" + e.payload);
        else out.events.push_back(std::string(e.opcode == ping ? "ping:" : e.opcode == pong ? "pong:" : "close:") + e.payload);
    }
}

// The bytes handed over in reads that end at each of `cuts` (and at the end),
// each read taking at most what read_space() offers.
Reading read_cut(std::string_view bytes, const std::vector<std::size_t>& cuts, std::uint64_t cap = 1 << 24) {
    FrameReader reader(cap, std::make_shared<MessagePool>(static_cast<std::size_t>(cap), 2));
    Reading out;
    std::size_t at = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    // Before any frame, reads go to the reader's own buffer.
    const char* own = reader.read_space().data();
    for (const std::size_t end : ends) {
        while (at < end) {
            auto space = reader.read_space();
            const std::size_t n = std::min(space.size(), end - at);
            const auto addr = reinterpret_cast<std::uintptr_t>(space.data()), base = reinterpret_cast<std::uintptr_t>(own);
            if (addr < base || addr >= base + FrameReader::read_chunk) out.direct_read = true;
            std::memcpy(space.data(), bytes.data() + at, n);
            reader.commit(n);
            at += n;
            drain(reader, out);
            if (!out.events.empty() && out.events.back().starts_with("bad:")) return out;
        }
    }
    return out;
}

TEST(FrameReader, EverySplitOfEveryHeaderReadsTheSameFrames) {
    // Headers of 2, 4 and 10 bytes, a ping and a pong between the fragments
    // of a message, an empty text message.
    const std::string mid(300, 'm');
    const std::string big(70000, 'b');
    struct Part {
        std::string bytes;
        std::string event;  // empty: no event of its own
    };
    const std::vector<Part> parts{
        {frame(text, true, "petit"), "msg:petit"},
        {frame(text, false, mid), ""},
        {frame(ping, true, "entre"), "ping:entre"},
        {frame(continuation, false, "+"), ""},
        {frame(pong, true, "p"), "pong:p"},
        {frame(continuation, true, big), "msg:" + mid + "+" + big},
        {frame(text, true, ""), "msg:"},
        {frame(binary, true, "ignoré"), ""},
        {frame(text, true, "fin"), "msg:fin"},
    };
    std::string stream;
    std::vector<std::string> expected;
    std::vector<std::size_t> header_at;
    for (const auto& p : parts) {
        header_at.push_back(stream.size());
        stream += p.bytes;
        if (!p.event.empty()) expected.push_back(p.event);
    }
    ASSERT_EQ(read_cut(stream, {}).events, expected);
    // One cut at each byte of each header and the bytes around it.
    for (const std::size_t h : header_at) {
        for (std::size_t k = h == 0 ? 0 : h - 1; k <= std::min(stream.size(), h + 11); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(read_cut(stream, {k}).events, expected);
        }
    }
    // One byte at a time through the small frames.
    std::vector<std::size_t> every;
    for (std::size_t k = 1; k < header_at[5] + 12; ++k) every.push_back(k);
    EXPECT_EQ(read_cut(stream, every).events, expected);
}

TEST(FrameReader, ALargeFrameIsReadStraightIntoItsMessage) {
    // Past the small size too: the message lives in a buffer of the pool.
    std::string payload(5 * FrameReader::direct_read_min + 5, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
    const std::string stream = frame(text, true, payload) + frame(ping, true, "après");
    // The header alone first: the payload's reads then go to the message.
    const auto out = read_cut(stream, {10, 10 + 1000, 10 + 100000});
    EXPECT_TRUE(out.direct_read);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0], "msg:" + payload);
    EXPECT_EQ(out.events[1], "ping:après");
}

TEST(FrameReader, ALargeMessagesBufferServesTheNextOne) {
    auto pool = std::make_shared<MessagePool>(1 << 22, 2);
    FrameReader reader(1 << 22, pool);
    const auto message = [](char c) {
        std::string stream;
        const std::string piece(4096, c);
        for (int i = 0; i < 100; ++i) stream += frame(i == 0 ? text : continuation, i == 99, piece);
        return stream;
    };
    const auto read_one = [&](const std::string& stream) {
        std::size_t at = 0;
        while (at < stream.size()) {
            auto space = reader.read_space();
            const std::size_t n = std::min(space.size(), stream.size() - at);
            std::memcpy(space.data(), stream.data() + at, n);
            reader.commit(n);
            at += n;
            auto e = reader.next();
            if (e.kind == Kind::message) return std::move(e.message);
            EXPECT_EQ(e.kind, Kind::need_bytes);
        }
        return MessageBuffer();
    };
    MessageBuffer first = read_one(message('x'));
    ASSERT_EQ(first.size(), 409600u);
    EXPECT_TRUE(first.is_mapped());
    EXPECT_EQ(first.view(), std::string(409600, 'x'));
    const char* storage = first.view().data();
    pool->give(std::move(first));
    MessageBuffer second = read_one(message('y'));
    EXPECT_EQ(second.view(), std::string(409600, 'y'));
    EXPECT_EQ(second.view().data(), storage);
}

// Whether the message's bytes lie in `read`, the bytes of one read.
bool lies_in(const MessageBuffer& message, std::span<const char> read) {
    const auto at = reinterpret_cast<std::uintptr_t>(message.view().data());
    const auto begin = reinterpret_cast<std::uintptr_t>(read.data());
    return at >= begin && at + message.size() <= begin + read.size();
}

// A message whole in one frame of a read is lent from the read buffer: no
// copy, until it is owned, after which the next read cannot touch it. A
// message in fragments, or cut by a read, is the reader's own as before.
TEST(FrameReader, AWholeFrameIsLentAndOwnedBytesOutliveTheNextRead) {
    FrameReader reader(1 << 20, std::make_shared<MessagePool>(1 << 20, 2));
    // Where each read landed in the reader's buffer.
    const auto feed = [&](std::string_view bytes) -> std::span<const char> {
        auto space = reader.read_space();
        EXPECT_GE(space.size(), bytes.size());
        if (space.size() < bytes.size()) return {};
        std::memcpy(space.data(), bytes.data(), bytes.size());
        reader.commit(bytes.size());
        return {space.data(), bytes.size()};
    };
    const auto read = feed(frame(text, true, "premier") + frame(text, true, "second") + frame(text, false, "en ") +
                           frame(continuation, true, "deux") + frame(text, true, "coup"));
    auto first = reader.next();
    auto second = reader.next();
    auto pieces = reader.next();
    ASSERT_EQ(first.kind, Kind::message);
    ASSERT_EQ(second.kind, Kind::message);
    ASSERT_EQ(pieces.kind, Kind::message);
    EXPECT_TRUE(lies_in(first.message, read));
    EXPECT_TRUE(lies_in(second.message, read));
    EXPECT_FALSE(lies_in(pieces.message, read));
    EXPECT_EQ(pieces.message.view(), "en deux");
    ASSERT_TRUE(first.message.own());
    EXPECT_FALSE(lies_in(first.message, read));
    // The rest of the read is taken, then the next read lands where the
    // first ones lay (the buffer's start).
    EXPECT_EQ(reader.next().message.view(), "coup");
    EXPECT_EQ(reader.next().kind, Kind::need_bytes);
    const std::string later = frame(text, true, std::string(64, 'z'));
    const auto head = feed(later.substr(0, 30));
    EXPECT_EQ(head.data(), read.data());
    EXPECT_EQ(first.message.view(), "premier");
    EXPECT_EQ(reader.next().kind, Kind::need_bytes);
    const auto tail = feed(later.substr(30));
    auto cut = reader.next();
    ASSERT_EQ(cut.kind, Kind::message);
    EXPECT_FALSE(lies_in(cut.message, head));
    EXPECT_FALSE(lies_in(cut.message, tail));
    EXPECT_EQ(cut.message.view(), std::string(64, 'z'));
}

TEST(FrameReader, ControlFramesBetweenFragmentsComeFirst) {
    const std::string stream = frame(text, false, "dé") + frame(ping, true, "") + frame(continuation, false, "but") +
                               frame(close, true, std::string("\x03\xe8", 2)) + frame(continuation, true, " !");
    const auto out = read_cut(stream, {});
    EXPECT_EQ(out.events, (std::vector<std::string>{"ping:", std::string("close:\x03\xe8", 8), "msg:début !"}));
}

TEST(FrameReader, TheCapCountsEveryFragmentAndBinaryMessages) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    };
    const std::string at_cap(100, 'c');
    const std::vector<Case> cases{
        {"one frame at the cap", frame(text, true, at_cap), {"msg:" + at_cap}},
        {"one frame past it", frame(text, true, at_cap + "x"), {"bad:message trop grand"}},
        {"fragments past it", frame(text, false, std::string(60, 'a')) + frame(continuation, true, std::string(41, 'b')),
         {"bad:message trop grand"}},
        {"binary past it", frame(binary, true, at_cap + "x"), {"bad:message trop grand"}},
        {"a new message starts from zero", frame(text, true, at_cap) + frame(text, true, at_cap), {"msg:" + at_cap, "msg:" + at_cap}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_cut(c.bytes, {1}, 100).events, c.events);
    }
}

TEST(FrameReader, ALengthPastTheCapIsRefusedFromItsHeader) {
    // A 64-bit length near its maximum: refused before any payload, never allocated.
    std::string stream("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10);
    EXPECT_EQ(read_cut(stream, {}, 1 << 20).events, (std::vector<std::string>{"bad:message trop grand"}));
}

TEST(FrameMasking, AFrameUnmasksToItsPayload) {
    MaskKeys keys;
    for (const std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70001u}) {
        SCOPED_TRACE(n);
        std::string payload(n, '\0');
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
        std::string out;
        const std::uint32_t key = keys.next();
        append_frame(out, text, payload, key);
        const auto* p = reinterpret_cast<const unsigned char*>(out.data());
        ASSERT_EQ(p[0], 0x81);
        ASSERT_TRUE(p[1] & 0x80);
        const std::size_t head = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
        ASSERT_EQ(out.size(), head + 4 + n);
        std::string back(out.substr(head + 4));
        for (std::size_t i = 0; i < n; ++i) back[i] = static_cast<char>(back[i] ^ out[head + (i & 3)]);
        EXPECT_EQ(back, payload);
    }
}

// The codes a close frame may carry, at each edge of each range.
TEST(CloseCodes, OnlyCodesMeantForTheWireMayBeSent) {
    struct Range {
        unsigned first, last;
        bool may_be_sent;
    };
    const std::vector<Range> ranges{
        {0, 999, false},     {1000, 1003, true},  {1004, 1006, false}, {1007, 1014, true},
        {1015, 2999, false}, {3000, 4999, true},  {5000, 65535, false},
    };
    for (const auto& r : ranges)
        for (const unsigned code : {r.first, r.first + 1, (r.first + r.last) / 2, r.last - 1, r.last})
            if (code >= r.first && code <= r.last) {
                EXPECT_EQ(close_code_may_be_sent(static_cast<std::uint16_t>(code)), r.may_be_sent) << code;
            }
}

}  // namespace
}  // namespace tolvaranix::relay::ws
