#include "relay/session/ws_frames.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include <openssl/rand.h>

namespace tolvaranix::relay::ws {

std::uint32_t MaskKeys::next() {
    if (at_ == keys_.size()) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), static_cast<int>(keys_.size() * 4)) != 1) {
            // OpenSSL's source failing is no reason to end the session.
            std::random_device device;
            for (auto& k : keys_) k = device();
        }
        at_ = 0;
    }
    return keys_[at_++];
}

std::size_t write_header(char* out, std::uint8_t opcode, bool fin, std::size_t size, std::uint32_t key) {
    std::size_t n = 0;
    out[n++] = static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (size < 126) {
        out[n++] = static_cast<char>(0x80 | size);
    } else if (size <= 0xffff) {
        out[n++] = static_cast<char>(0x80 | 126);
        out[n++] = static_cast<char>(size >> 8);
        out[n++] = static_cast<char>(size & 0xff);
    } else {
        out[n++] = static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) out[n++] = static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
    }
    std::memcpy(out + n, &key, 4);
    return n + 4;
}

void mask(char* to, const char* from, std::size_t size, std::uint32_t key) {
    std::uint64_t wide = key;
    wide |= wide << 32;
    std::size_t i = 0;
    // 32 bytes a turn (the compiler keeps the four words in registers).
    for (; i + 32 <= size; i += 32) {
        std::uint64_t v[4];
        std::memcpy(v, from + i, 32);
        v[0] ^= wide;
        v[1] ^= wide;
        v[2] ^= wide;
        v[3] ^= wide;
        std::memcpy(to + i, v, 32);
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, from + i, 8);
        v ^= wide;
        std::memcpy(to + i, &v, 8);
    }
    const auto* k = reinterpret_cast<const unsigned char*>(&key);
    for (; i < size; ++i) to[i] = static_cast<char>(from[i] ^ k[i & 3]);
}

void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
    const std::size_t at = out.size();
    out.resize(at + max_header + payload.size());
    const std::size_t head = write_header(out.data() + at, opcode, true, payload.size(), key);
    mask(out.data() + at + head, payload.data(), payload.size(), key);
    out.resize(at + head + payload.size());
}

namespace {
std::size_t page_rounded(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}
}  // namespace

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      backed_(std::exchange(other.backed_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      lent_(std::exchange(other.lent_, false)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        backed_ = std::exchange(other.backed_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        lent_ = std::exchange(other.lent_, false);
    }
    return *this;
}

void MessageBuffer::release() {
    if (data_ == nullptr) return;
    if (mapped_) ::munmap(data_, page_rounded(capacity_));
    else if (!lent_) std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = backed_ = 0;
    mapped_ = lent_ = false;
}

MessageBuffer MessageBuffer::lent(const char* data, std::size_t size) {
    MessageBuffer out;
    // Never written through: the lender's bytes are only read.
    out.data_ = const_cast<char*>(data);
    out.size_ = size;
    out.lent_ = true;
    return out;
}

bool MessageBuffer::own() {
    if (!lent_) return true;
    // One byte at least, so that an empty message owns a buffer too.
    void* p = std::malloc(std::max<std::size_t>(size_, 1));
    if (p == nullptr) return false;
    if (size_ > 0) std::memcpy(p, data_, size_);
    data_ = static_cast<char*>(p);
    capacity_ = std::max<std::size_t>(size_, 1);
    lent_ = false;
    return true;
}

void MessageBuffer::back(std::size_t n) {
    if (!mapped_ || n <= backed_) return;
    // Small steps: each call stays short on the reading thread.
    constexpr std::size_t step = 256 * 1024;
    const std::size_t end = std::min(page_rounded(capacity_), page_rounded(std::max(n, backed_ + step)));
    // A system without it faults the pages in as they are written.
    if (::madvise(data_ + backed_, end - backed_, MADV_POPULATE_WRITE) != 0) {
        backed_ = page_rounded(capacity_);
        return;
    }
    backed_ = end;
}

MessageBuffer MessageBuffer::mapped(std::size_t capacity) {
    MessageBuffer out;
    if (capacity == 0) return out;
    // Address room only: pages are backed as the message grows.
    void* p = ::mmap(nullptr, page_rounded(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return out;
    out.data_ = static_cast<char*>(p);
    out.capacity_ = capacity;
    out.mapped_ = true;
    return out;
}

bool MessageBuffer::reserve_heap(std::size_t n) {
    if (mapped_) return n <= capacity_;
    if (lent_ && !own()) return false;
    if (n <= capacity_) return true;
    void* p = std::realloc(data_, n);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = n;
    return true;
}

MessageBuffer MessagePool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            MessageBuffer out = std::move(idle_.back());
            idle_.pop_back();
            out.clear();
            return out;
        }
    }
    return MessageBuffer::mapped(capacity_);
}

void MessagePool::give(MessageBuffer buffer) {
    if (!buffer.is_mapped() || buffer.capacity() != capacity_) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(buffer));
}

FrameReader::FrameReader(std::uint64_t cap, std::shared_ptr<MessagePool> pool)
    : cap_(cap), pool_(std::move(pool)), staging_(read_chunk) {}

