#include "context/store/matrix_image.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <system_error>
#include <string_view>
#include <vector>

#include "context/store/vector_matrix.hpp"

namespace tolvaranix::store {
namespace {

// "TLXMAT" and the layout's version: an image of another layout is no image.
constexpr std::uint64_t image_layout = 0x544c584d41540001ULL;
constexpr std::size_t image_part_bytes = std::size_t{1} << 20;
constexpr std::uint32_t image_no_group = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t image_lanes = CosineBlocks::lanes;
// Connections beside the caller's that read parts of a large image.
constexpr std::size_t image_side_readers = 3;

constexpr int stream_keys = 0;
constexpr int stream_documents = 1;
constexpr int stream_groups = 2;
constexpr int stream_slots = 3;
constexpr int stream_live = 4;
constexpr int stream_id_ends = 5;
constexpr int stream_ids = 6;
constexpr int stream_document_ends = 7;
constexpr int stream_document_names = 8;
// Group g: its bytes, weights, bounds and sums at group_streams + 4g + 0..3.
constexpr int group_streams = 16;

// Where a stream's bytes are in memory: pieces end to end.
template <class Byte>
struct ImagePieces {
    std::vector<std::span<Byte>> list;
    std::size_t size = 0;
    void add(std::span<Byte> p) {
        list.push_back(p);
        size += p.size();
    }
    // Calls f(piece_part, offset_in_range) for the bytes [begin, begin + n).
    template <class F>
    void each(std::size_t begin, std::size_t n, F&& f) const {
        std::size_t at = 0;
        for (const auto& p : list) {
            if (n == 0) return;
            if (begin < at + p.size()) {
                const std::size_t from = begin - at;
                const std::size_t take = std::min(n, p.size() - from);
                f(p.subspan(from, take));
                begin += take;
                n -= take;
            }
            at += p.size();
        }
    }
};

template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}
template <class T>
std::span<std::uint8_t> bytes_of(std::vector<T>& v) {
    return {reinterpret_cast<std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::span<std::uint8_t> bytes_of(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

// Four independent multiply-rotate image_lanes over 8-byte words: memory speed,
// and any change of a byte changes the hash but with negligible odds.
std::uint64_t part_hash(std::span<const std::uint8_t> b) {
    constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
    std::uint64_t h[4] = {k1, k2, k1 ^ 0x5bd1e995ULL, k2 ^ 0x27d4eb2fULL};
    std::size_t i = 0;
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, b.data() + at, 8);
        return w;
    };
    for (; i + 32 <= b.size(); i += 32) {
        for (int l = 0; l < 4; ++l) h[l] = std::rotl(h[l] ^ (word(i + 8 * l) * k2), 31) * k1;
    }
    std::uint64_t out = b.size() * k1;
    for (; i + 8 <= b.size(); i += 8) out = std::rotl(out ^ (word(i) * k2), 27) * k1;
    for (; i < b.size(); ++i) out = std::rotl(out ^ (b[i] * k1), 11) * k2;
    for (int l = 0; l < 4; ++l) out = std::rotl(out ^ (h[l] * k2), 29) * k1;
    out ^= out >> 33;
    out *= k2;
    out ^= out >> 29;
    return out;
}

struct ImageHeader {
    struct Group {
        std::uint64_t dims = 0, count = 0, removed = 0;
    };
    struct Stream {
        std::uint64_t length = 0;
        std::vector<std::uint64_t> hashes;
    };
    std::uint64_t rows = 0, ungrouped = 0, removed = 0;
    std::vector<Group> groups;
    std::map<int, Stream> streams;

    std::vector<std::uint8_t> encode() const {
        std::vector<std::uint64_t> w{image_layout, rows, ungrouped, removed, groups.size()};
        for (const auto& g : groups) w.insert(w.end(), {g.dims, g.count, g.removed});
        w.push_back(streams.size());
        for (const auto& [id, s] : streams) {
            w.insert(w.end(), {static_cast<std::uint64_t>(id), s.length, s.hashes.size()});
            w.insert(w.end(), s.hashes.begin(), s.hashes.end());
        }
        std::vector<std::uint8_t> out(w.size() * 8);
        std::memcpy(out.data(), w.data(), out.size());
        return out;
    }

    static std::optional<ImageHeader> decode(std::span<const std::uint8_t> b) {
        if (b.size() % 8 != 0) return std::nullopt;
        std::vector<std::uint64_t> w(b.size() / 8);
        std::memcpy(w.data(), b.data(), b.size());
        std::size_t at = 0;
        const auto next = [&](std::uint64_t& v) {
            if (at >= w.size()) return false;
            v = w[at++];
            return true;
        };
        ImageHeader h;
        std::uint64_t format = 0, groups = 0, streams = 0;
        if (!next(format) || format != image_layout || !next(h.rows) || !next(h.ungrouped) || !next(h.removed) ||
            !next(groups) || groups > 4096)
            return std::nullopt;
        h.groups.resize(groups);
        for (auto& g : h.groups) {
            if (!next(g.dims) || !next(g.count) || !next(g.removed)) return std::nullopt;
        }
        if (!next(streams) || streams > 64 + 4 * groups) return std::nullopt;
        for (std::uint64_t s = 0; s < streams; ++s) {
            std::uint64_t id = 0, parts = 0;
            Stream st;
            if (!next(id) || id > std::numeric_limits<int>::max() || !next(st.length) || !next(parts) ||
                parts != (st.length + image_part_bytes - 1) / image_part_bytes || parts > w.size() - at)
                return std::nullopt;
            st.hashes.assign(w.begin() + static_cast<std::ptrdiff_t>(at),
                             w.begin() + static_cast<std::ptrdiff_t>(at + parts));
            at += parts;
            if (!h.streams.emplace(static_cast<int>(id), std::move(st)).second) return std::nullopt;
        }
        if (at != w.size()) return std::nullopt;
        return h;
    }
};

Result<std::optional<std::vector<std::uint8_t>>> read_header(Db& db, const std::string& base_id,
                                                             MatrixStamp* stamp = nullptr) {
    using Out = std::optional<std::vector<std::uint8_t>>;
    auto stmt = db.prepare("SELECT generation, changes, header FROM kb_matrix_images WHERE knowledge_base_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, base_id); !s) return fail(s.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return Out{};
    auto g = stmt->get_int64(0);
    auto c = stmt->get_int64(1);
    auto h = stmt->get_blob(2);
    if (!g || !c || !h) return Out{};
    if (stamp) *stamp = {*g, *c};
    return Out(std::move(*h));
}

}  // namespace

Result<std::optional<MatrixStamp>> MatrixImage::stamp(Db& db, const std::string& base_id) {
    MatrixStamp st;
    auto h = read_header(db, base_id, &st);
    if (!h) return fail(h.error());
    if (!*h) return std::optional<MatrixStamp>{};
    return std::optional<MatrixStamp>(st);
}

Result<bool> MatrixImage::save(Db& db, const std::string& base_id, const KbMatrix& m, MatrixStamp stamp, bool fresh,
                               MatrixImageSave& progress, std::size_t cycle_bytes) {
    if constexpr (std::endian::native != std::endian::little) return true;
    // The document names end to end, and where each ends.
    std::vector<std::uint32_t> doc_ends;
    std::string doc_names;
    doc_ends.reserve(m.documents_.size());
    for (const auto& d : m.documents_) {
        doc_names += d;
        doc_ends.push_back(static_cast<std::uint32_t>(doc_names.size()));
    }
    std::map<int, ImagePieces<const std::uint8_t>> streams;
    streams[stream_keys].add(bytes_of(m.row_key_));
    streams[stream_documents].add(bytes_of(m.row_document_));
    streams[stream_groups].add(bytes_of(m.row_group_));
    streams[stream_slots].add(bytes_of(m.row_slot_));
    streams[stream_live].add(bytes_of(m.row_live_));
    streams[stream_id_ends].add(bytes_of(m.id_ends_));
    streams[stream_ids].add(bytes_of(m.ids_));
    streams[stream_document_ends].add(bytes_of(doc_ends));
    streams[stream_document_names].add(bytes_of(doc_names));
    ImageHeader header;
    header.rows = m.size();
    header.ungrouped = m.ungrouped_;
    header.removed = m.removed_;
    for (std::size_t g = 0; g < m.groups_.size(); ++g) {
        const CosineBlocks& b = m.groups_[g].blocks;
        header.groups.push_back({b.dims_, b.count_, b.removed_});
        const int base = group_streams + 4 * static_cast<int>(g);
        auto& bytes = streams[base];
        std::size_t left = b.blocks() * b.dims_ * image_lanes;
        for (const auto& page : b.block_pages_) {
            if (left == 0) break;
            const std::size_t take = std::min(left, b.page_used_bytes());
            bytes.add({reinterpret_cast<const std::uint8_t*>(page.data()), take});
            left -= take;
        }
        const std::size_t tables = b.blocks() * image_lanes;
        streams[base + 1].add(bytes_of(b.weight_).first(tables * sizeof(float)));
        streams[base + 2].add(bytes_of(b.bound_).first(tables * sizeof(float)));
        streams[base + 3].add(bytes_of(b.sums_).first(tables * sizeof(std::int32_t)));
    }

    if (!progress.begun) {
        progress.held.clear();
        if (!fresh) {
            auto h = read_header(db, base_id);
            if (!h) return fail(h.error());
            if (auto old = *h ? ImageHeader::decode(**h) : std::nullopt) {
                for (const auto& [id, st] : old->streams) {
                    for (std::size_t p = 0; p < st.hashes.size(); ++p) {
                        const std::size_t n = std::min<std::uint64_t>(image_part_bytes, st.length - p * image_part_bytes);
                        progress.held[{id, p}] = {st.hashes[p], n};
                    }
                }
            }
        }
        progress.begun = true;
    }
    std::size_t written = 0;
    bool whole = true;  // every part as the table holds it
    auto put = db.prepare(
        "INSERT INTO kb_matrix_parts (knowledge_base_id, stream, part, data) VALUES (?1, ?2, ?3, ?4)\n"
        " ON CONFLICT (knowledge_base_id, stream, part) DO UPDATE SET data = excluded.data");
    if (!put) return fail(put.error());
    auto trim = db.prepare("DELETE FROM kb_matrix_parts WHERE knowledge_base_id = ?1 AND stream = ?2 AND part >= ?3");
    if (!trim) return fail(trim.error());
    std::vector<std::uint8_t> scratch;
    for (const auto& [id, pieces] : streams) {
        ImageHeader::Stream& out = header.streams[id];
        out.length = pieces.size;
        const std::size_t parts = (pieces.size + image_part_bytes - 1) / image_part_bytes;
        for (std::size_t p = 0; p < parts; ++p) {
            const std::size_t n = std::min(image_part_bytes, pieces.size - p * image_part_bytes);
            scratch.resize(n);
            std::size_t at = 0;
            pieces.each(p * image_part_bytes, n, [&](std::span<const std::uint8_t> b) {
                std::memcpy(scratch.data() + at, b.data(), b.size());
                at += b.size();
            });
            const std::uint64_t h = part_hash(scratch);
            out.hashes.push_back(h);
            auto held = progress.held.find({id, p});
            if (held != progress.held.end() && held->second == std::pair{h, n}) continue;
            if (written > 0 && written + n > cycle_bytes) {
                whole = false;  // for the next cycle
                continue;
            }
            if (written == 0) {
                // From the first part written until the header, no image.
                if (auto r = db.execute("DELETE FROM kb_matrix_images WHERE knowledge_base_id = ?1", base_id); !r)
                    return fail(r.error());
            }
            written += n;
            put->reset();
            if (auto s = put->bind_all(base_id, id, static_cast<std::int64_t>(p),
                                       std::span<const std::uint8_t>(scratch));
                !s)
                return fail(s.error());
            if (auto r = put->execute(); !r) return fail(r.error());
            progress.held[{id, p}] = {h, n};
        }
        if (!whole) continue;
        trim->reset();
        if (auto s = trim->bind_all(base_id, id, static_cast<std::int64_t>(parts)); !s) return fail(s.error());
        if (auto r = trim->execute(); !r) return fail(r.error());
        for (auto it = progress.held.lower_bound({id, parts}); it != progress.held.end() && it->first.first == id;)
            it = progress.held.erase(it);
    }
    if (!whole) return false;
    if (auto r = db.execute(
            "DELETE FROM kb_matrix_parts WHERE knowledge_base_id = ?1 AND (stream >= ?2 OR stream NOT IN "
            "(0, 1, 2, 3, 4, 5, 6, 7, 8) AND stream < ?3)",
            base_id, group_streams + 4 * static_cast<std::int64_t>(m.groups_.size()), group_streams);
        !r)
        return fail(r.error());
    if (auto r = db.execute(
            "INSERT INTO kb_matrix_images (knowledge_base_id, generation, changes, header) VALUES (?1, ?2, ?3, ?4)\n"
            " ON CONFLICT (knowledge_base_id) DO UPDATE SET generation = excluded.generation,"
            " changes = excluded.changes, header = excluded.header",
            base_id, stamp.generation, stamp.changes, header.encode());
        !r)
        return fail(r.error());
    progress = {};
    return true;
}

std::optional<MatrixImage::Loaded> MatrixImage::load(Db& db, const std::string& base_id, SparePages* spare) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    MatrixStamp stamp;
    auto raw = read_header(db, base_id, &stamp);
    if (!raw || !*raw) return std::nullopt;
    auto header = ImageHeader::decode(**raw);
    if (!header) return std::nullopt;
    const std::uint64_t rows = header->rows;
    if (rows >= std::numeric_limits<std::uint32_t>::max() - 1) return std::nullopt;

    auto m = std::make_shared<KbMatrix>();
    const auto length = [&](int id) -> std::optional<std::uint64_t> {
        auto it = header->streams.find(id);
        if (it == header->streams.end()) return std::nullopt;
        return it->second.length;
    };
    // Each stream's room, sized from the header and checked against the shape.
    std::map<int, ImagePieces<std::uint8_t>> dest;
    const auto sized = [&]<class T>(int id, std::vector<T>& v, std::optional<std::uint64_t> count) {
        auto len = length(id);
        if (!len || *len % sizeof(T) != 0 || (count && *len != *count * sizeof(T))) return false;
        v.resize(*len / sizeof(T));
        dest[id].add(bytes_of(v));
        return true;
    };
    std::vector<std::uint32_t> doc_ends;
    std::string doc_names;
    if (!sized(stream_keys, m->row_key_, rows) || !sized(stream_documents, m->row_document_, rows) ||
        !sized(stream_groups, m->row_group_, rows) || !sized(stream_slots, m->row_slot_, rows) ||
        !sized(stream_live, m->row_live_, rows) || !sized(stream_id_ends, m->id_ends_, rows) ||
        !sized(stream_document_ends, doc_ends, std::nullopt))
        return std::nullopt;
    for (const auto& [id, target] : {std::pair{stream_ids, &m->ids_}, std::pair{stream_document_names, &doc_names}}) {
        auto len = length(id);
        if (!len || *len > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        target->resize(*len);
        dest[id].add(bytes_of(*target));
    }
    // Fresh memory costs its first touch, about what reading it costs: the
    // byte copies' mappings are filled in by helpers while parts are read.
    std::vector<std::span<std::uint8_t>> fresh;
    m->groups_.reserve(header->groups.size());
    for (std::size_t g = 0; g < header->groups.size(); ++g) {
        const auto& hg = header->groups[g];
        if (hg.dims == 0 || hg.dims > (std::size_t{1} << 20) || hg.count > rows || hg.removed > hg.count)
            return std::nullopt;
        for (std::size_t e = 0; e < g; ++e) {
            if (header->groups[e].dims == hg.dims) return std::nullopt;
        }
        m->groups_.push_back(KbMatrix::Group{CosineBlocks(hg.dims, spare), {}, {}});
        CosineBlocks& b = m->groups_.back().blocks;
        b.count_ = hg.count;
        b.removed_ = hg.removed;
        const int base = group_streams + 4 * static_cast<int>(g);
        const std::size_t tables = b.blocks() * image_lanes;
        if (!sized(base + 1, b.weight_, tables) || !sized(base + 2, b.bound_, tables) ||
            !sized(base + 3, b.sums_, tables))
            return std::nullopt;
        std::size_t left = b.blocks() * b.dims_ * image_lanes;
        if (length(base) != left) return std::nullopt;
        auto& bytes = dest[base];
        while (left > 0) {
            MappedPage page = b.new_page(b.page_bytes(), !b.block_pages_.empty());
            if (!page.data()) return std::nullopt;
            const std::size_t take = std::min(left, b.page_used_bytes());
            bytes.add({reinterpret_cast<std::uint8_t*>(page.data()), take});
            fresh.push_back({reinterpret_cast<std::uint8_t*>(page.data()), take});
            b.block_pages_.push_back(std::move(page));
            left -= take;
        }
        b.stop_recycling();
    }
    if (dest.size() != header->streams.size()) return std::nullopt;

    // Later streams (the byte copies) first to the helpers: the row map is read first.
    std::ranges::reverse(fresh);
    std::atomic<std::size_t> next_fresh{0};
    const auto populate = [&] {
        for (std::size_t i; (i = next_fresh.fetch_add(1)) < fresh.size();) {
            (void)::madvise(fresh[i].data(), fresh[i].size(), MADV_POPULATE_WRITE);
        }
    };
    std::vector<std::jthread> helpers;
    if (fresh.size() > 1) {
        try {
            for (int t = 0; t < 2; ++t) helpers.emplace_back(populate);
        } catch (const std::system_error&) {
            // The copies touch the pages themselves.
        }
    }

    // Every part, in order, each as long as its place says.
    struct Part {
        std::int64_t rowid = 0;
        std::size_t size = 0;
        std::uint64_t hash = 0;
        std::vector<std::span<std::uint8_t>> spans;  // where it goes; one as a rule
    };
    std::vector<Part> parts;
    {
        auto stmt = db.prepare(
            "SELECT stream, part, length(data), rowid FROM kb_matrix_parts WHERE knowledge_base_id = ?1"
            " ORDER BY stream, part");
        if (!stmt || !stmt->bind(1, base_id)) return std::nullopt;
        std::map<int, std::uint64_t> next_part;
        for (;;) {
            auto more = stmt->step();
            if (!more) return std::nullopt;
            if (!*more) break;
            auto id = stmt->get_int64(0);
            auto part = stmt->get_int64(1);
            auto size = stmt->get_int64(2);
            auto rowid = stmt->get_int64(3);
            if (!id || !part || !size || !rowid) return std::nullopt;
            auto it = header->streams.find(static_cast<int>(*id));
            if (*id < 0 || *id > std::numeric_limits<int>::max() || it == header->streams.end()) return std::nullopt;
            const ImageHeader::Stream& hs = it->second;
            std::uint64_t& expected = next_part[it->first];
            if (static_cast<std::uint64_t>(*part) != expected || expected >= hs.hashes.size()) return std::nullopt;
            const std::uint64_t begin = expected * image_part_bytes;
            if (static_cast<std::uint64_t>(*size) != std::min<std::uint64_t>(image_part_bytes, hs.length - begin))
                return std::nullopt;
            Part p{*rowid, static_cast<std::size_t>(*size), hs.hashes[expected], {}};
            dest[it->first].each(begin, p.size, [&](std::span<std::uint8_t> b) { p.spans.push_back(b); });
            parts.push_back(std::move(p));
            ++expected;
        }
        for (const auto& [id, hs] : header->streams) {
            if (next_part[id] != hs.hashes.size()) return std::nullopt;
        }
    }

    // Read straight into their places, each checked against its hash, shared
    // out among the connection and its side readers: a page costs its
    // decryption and SQLite's walk of the overflow chain, about what reading
    // the rows' floats costs per byte, so one thread alone reads no faster.
    std::atomic<std::size_t> next_read{0};
    std::atomic<bool> read_failed{false};
    const auto read_parts = [&](Db& on, bool own_transaction) {
        sqlite3* handle = on.handle();
        // One snapshot for all the parts this connection reads: the cycle
        // holds off every writer, so it is the one the caller's reads see.
        if (own_transaction && sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
        sqlite3_blob* blob = nullptr;
        std::vector<std::uint8_t> joined;
        for (std::size_t i; !read_failed && (i = next_read.fetch_add(1)) < parts.size();) {
            const Part& p = parts[i];
            const int opened = blob ? sqlite3_blob_reopen(blob, p.rowid)
                                    : sqlite3_blob_open(handle, "main", "kb_matrix_parts", "data", p.rowid, 0, &blob);
            bool ok = opened == SQLITE_OK && static_cast<std::size_t>(sqlite3_blob_bytes(blob)) == p.size;
            int offset = 0;
            for (const auto& sp : p.spans) {
                if (!ok) break;
                ok = sqlite3_blob_read(blob, sp.data(), static_cast<int>(sp.size()), offset) == SQLITE_OK;
                offset += static_cast<int>(sp.size());
            }
            if (ok) {
                std::uint64_t h = 0;
                if (p.spans.size() == 1) {
                    h = part_hash(p.spans.front());
                } else {
                    joined.clear();
                    for (const auto& sp : p.spans) joined.insert(joined.end(), sp.begin(), sp.end());
                    h = part_hash(joined);
                }
                ok = h == p.hash;
            }
            if (!ok) read_failed = true;
        }
        if (blob) sqlite3_blob_close(blob);
        if (own_transaction) (void)sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    };
    std::size_t large = 0;
    for (const auto& p : parts) large += p.size == image_part_bytes;
    std::vector<std::jthread> readers;
    // A side connection costs its opening once (it is kept): one for every
    // two full parts.
    if (large >= 1) {
        for (auto& side : db.side_readers(std::min(image_side_readers, (large + 1) / 2))) {
            try {
                readers.emplace_back([&read_parts, side = std::move(side)] {
                    if (Db* on = side()) read_parts(*on, true);
                });
            } catch (const std::system_error&) {
                break;  // the others read its share
            }
        }
    }
    read_parts(db, false);
    for (auto& r : readers) r.join();
    if (read_failed || next_read.load() < parts.size()) return std::nullopt;

    // The row map must hold together before anything trusts it.
    std::uint32_t prev = 0;
    for (const auto e : m->id_ends_) {
        if (e < prev || e > m->ids_.size()) return std::nullopt;
        prev = e;
    }
    if ((rows > 0 ? prev : 0) != m->ids_.size()) return std::nullopt;
    prev = 0;
    m->documents_.reserve(doc_ends.size());
    for (const auto e : doc_ends) {
        if (e < prev || e > doc_names.size()) return std::nullopt;
        const std::string_view name = std::string_view(doc_names).substr(prev, e - prev);
        if (!m->document_index_.try_emplace(std::string(name), static_cast<std::uint32_t>(m->documents_.size())).second)
            return std::nullopt;
        m->documents_.emplace_back(name);
        prev = e;
    }
    if ((doc_ends.empty() ? 0 : prev) != doc_names.size()) return std::nullopt;
    m->document_rows_.assign(m->documents_.size(), 0);
    for (auto& g : m->groups_) {
        g.rows.assign(g.blocks.count_, image_no_group);
        g.keys.assign(g.blocks.count_, 0);
        g.blocks.dead_.assign(g.blocks.count_, false);
    }
    std::size_t removed = 0, ungrouped = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const char live = m->row_live_[r];
        if ((live != 0 && live != 1) || m->row_document_[r] >= m->documents_.size()) return std::nullopt;
        if (live) {
            ++m->document_rows_[m->row_document_[r]];
        } else {
            ++removed;
        }
        const std::uint32_t g = m->row_group_[r];
        if (g == image_no_group) {
            if (live) ++ungrouped;
            continue;
        }
        if (g >= m->groups_.size()) return std::nullopt;
        auto& group = m->groups_[g];
        const std::uint32_t slot = m->row_slot_[r];
        if (slot >= group.rows.size() || group.rows[slot] != image_no_group) return std::nullopt;
        group.rows[slot] = r;
        group.keys[slot] = m->row_key_[r];
        group.blocks.dead_[slot] = !live;
    }
    if (removed != header->removed || ungrouped != header->ungrouped) return std::nullopt;
    for (auto& g : m->groups_) {
        if (std::ranges::find(g.rows, image_no_group) != g.rows.end()) return std::nullopt;
        if (static_cast<std::size_t>(std::ranges::count(g.blocks.dead_, true)) != g.blocks.removed_)
            return std::nullopt;
    }
    m->removed_ = removed;
    m->ungrouped_ = ungrouped;
    return Loaded{std::move(m), stamp};
}

}  // namespace tolvaranix::store
