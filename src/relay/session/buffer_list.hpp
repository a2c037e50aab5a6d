// The first non-empty buffers of an Asio buffer sequence, at most eight,
// held by value: what a stream behind a virtual call takes for one read or
// write (a partial write allows the cut), so a frame's header and payload
// still leave in one write.
#pragma once

#include <array>
#include <cstddef>

#include <boost/asio/buffer.hpp>

namespace tolvaranix::relay {

template <class Buffer>
struct BufferList {
    std::array<Buffer, 8> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
};

template <class Buffer, class Sequence>
BufferList<Buffer> first_buffers(const Sequence& buffers) {
    BufferList<Buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.count < out.items.size(); ++it)
        if (Buffer b(*it); b.size() > 0) out.items[out.count++] = b;
    return out;
}

}  // namespace tolvaranix::relay
