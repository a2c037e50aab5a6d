// RFC 6455 framing for the relay WebSocket, the client's side, without any
// I/O: our outbound frames (masked) and the reader of the relay's frames
// (never masked). The connection decides where bytes come from.
//
// The reader is built for large uploads arriving next to pings: a large
// frame's payload is read straight into the message's buffer (no copy, one
// read for as much as the socket holds); small fragments are copied from
// one read buffer. Messages past a small size live in buffers mapped once
// and handed back by the dispatch after use, so the next large message
// writes into pages that are already there instead of faulting in fresh
// ones on the reading thread.
//
// Thread-safety: FrameReader and MessageBuffer belong to one thread at a
// time; MessagePool may be used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaranix::relay::ws {

constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
// Close codes: a normal end, a host that goes away, a broken protocol, a
// text that is not UTF-8, a message past the cap.
constexpr std::uint16_t close_normal = 1000, close_going_away = 1001, close_protocol_error = 1002,
                        close_invalid_text = 1007, close_too_big = 1009;
constexpr std::size_t max_header = 14;
// Whether a close frame may carry `code` on the wire: the codes defined for
// use (1000–1003, 1007–1014) and those left to libraries and applications
// (3000–4999). 1005, 1006 and 1015 are only ever reported locally.
constexpr bool close_code_may_be_sent(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}
// Niceness of the dispatch thread (a session's bulk work, parsing) above its
// event loop's: pongs, ticks and writes win a busy core.
constexpr int bulk_nice = 5;

// Mask keys from the system's random source, taken a block at a time.
class MaskKeys {
public:
    std::uint32_t next();

private:
    std::array<std::uint32_t, 1024> keys_{};
    std::size_t at_ = keys_.size();
};

// A masked frame's header written at `out` (max_header bytes of room); returns its size.
std::size_t write_header(char* out, std::uint8_t opcode, bool fin, std::size_t size, std::uint32_t key);
// XORs `size` bytes from `from` into `to` (which may be `from`) with the key.
void mask(char* to, const char* from, std::size_t size, std::uint32_t key);
// One whole masked frame appended to `out`.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t key);

// The bytes of one message. Small ones on the heap; large ones in a mapping
// of the connection's message cap whose pages are only backed once written;
// a message that came whole in one frame of a read may be lent from the
// reader's own buffer (see FrameReader::next).
class MessageBuffer {
public:
    MessageBuffer() = default;
    MessageBuffer(MessageBuffer&& other) noexcept;
    MessageBuffer& operator=(MessageBuffer&& other) noexcept;
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    ~MessageBuffer() {
        if (data_ != nullptr) release();
    }

    // A mapping of `capacity` bytes; empty when the system refuses it.
    static MessageBuffer mapped(std::size_t capacity);
    // The `size` bytes at `data`, which stay the owner's.
    static MessageBuffer lent(const char* data, std::size_t size);

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool is_mapped() const { return mapped_; }
    // A lent buffer's bytes copied to the heap, so that it outlives its
    // lender; false when memory is refused (it stays lent).
    bool own();
    // Room for `n` bytes in all on the heap, contents kept (heap buffers only).
    bool reserve_heap(std::size_t n);
    // The pages of the first `n` bytes backed now, a step ahead, in one call
    // rather than a fault per page as they are written (mapped only).
    void back(std::size_t n);
    char* tail() { return data_ + size_; }
    void added(std::size_t n) { size_ += n; }
    void clear() { size_ = 0; }

private:
    void release();

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t backed_ = 0;
    bool mapped_ = false;
    bool lent_ = false;
};

// The large message buffers a connection reuses; at most `keep` wait here.
// A fresh page costs a fault the first time it is written, a reused one
// nothing: the dispatch hands each buffer back once its message is parsed.
class MessagePool {
public:
    MessagePool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) {}

    // An empty mapped buffer of the pool's capacity: a used one when there is one.
    MessageBuffer take();
    // Back from the dispatch; heap buffers and those past `keep` are freed.
    void give(MessageBuffer buffer);
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    const std::size_t keep_;
    std::mutex mutex_;  // guards: idle_
    std::vector<MessageBuffer> idle_;
};

// The relay's frames as the bytes come. Reads go where read_space() says;
// next() then yields what they completed, one event at a time.
class FrameReader {
public:
    // A data frame's payload at least this long is read straight into its message.
    static constexpr std::size_t direct_read_min = 64 * 1024;
    // Messages past this size move into a buffer of the pool.
    static constexpr std::size_t small_message_max = 256 * 1024;
    static constexpr std::size_t read_chunk = 256 * 1024;

    struct Event {
        enum class Kind { need_bytes, message, control, violation };
        Kind kind = Kind::need_bytes;
        MessageBuffer message;   // message: a whole text message
        std::uint8_t opcode = 0; // control: ping, pong or close
        std::string payload;     // control: its payload; violation: what broke the protocol
        std::uint16_t close_code = 0;  // violation: the close code it calls for
    };

    // `cap`: the largest message taken; the pool's buffers must hold it.
    FrameReader(std::uint64_t cap, std::shared_ptr<MessagePool> pool);

    // Bytes that came before the frames were read this way (after the upgrade).
    void prime(std::string_view bytes);
    // Where the next read lands (never empty).
    std::span<char> read_space();
    // `n` bytes were read into the last read_space().
    void commit(std::size_t n);
    // The next whole message, control frame or violation; need_bytes when
    // the bytes held end inside a frame. After a violation, nothing more.
    // A text message that came in one frame whole in the read buffer is
    // lent from it, with no copy: its bytes hold until the next
    // read_space() or prime(), and a message kept longer must own() them.
    Event next();

private:
    Event violation(std::string what, std::uint16_t code = close_protocol_error);
    // The message's buffer has room for its next `size` bytes.
    bool make_room(std::uint64_t size);

    const std::uint64_t cap_;
    const std::shared_ptr<MessagePool> pool_;
    std::vector<char> staging_;
    std::size_t begin_ = 0, end_ = 0;
    bool direct_ = false;  // the last read_space() was in the message
    bool broken_ = false;

    bool in_message_ = false;
    bool message_text_ = false;
    std::uint64_t message_size_ = 0;  // counted against the cap, binary included
    MessageBuffer message_;
    std::uint64_t payload_left_ = 0;
    bool frame_fin_ = false;
};

}  // namespace tolvaranix::relay::ws
