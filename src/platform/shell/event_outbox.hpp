// What waits to go into a page's event stream, bounded whatever the page
// does: a page that stops reading (a hung page, a debugger, a frozen GPU
// process) must not make the host grow.
//
// - Progress is coalesced: an unsent event marked replaceable is taken out
//   when the next event of its key arrives, which goes to the end of the
//   queue like any other (the order of the others is kept). Which events
//   those are is told by progress_key() below.
// - Past the byte bound, the oldest frames are dropped, and the next read
//   begins with the page's resync frames (made then by `resync`, once however
//   many frames were dropped), which tell it to read its state again.
// - The frame under way (its first bytes already in the stream) is never
//   dropped, replaced or cut: the stream only ever carries whole lines.
// - At most `in_flight` bytes are in the stream beyond what the page said it
//   has read: the engine reads the stream whether or not its page runs, and
//   would otherwise hold for a stopped page all that it was given.
// - The window asks a quiet page to tell what it has read (the ask line, sent
//   between two frames): a page that owes an answer (to an ask, or for a read
//   step's worth of bytes) and stays silent is not running.
//
// Thread-safety: none; one thread (the window's event loop) owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvaranix::platform {

inline constexpr std::size_t kEventOutboxBytes = std::size_t{4} << 20;
// What a held frame costs beside its bytes and its key, counted against the
// bound so that many small frames are bounded too.
inline constexpr std::size_t kEventFrameCost = 64;
// Bytes written to the stream that the page has not said it read; the page
// tells what it read at least every kEventReadStep bytes.
inline constexpr std::size_t kEventsInFlight = std::size_t{256} << 10;
inline constexpr std::size_t kEventReadStep = std::size_t{32} << 10;

// The event the page hears after some of its events were dropped; it then
// reads again what it shows.
inline constexpr std::string_view kResyncEvent = "host-resync";
// A line of the stream that is no message: the page answers it by telling at
// once what it has read.
inline constexpr std::string_view kEventAskLine = "?\n";

// How an event is coalesced: events of one key replace an unsent one of that
// key marked replaceable.
struct EventKey {
    std::string key;
    bool replaceable = false;
};

// The coalescing of one event of the program, the key naming its kind and
// subject (the listener's id is added by the caller):
// - "host-status": the host's whole status; the latest says all.
// - "background-job-update": a job's whole state, per job id; its start and
//   its end ("background-job-started", "background-job-done") are never
//   replaced.
// - "ollama-progress", per phase and model: only a download figure (a record
//   with bytes downloaded) is replaced; step lines are kept, the window lists
//   them.
// Any other event (chat pieces among them) is never coalesced.
std::optional<EventKey> progress_key(std::string_view event, std::string_view payload_json);

class EventOutbox {
public:
    using ResyncFrames = std::function<std::string()>;

    explicit EventOutbox(ResyncFrames resync, std::size_t byte_bound = kEventOutboxBytes,
                         std::size_t in_flight = kEventsInFlight, std::size_t read_step = kEventReadStep);

    // One whole frame (a line) to send; `key` empty: never coalesced.
    void push(std::string frame, const EventKey& key = {});
    // Bytes that go before every frame not yet begun (the stream's opening).
    void push_front(std::string bytes);

    // The bytes to write next: the rest of the frame under way, else the next
    // frame (the resync frames first when events were dropped), as much as
    // the page's reading lets through. Empty when there is nothing to send
    // or the page has read too little yet.
    std::string_view next();
    // `n` bytes of what next() gave went into the stream.
    void sent(std::size_t n);
    // A new stream: nothing written to it yet.
    void new_stream();
    // The page has read `total` bytes of the stream so far (more than was
    // written counts as all of it).
    void page_read(std::uint64_t total);

    // The ask line goes out after the frame under way, ahead of the others;
    // nothing when one is already waiting or unanswered.
    void ask();
    // The page has an answer to give: an ask it has been sent, or a read
    // step or more written that it has not told about.
    bool owes_answer() const;

    bool empty() const { return frames_.empty() && !resync_due_ && !ask_due_; }
    // What is held, counted against the bound: each frame's bytes and key
    // plus kEventFrameCost, the frame under way whole.
    std::size_t bytes() const { return bytes_; }
    std::size_t frames() const { return frames_.size(); }
    // Everything dropped, the resync owed too (a document gone with its stream).
    void clear();

private:
    struct Frame {
        std::string bytes;
        std::string key;  // set while it is the replaceable one of its key
    };

    void drop(std::list<Frame>::iterator it);
    void bound();

    ResyncFrames resync_;
    std::size_t byte_bound_;
    std::list<Frame> frames_;
    std::unordered_map<std::string, std::list<Frame>::iterator> replaceable_;
    std::size_t bytes_ = 0;
    std::size_t under_way_ = 0;  // bytes of the front frame already sent
    std::size_t in_flight_;
    std::size_t read_step_;
    std::uint64_t written_ = 0;  // to the stream, and read of it by the page
    std::uint64_t read_ = 0;
    bool resync_due_ = false;
    // The ask line: waiting to go, in the stream up to `asked_to_` (0: none
    // unanswered), and how much of it is written.
    bool ask_due_ = false;
    std::size_t ask_under_way_ = 0;
    std::uint64_t asked_to_ = 0;
};

}  // namespace tolvaranix::platform