void FrameReader::prime(std::string_view bytes) {
    auto space = read_space();
    if (space.size() < bytes.size()) {
        staging_.resize(end_ + bytes.size() + read_chunk);
        space = read_space();
    }
    std::memcpy(space.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::span<char> FrameReader::read_space() {
    direct_ = message_text_ && payload_left_ >= direct_read_min && begin_ == end_;
    if (direct_) return {message_.tail(), static_cast<std::size_t>(payload_left_)};
    // What is left is at most the start of a header or of a control frame.
    if (begin_ > 0) {
        std::memmove(staging_.data(), staging_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == staging_.size()) staging_.resize(staging_.size() + read_chunk);
    return {staging_.data() + end_, staging_.size() - end_};
}

void FrameReader::commit(std::size_t n) {
    if (direct_) {
        message_.added(n);
        payload_left_ -= n;
    } else {
        end_ += n;
    }
    direct_ = false;
}

FrameReader::Event FrameReader::violation(std::string what, std::uint16_t code) {
    broken_ = true;
    Event e;
    e.kind = Event::Kind::violation;
    e.payload = std::move(what);
    e.close_code = code;
    return e;
}

bool FrameReader::make_room(std::uint64_t size) {
    const auto need = static_cast<std::size_t>(message_.size() + size);
    if (need <= message_.capacity()) {
        message_.back(need);
        return true;
    }
    if (need <= small_message_max && !message_.is_mapped())
        return message_.reserve_heap(std::max(need, std::min(2 * message_.capacity(), small_message_max)));
    // Past the small size: a buffer of the pool, which holds any message up to the cap.
    MessageBuffer large = pool_->take();
    if (large.capacity() < need) return false;
    large.back(need);
    if (message_.size() > 0) std::memcpy(large.tail(), message_.view().data(), message_.size());
    large.added(message_.size());
    message_ = std::move(large);
    return true;
}

FrameReader::Event FrameReader::next() {
    const auto* p = reinterpret_cast<const unsigned char*>(staging_.data());
    for (;;) {
        if (broken_) return {};
        if (payload_left_ > 0) {
            const std::size_t avail = end_ - begin_;
            if (avail == 0) return {};
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, payload_left_));
            if (message_text_) {
                std::memcpy(message_.tail(), staging_.data() + begin_, take);
                message_.added(take);
            }
            begin_ += take;
            payload_left_ -= take;
            if (payload_left_ > 0) return {};
        }
        if (in_message_ && payload_left_ == 0 && frame_fin_) {
            // The last frame of the message is whole.
            in_message_ = false;
            frame_fin_ = false;
            if (message_text_) {
                Event e;
                e.kind = Event::Kind::message;
                e.message = std::move(message_);
                message_ = MessageBuffer();
                return e;
            }
            message_.clear();
            continue;
        }
        const std::size_t avail = end_ - begin_;
        if (avail < 2) return {};
        const unsigned char b0 = p[begin_], b1 = p[begin_ + 1];
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t opcode = b0 & 0x0f;
        if ((b0 & 0x70) != 0) return violation("trame invalide (bits réservés)");
        if ((b1 & 0x80) != 0) return violation("trame masquée par le relais");
        std::size_t head = 2;
        std::uint64_t size = b1 & 0x7f;
        if (size == 126) {
            if (avail < 4) return {};
            size = (std::uint64_t{p[begin_ + 2]} << 8) | p[begin_ + 3];
            head = 4;
        } else if (size == 127) {
            if (avail < 10) return {};
            size = 0;
            for (std::size_t i = 0; i < 8; ++i) size = (size << 8) | p[begin_ + 2 + i];
            head = 10;
        }
        if (opcode >= 0x8) {
            if (!fin || size > 125) return violation("trame de contrôle invalide");
            if (opcode != close && opcode != ping && opcode != pong) return violation("type de trame inconnu");
            if (avail < head + size) return {};
            Event e;
            e.kind = Event::Kind::control;
            e.opcode = opcode;
            e.payload.assign(staging_.data() + begin_ + head, static_cast<std::size_t>(size));
            begin_ += head + static_cast<std::size_t>(size);
            return e;
        }
        if (opcode == continuation) {
            if (!in_message_) return violation("suite de message inattendue");
        } else if (opcode == text || opcode == binary) {
            if (in_message_) return violation("message commencé avant la fin du précédent");
            if (size > cap_) return violation("message trop grand", close_too_big);
            // A message whole in one frame of the read buffer: lent from it.
            if (fin && avail - head >= size) {
                const std::size_t at = begin_ + head;
                begin_ = at + static_cast<std::size_t>(size);
                if (opcode == binary) continue;
                Event e;
                e.kind = Event::Kind::message;
                e.message = MessageBuffer::lent(staging_.data() + at, static_cast<std::size_t>(size));
                return e;
            }
            in_message_ = true;
            message_text_ = opcode == text;
            message_size_ = 0;
            message_.clear();
        } else {
            return violation("type de trame inconnu");
        }
        if (size > cap_ - message_size_) return violation("message trop grand", close_too_big);
        message_size_ += size;
        if (message_text_ && !make_room(size)) return violation("message trop grand pour la mémoire disponible", close_too_big);
        begin_ += head;
        payload_left_ = size;
        frame_fin_ = fin;
    }
}

}  // namespace tolvaranix::relay::ws
