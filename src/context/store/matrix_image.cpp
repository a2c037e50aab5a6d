/*
 * Saves a base's in-memory vector matrix as an encrypted side file plus a header row in the
 * database, and rebuilds the matrix from the two. The matrix is seen as numbered byte streams cut
 * into parts of 1 MiB, each sealed on its own; the header holds their places, hashes, nonces and
 * tags. A save may take several calls sharing one MatrixImageSave: it appends the parts whose hash
 * changed, syncs them, and writes the header last, so that the row names only parts already on
 * disk. A load checks the header's shape, reads and decrypts parts on several threads, then
 * verifies the row map; whatever does not fit gives no image instead of an error.
 */
#include "context/store/matrix_image.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "context/store/vector_matrix.hpp"

namespace tolvaranix::store {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

// "TLXMAT" and the layout's version: an image of another layout is no image.
constexpr std::uint64_t image_layout = 0x544c584d41540002ULL;
// Part of the stored layout: decode derives the number of parts from a stream's length with it,
// and each seal covers the part's size. A stream of 2.5 MiB has three parts, the last of 524288
// bytes.
constexpr std::size_t image_part_bytes = std::size_t{1} << 20;
// Marks a row that belongs to no group and, during a load, a slot that no row has claimed yet. Row
// numbers must therefore stay below it.
constexpr std::uint32_t image_no_group = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t image_lanes = CosineBlocks::lanes;
// Threads, the caller's included, that read and decrypt the parts of a load.
constexpr unsigned image_readers = 4;
// The side file: this magic and the file's id in clear, then sealed parts.
constexpr std::array<std::uint8_t, 8> image_file_magic = {'T', 'L', 'X', 'M', 'A', 'T', 'F', '1'};
// Parts start after this head, and part_in_file refuses an offset inside it.
constexpr std::size_t image_file_head = image_file_magic.size() + sizeof(SegmentFileId);
// A file holding more dead parts than live ones (and this more) is written
// anew by the next save.
constexpr std::uint64_t image_file_slack = image_part_bytes;

// These numbers are stored in the header and bound into each part's seal, so renumbering one makes
// saved images unreadable. Numbers below group_streams are for the whole matrix; group 2, for
// example, has 24 to 27.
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
    // Views only: the memory behind them must neither move nor be freed while the pieces are in
    // use.
    std::vector<std::span<Byte>> list;
    std::size_t size = 0;
    void add(std::span<Byte> p) {
        list.push_back(p);
        size += p.size();
    }
    // Calls f(piece_part, offset_in_range) for the bytes [begin, begin + n).
    template <class F>
    void each(std::size_t begin, std::size_t n, F&& f) const {
        // `at` is where the current piece starts in the whole stream. With pieces of 10 and 20
        // bytes, the range begin 8, n 5 gives the last 2 bytes of the first piece, then the first
        // 3 of the second. A range running past the last piece is cut short without notice.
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

// Shows a vector's elements as raw bytes in the machine's own order; any reallocation of the
// vector leaves the view dangling. The overloads for non-const values let a load write straight
// into the final storage.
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

// Tells a save which parts changed. Four independent multiply-rotate lanes
// over 8-byte words: memory speed, and any change of a byte changes the hash
// but with negligible odds.
std::uint64_t part_hash(std::span<const std::uint8_t> b) {
    constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
    std::uint64_t h[4] = {k1, k2, k1 ^ 0x5bd1e995ULL, k2 ^ 0x27d4eb2fULL};
    std::size_t i = 0;
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, b.data() + at, 8);
        return w;
    };
    // Whole 32-byte stripes feed the four lanes, then single words and single bytes feed `out`: a
    // part of 45 bytes takes one stripe, one word and 5 bytes.
    for (; i + 32 <= b.size(); i += 32) {
        for (int l = 0; l < 4; ++l) h[l] = std::rotl(h[l] ^ (word(i + 8 * l) * k2), 31) * k1;
    }
    // Starting from the length sets apart inputs that differ only in how many bytes they have.
    std::uint64_t out = b.size() * k1;
    for (; i + 8 <= b.size(); i += 8) out = std::rotl(out ^ (word(i) * k2), 27) * k1;
    for (; i < b.size(); ++i) out = std::rotl(out ^ (b[i] * k1), 11) * k2;
    for (int l = 0; l < 4; ++l) out = std::rotl(out ^ (h[l] * k2), 29) * k1;
    out ^= out >> 33;
    out *= k2;
    out ^= out >> 29;
    return out;
}

// Words of a part in the header: offset, hash, nonce (12 bytes in 2 words), tag.
constexpr std::size_t part_words = 6;

// The database half of an image, stored as a flat run of 64-bit words. Nonces and tags live here
// and not in the side file, so the file's parts can only be opened together with the matching
// header.
struct ImageHeader {
    struct Group {
        std::uint64_t dims = 0, count = 0, removed = 0;
    };
    struct Part {
        std::uint64_t offset = 0, hash = 0;
        SegmentNonce nonce{};
        SegmentTag tag{};
    };
    struct Stream {
        // In bytes, not elements; a load divides it by the element size and compares it with the
        // row count.
        std::uint64_t length = 0;
        std::vector<Part> parts;
    };
    std::uint64_t rows = 0, ungrouped = 0, removed = 0;
    std::vector<Group> groups;
    SegmentFileId file{};
    // Ordered by stream number, so equal headers encode to equal bytes.
    std::map<int, Stream> streams;

    // The order is layout, rows, ungrouped, removed, group count, three words per group, two of
    // file id, stream count, then three words per stream and six per part. One group and 13
    // streams of one part each make 5 + 3 + 3 + 13 * 9 = 128 words, or 1024 bytes.
    std::vector<std::uint8_t> encode() const {
        std::vector<std::uint64_t> w{image_layout, rows, ungrouped, removed, groups.size()};
        for (const auto& g : groups) w.insert(w.end(), {g.dims, g.count, g.removed});
        std::uint64_t id[2];
        std::memcpy(id, file.data(), sizeof id);
        w.insert(w.end(), {id[0], id[1], streams.size()});
        for (const auto& [sid, s] : streams) {
            w.insert(w.end(), {static_cast<std::uint64_t>(sid), s.length, s.parts.size()});
            for (const auto& p : s.parts) {
                // The nonce fills 12 of these 16 bytes; the zeros give the last four a fixed
                // value.
                std::uint64_t n[2] = {0, 0}, t[2];
                std::memcpy(n, p.nonce.data(), p.nonce.size());
                std::memcpy(t, p.tag.data(), p.tag.size());
                w.insert(w.end(), {p.offset, p.hash, n[0], n[1], t[0], t[1]});
            }
        }
        std::vector<std::uint8_t> out(w.size() * 8);
        std::memcpy(out.data(), w.data(), out.size());
        return out;
    }

    // Reads the words back in the order of encode and gives nothing at the first one that does not
    // fit. Counts are bounded before anything is sized by them, so a damaged header cannot ask for
    // a huge allocation.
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
        std::uint64_t format = 0, groups = 0, streams = 0, id[2];
        if (!next(format) || format != image_layout || !next(h.rows) || !next(h.ungrouped) || !next(h.removed) ||
            !next(groups) || groups > 4096)
            return std::nullopt;
        h.groups.resize(groups);
        for (auto& g : h.groups) {
            if (!next(g.dims) || !next(g.count) || !next(g.removed)) return std::nullopt;
        }
        if (!next(id[0]) || !next(id[1])) return std::nullopt;
        std::memcpy(h.file.data(), id, sizeof id);
        if (!next(streams) || streams > 64 + 4 * groups) return std::nullopt;
        for (std::uint64_t s = 0; s < streams; ++s) {
            std::uint64_t sid = 0, parts = 0;
            Stream st;
            // The part count must follow from the length, and must fit in the words that are left.
            // That second test is what lets the loop below index six words per part without
            // checking each one.
            if (!next(sid) || sid > std::numeric_limits<int>::max() || !next(st.length) || !next(parts) ||
                parts != (st.length + image_part_bytes - 1) / image_part_bytes ||
                parts > (w.size() - at) / part_words)
                return std::nullopt;
            st.parts.resize(parts);
            for (auto& p : st.parts) {
                std::uint64_t n[2], t[2];
                p.offset = w[at];
                p.hash = w[at + 1];
                n[0] = w[at + 2];
                n[1] = w[at + 3];
                t[0] = w[at + 4];
                t[1] = w[at + 5];
                at += part_words;
                std::memcpy(p.nonce.data(), n, p.nonce.size());
                std::memcpy(p.tag.data(), t, p.tag.size());
            }
            // A stream number that appears twice refuses the header.
            if (!h.streams.emplace(static_cast<int>(sid), std::move(st)).second) return std::nullopt;
        }
        // Words left over mean that the counts and the content disagree.
        if (at != w.size()) return std::nullopt;
        return h;
    }
};

// A failure is a database error; an empty result means no row, or a row whose columns could not be
// read. `stamp` is written only when a header is returned.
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

// The base's side file: named by a digest of its id, so that no id makes a path.
fs::path image_path(const SideFiles& files, const std::string& base_id) {
    // Eight digest bytes become 16 hex digits, so the name has the same length whatever the id
    // holds.
    std::uint8_t d[8];
    crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(base_id.data()), base_id.size(), nullptr,
                       0);
    std::string name(side_file_prefix);
    name += "matrix-";
    for (const auto b : d) name += fmt::format("{:02x}", b);
    return files.dir / name;
}

// In the same directory as the live file, so the rename at the end of a save stays within one file
// system and replaces the old file in one step.
fs::path image_temp_path(const fs::path& live) { return fs::path(live.string() + ".tmp"); }

// What a part's seal is bound to: the file, the part's stream, index, length and place.
std::array<std::uint8_t, 48> part_aad(const SegmentFileId& file, int stream, std::size_t part, std::size_t size,
                                      std::uint64_t offset) {
    // 16 bytes of file id and four words of 8 make 48. Sealed bytes moved to another offset,
    // stream or file no longer open, even if they are intact.
    std::array<std::uint8_t, 48> a{};
    std::memcpy(a.data(), file.data(), file.size());
    const std::uint64_t w[4] = {static_cast<std::uint64_t>(stream), part, size, offset};
    std::memcpy(a.data() + 16, w, sizeof w);
    return a;
}

// Maps in one call the fresh pages of an allocation about to be filled:
// many times cheaper than a fault per page.
void prefault(void* data, std::size_t bytes) {
    const std::uintptr_t page = 4096;
    // The start rounds up and the end down, so pages shared with a neighbouring allocation are
    // left alone. For 0x3000 bytes at 0x1100 the range is 0x2000 to 0x4000. A refusal by the
    // kernel is ignored: the pages then fault in one by one as they are written.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Fills the whole span or fails; the end of the file counts as failure. pread leaves the
// descriptor's own position untouched, which lets several threads read through one descriptor.
bool image_read_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
    while (!into.empty()) {
        const ssize_t r = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        into = into.subspan(static_cast<std::size_t>(r));
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// Continues after short writes. On failure some bytes may already be in the file, so a caller must
// not record the part unless this returns true.
bool image_write_at(int fd, std::span<const std::uint8_t> from, std::uint64_t offset) {
    while (!from.empty()) {
        const ssize_t r = ::pwrite(fd, from.data(), from.size(), static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        from = from.subspan(static_cast<std::size_t>(r));
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// The file's size when it starts with our magic and `file`'s id.
std::optional<std::uint64_t> image_file_holding(int fd, const SegmentFileId& file) {
    std::array<std::uint8_t, image_file_head> head{};
    struct stat st {};
    // A negative descriptor is accepted, so callers pass the result of open without testing it
    // first.
    if (fd < 0 || !image_read_at(fd, head, 0) || ::fstat(fd, &st) != 0) return std::nullopt;
    if (!std::equal(image_file_magic.begin(), image_file_magic.end(), head.begin()) ||
        !std::equal(file.begin(), file.end(), head.begin() + image_file_magic.size()))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Whether a part of `n` bytes at `offset` lies whole in a file of `size` bytes, past its head.
bool part_in_file(std::uint64_t offset, std::uint64_t n, std::uint64_t size) {
    // Subtracting instead of adding keeps a huge offset from wrapping round. In a file of 100
    // bytes, 20 bytes at offset 90 are refused, since only 10 remain.
    return offset >= image_file_head && offset <= size && n <= size - offset;
}

}  // namespace

// Looks at the database row only and does not open the side file, so a stamp is no promise that
// load will succeed.
Result<std::optional<MatrixStamp>> MatrixImage::stamp(Db& db, const std::string& base_id) {
    MatrixStamp st;
    auto h = read_header(db, base_id, &st);
    if (!h) return fail(h.error());
    if (!*h) return std::optional<MatrixStamp>{};
    return std::optional<MatrixStamp>(st);
}

// Returns false when parts remain for another cycle: the caller then calls again with the same
// `progress`. It returns true when the image is complete, and also when none can be kept here. The
// matrix may change between calls, because each call hashes all parts again and the header
// describes the matrix as the last call saw it.
Result<bool> MatrixImage::save(Db& db, const std::string& base_id, const KbMatrix& m, MatrixStamp stamp, bool fresh,
                               MatrixImageSave& progress, std::size_t cycle_bytes) {
    // Streams and header are raw memory in little-endian order; a machine of the other order keeps
    // no image, and load refuses there too.
    if constexpr (std::endian::native != std::endian::little) return true;
    const SideFiles* files = db.side_files();
    if (!files) return true;
    // The document names end to end, and where each ends.
    std::vector<std::uint32_t> doc_ends;
    std::string doc_names;
    doc_ends.reserve(m.documents_.size());
    for (const auto& d : m.documents_) {
        doc_names += d;
        // Ends are running totals: the names "ab" and "cde" give 2 and 5. A load cuts the names
        // apart with them.
        doc_ends.push_back(static_cast<std::uint32_t>(doc_names.size()));
    }
    // Nothing is copied here: the pieces point into the matrix and the two locals above, which
    // must stay unchanged until the parts are written.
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
        // One byte per component, over whole blocks. Pages can have room beyond the last block,
        // and `left` keeps that unused tail out of the image.
        std::size_t left = b.blocks() * b.dims_ * image_lanes;
        for (const auto& page : b.block_pages_) {
            if (left == 0) break;
            const std::size_t take = std::min(left, b.page_used_bytes());
            bytes.add({reinterpret_cast<const std::uint8_t*>(page.data()), take});
            left -= take;
        }
        // Counted by whole blocks as well, so the unused lanes of the last block are saved with
        // the rest.
        const std::size_t tables = b.blocks() * image_lanes;
        streams[base + 1].add(bytes_of(b.weight_).first(tables * sizeof(float)));
        streams[base + 2].add(bytes_of(b.bound_).first(tables * sizeof(float)));
        streams[base + 3].add(bytes_of(b.sums_).first(tables * sizeof(std::int32_t)));
    }
    std::uint64_t total = 0;
    for (const auto& [id, pieces] : streams) total += pieces.size;

    const fs::path live = image_path(*files, base_id);
    const fs::path temp = image_temp_path(live);
    const auto cannot = [](const fs::path& p) {
        return fmt::format("Impossible d'écrire {} : {}", p.string(), base::errno_text());
    };
    UniqueFd fd;
    std::uint64_t end = 0;  // where the next part goes
    // Two tries at most. The first may continue the progress of an earlier cycle; if the file no
    // longer carries the expected id, that progress is dropped and the second try prepares from
    // the start.
    for (int attempt = 0;; ++attempt) {
        if (!progress.begun) {
            progress = {};
            std::optional<ImageHeader> old;
            if (!fresh) {
                auto h = read_header(db, base_id);
                if (!h) return fail(h.error());
                // A header that does not decode leaves `old` empty, which leads to a new file just
                // as `fresh` does.
                if (*h) old = ImageHeader::decode(**h);
            }
            // Parts are added to the file in place while it is mostly live.
            if (old) {
                UniqueFd in(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
                auto size = image_file_holding(in.get(), old->file);
                // Changed parts are appended and their old bytes stay behind as dead space, so the
                // file grows. With 10 MiB of live data it is kept up to 21 MiB; beyond that a new
                // one is written.
                if (size && *size <= 2 * total + image_file_slack) {
                    progress.file = old->file;
                    for (const auto& [id, st] : old->streams) {
                        for (std::size_t p = 0; p < st.parts.size(); ++p) {
                            const auto& part = st.parts[p];
                            const std::uint64_t n =
                                std::min<std::uint64_t>(image_part_bytes, st.length - p * image_part_bytes);
                            // A part the file no longer holds whole is written again.
                            if (!part_in_file(part.offset, n, *size)) continue;
                            // Everything needed to name the part again, so an unchanged one keeps
                            // its place and seal without being read from the file.
                            progress.held[{id, p}] = {part.hash, n, part.offset, part.nonce, part.tag};
                        }
                    }
                } else {
                    old.reset();
                }
            }
            if (!old) {
                // The new content is gathered in the temporary file while the live file and its
                // header stay as they are, so the old image can be loaded until the rename.
                progress.new_file = true;
                progress.file = new_segment_file_id();
                // Truncating clears what an interrupted save may have left under this name.
                UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                std::array<std::uint8_t, image_file_head> head{};
                std::ranges::copy(image_file_magic, head.begin());
                std::ranges::copy(progress.file, head.begin() + image_file_magic.size());
                if (out.get() < 0 || !image_write_at(out.get(), head, 0)) return fail(cannot(temp));
            }
            // Set last: if the preparation fails before this, the next call starts it over.
            progress.begun = true;
        }
        const fs::path& target = progress.new_file ? temp : live;
        // Opened anew in each cycle, since the descriptor is not kept in `progress`.
        fd = UniqueFd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
        // Another save may have replaced the file meanwhile: this one starts over.
        if (auto size = image_file_holding(fd.get(), progress.file)) {
            // Parts go after all existing bytes and overwrite none, so the parts named by the
            // stored header stay readable while this save is under way.
            end = *size;
            break;
        }
        if (attempt > 0 && fd.get() < 0) return fail(cannot(target));
        if (attempt > 0) return fail(fmt::format("{} a été remplacé pendant l'écriture de l'image", target.string()));
        progress = {};
    }

    const fs::path& written_to = progress.new_file ? temp : live;
    SegmentCipher cipher(files->key, progress.file);
    std::size_t written = 0;
    bool whole = true;  // every part in the file
    // Sealing encrypts in place, so each part is copied here first; the matrix itself must stay in
    // clear for its readers.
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
            // Taken over the clear bytes, before sealing. The sealed bytes would differ with each
            // nonce and offset and could not show that a part is unchanged.
            const std::uint64_t h = part_hash(scratch);
            auto held = progress.held.find({id, p});
            // Also finds the parts written by earlier cycles of this same save, which is how a
            // repeated call moves forward instead of starting again.
            if (held != progress.held.end() && held->second.hash == h && held->second.size == n) {
                out.parts.push_back({held->second.offset, h, held->second.nonce, held->second.tag});
                continue;
            }
            // The first part is written whatever its size, so each cycle makes progress even with
            // a tiny budget. With 2.5 MiB and full parts, two are written and the third waits,
            // while a later part of 0.3 MiB still fits.
            if (written > 0 && written + n > cycle_bytes) {
                whole = false;  // for the next cycle
                // An empty entry keeps later parts at their own index. This header is never
                // stored, as the call returns false.
                out.parts.emplace_back();
                continue;
            }
            MatrixImageSave::Held rec{h, n, end, {}, {}};
            // The offset is part of what is sealed, so `end` must not change between this line and
            // the write.
            const auto aad = part_aad(progress.file, id, p, n, end);
            if (!cipher.seal(aad, scratch, rec.nonce, rec.tag))
                return fail("Échec du scellement de l'image de la base");
            if (!image_write_at(fd.get(), scratch, end)) return fail(cannot(written_to));
            // Recorded only after the write succeeded. It replaces the entry of the part's former
            // content, whose bytes are dead from now on.
            progress.held[{id, p}] = rec;
            out.parts.push_back({rec.offset, h, rec.nonce, rec.tag});
            end += n;
            written += n;
        }
    }
    // Durable before the header names it, each cycle its share; a new file
    // then takes the place of the old.
    const auto sync = files->sync ? files->sync : ::fsync;
    // Skipped when the live file got no new bytes. A new file is synced in any case, because its
    // head has to be durable as well.
    if ((written > 0 || progress.new_file) && sync(fd.get()) != 0) return fail(cannot(written_to));
    // `progress` is kept for the next call; neither the live file's name nor the header row has
    // been touched.
    if (!whole) return false;
    if (fd.close_now() != 0) return fail(cannot(written_to));
    if (progress.new_file) {
        // Between this and the header row below, the stored header still names the old file id. A
        // load in that state finds another id in the file and reports no image, so it does not mix
        // the two.
        if (::rename(temp.c_str(), live.c_str()) != 0) {
            return fail(fmt::format("Impossible de remplacer {} : {}", live.string(), base::errno_text()));
        }
        // Makes the new name itself durable; a failure here is ignored.
        if (UniqueFd dir(::open(files->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
            (void)sync(dir.get());
        }
    }
    header.file = progress.file;
    // Parts of this base kept in the database belong to an image of another layout.
    if (auto r = db.execute("DELETE FROM kb_matrix_parts WHERE knowledge_base_id = ?1", base_id); !r)
        return fail(r.error());
    // A base has one row, replaced whole, so stamp and header belong to the same save.
    if (auto r = db.execute(
            "INSERT INTO kb_matrix_images (knowledge_base_id, generation, changes, header) VALUES (?1, ?2, ?3, ?4)\n"
            " ON CONFLICT (knowledge_base_id) DO UPDATE SET generation = excluded.generation,"
            " changes = excluded.changes, header = excluded.header",
            base_id, stamp.generation, stamp.changes, header.encode());
        !r)
        return fail(r.error());
    // Left empty, so that the next save prepares from the stored header and does not reuse this
    // one's state.
    progress = {};
    return true;
}

Status MatrixImage::drop(Db& db, const std::string& base_id) {
    for (const char* sql : {"DELETE FROM kb_matrix_images WHERE knowledge_base_id = ?1",
                            "DELETE FROM kb_matrix_parts WHERE knowledge_base_id = ?1"})
        if (auto r = db.execute(sql, base_id); !r) return fail(r.error());
    // Removal errors are ignored, absent files among them: without its header row a leftover file
    // is not loaded, and the next save writes a new one.
    if (const SideFiles* files = db.side_files()) {
        const fs::path live = image_path(*files, base_id);
        std::error_code ec;
        fs::remove(live, ec);
        fs::remove(image_temp_path(live), ec);
    }
    return {};
}

// Gives nothing on any failure, a database error included, so the caller has a single case to
// handle: build the matrix another way.
std::optional<MatrixImage::Loaded> MatrixImage::load(Db& db, const std::string& base_id, SparePages* spare) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    const SideFiles* files = db.side_files();
    if (!files) return std::nullopt;
    MatrixStamp stamp;
    auto raw = read_header(db, base_id, &stamp);
    if (!raw || !*raw) return std::nullopt;
    auto header = ImageHeader::decode(**raw);
    if (!header) return std::nullopt;
    const std::uint64_t rows = header->rows;
    // Rows are numbered in 32 bits, and the highest value is taken by image_no_group.
    if (rows >= std::numeric_limits<std::uint32_t>::max() - 1) return std::nullopt;
    UniqueFd fd(::open(image_path(*files, base_id).c_str(), O_RDONLY | O_CLOEXEC));
    const auto file_size = image_file_holding(fd.get(), header->file);
    if (!file_size) return std::nullopt;

    auto m = std::make_shared<KbMatrix>();
    const auto length = [&](int id) -> std::optional<std::uint64_t> {
        auto it = header->streams.find(id);
        if (it == header->streams.end()) return std::nullopt;
        return it->second.length;
    };
    // Each stream's room, sized from the header and checked against the shape.
    std::map<int, ImagePieces<std::uint8_t>> dest;
    // Every part, where it is in the file and where it goes.
    struct Part {
        std::uint64_t offset = 0;
        // Points into `header`, which must outlive the parts and keep its vectors unchanged.
        const ImageHeader::Part* sealed = nullptr;
        std::array<std::uint8_t, 48> aad{};
        std::vector<std::span<std::uint8_t>> spans;  // end to end; one as a rule
    };
    // The stream's room must already be in `dest` at its final address, because the parts keep
    // spans into it. Fails for a stream the header lacks or a part that does not lie whole in the
    // file.
    const auto add_parts = [&](int id, std::vector<Part>& into) {
        auto it = header->streams.find(id);
        if (it == header->streams.end()) return false;
        const ImageHeader::Stream& hs = it->second;
        for (std::size_t p = 0; p < hs.parts.size(); ++p) {
            const std::uint64_t begin = p * image_part_bytes;
            const std::size_t n = std::min<std::uint64_t>(image_part_bytes, hs.length - begin);
            const auto& sealed = hs.parts[p];
            if (!part_in_file(sealed.offset, n, *file_size)) return false;
            Part part{sealed.offset, &sealed, part_aad(header->file, id, p, n, sealed.offset), {}};
            dest[id].each(begin, n, [&](std::span<std::uint8_t> b) { part.spans.push_back(b); });
            into.push_back(std::move(part));
        }
        return true;
    };

    // The byte copies first: their room is mapped at once, and helpers read
    // them while this thread makes room for the rest.
    std::vector<Part> bytes_parts;
    m->groups_.reserve(header->groups.size());
    for (std::size_t g = 0; g < header->groups.size(); ++g) {
        const auto& hg = header->groups[g];
        if (hg.dims == 0 || hg.dims > (std::size_t{1} << 20) || hg.count > rows || hg.removed > hg.count)
            return std::nullopt;
        // Dimensions identify a group, so two groups with the same ones are refused.
        for (std::size_t e = 0; e < g; ++e) {
            if (header->groups[e].dims == hg.dims) return std::nullopt;
        }
        m->groups_.push_back(KbMatrix::Group{CosineBlocks(hg.dims, spare), {}, {}});
        CosineBlocks& b = m->groups_.back().blocks;
        b.count_ = hg.count;
        b.removed_ = hg.removed;
        const int base = group_streams + 4 * static_cast<int>(g);
        std::size_t left = b.blocks() * b.dims_ * image_lanes;
        // A missing stream compares unequal too. The test against the file's size comes before any
        // page is made, so a false count cannot ask for more memory than the file could fill.
        if (length(base) != left || left > *file_size) return std::nullopt;
        auto& bytes = dest[base];
        while (left > 0) {
            MappedPage page = b.new_page(b.page_bytes(), !b.block_pages_.empty());
            if (!page.data()) return std::nullopt;
            const std::size_t take = std::min(left, b.page_used_bytes());
            bytes.add({reinterpret_cast<std::uint8_t*>(page.data()), take});
            b.block_pages_.push_back(std::move(page));
            left -= take;
        }
        b.stop_recycling();
        if (!add_parts(base, bytes_parts)) return std::nullopt;
    }

    // Read straight into their places and decrypted there, shared out among
    // threads: the bytes cost their first touch, one copy out of the page
    // cache and the decryption, each spread over the readers. The other
    // parts are shared out once this thread has made their room.
    std::vector<Part> rest_parts;
    std::size_t own = 0;  // the document names' parts, first in rest_parts
    // The next part to hand out from each list; threads take indexes from here, so no part is read
    // twice.
    std::atomic<std::size_t> next_bytes{0}, next_rest{0};
    std::atomic<bool> read_failed{false}, rest_ready{false};
    // One tag covers the whole part, so all its spans are read before the decryption can run.
    const auto read_one = [&](SegmentCipher& cipher, const Part& p) {
        std::uint64_t at = p.offset;
        for (const auto& sp : p.spans) {
            if (!image_read_at(fd.get(), sp, at)) return false;
            at += sp.size();
        }
        return cipher.open(p.aad, p.spans, p.sealed->nonce, p.sealed->tag);
    };
    const auto read_shared = [&](SegmentCipher& cipher, std::vector<Part>& list, std::atomic<std::size_t>& next) {
        // A failure seen by one thread stops the others before their next part. The counter may
        // run past the end of the list, which only means that nothing is left.
        for (std::size_t i; !read_failed && (i = next.fetch_add(1)) < list.size();) {
            if (!read_one(cipher, list[i])) read_failed = true;
        }
    };
    const auto read_all = [&] {
        SegmentCipher cipher(files->key, header->file);
        read_shared(cipher, bytes_parts, next_bytes);
        // Until this is set, the loading thread is still adding to `rest_parts`, and reading the
        // list would race with it.
        rest_ready.wait(false);
        read_shared(cipher, rest_parts, next_rest);
    };
    // At most three helpers, and one for every two byte parts: 5 parts on 8 hardware threads give
    // min(3, 2) = 2. An unknown thread count reads as 0, is raised to 1, and gives none.
    const unsigned helpers = std::min<std::size_t>(
        std::clamp(std::thread::hardware_concurrency(), 1u, image_readers) - 1, bytes_parts.size() / 2);
    // Declared after everything they use: joined on every way out, once
    // told that no other parts come when this thread gives up first.
    std::vector<std::jthread> readers;
    // Declared after `readers`, so on an early return it is destroyed first: it wakes the helpers,
    // and only then are they joined. Without it the join would wait forever for `rest_ready`.
    struct Release {
        std::atomic<bool>& ready;
        std::atomic<bool>& failed;
        ~Release() {
            if (ready) return;
            // Set before `ready`, so that a woken helper sees the failure and leaves the
            // half-filled `rest_parts` alone.
            failed = true;
            ready = true;
            ready.notify_all();
        }
    } release{rest_ready, read_failed};
    for (unsigned t = 0; t < helpers; ++t) {
        try {
            readers.emplace_back(read_all);
        } catch (const std::system_error&) {
            break;  // the others read its share
        }
    }

    // Without a `count`, any whole number of elements is accepted. The pages are mapped between
    // reserve and resize, so the zero fill does not fault on each page, and the view is taken
    // last, when the address is final.
    const auto sized = [&]<class T>(int id, std::vector<T>& v, std::optional<std::uint64_t> count) {
        auto len = length(id);
        if (!len || *len % sizeof(T) != 0 || (count && *len != *count * sizeof(T)) || *len > *file_size)
            return false;
        v.reserve(*len / sizeof(T));
        prefault(v.data(), *len);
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
        // The ends stored for these texts are 32-bit, so a longer text could not be addressed.
        if (!len || *len > std::numeric_limits<std::uint32_t>::max() || *len > *file_size) return std::nullopt;
        target->reserve(*len);
        prefault(target->data(), *len);
        target->resize(*len);
        dest[id].add(bytes_of(*target));
    }
    for (std::size_t g = 0; g < m->groups_.size(); ++g) {
        CosineBlocks& b = m->groups_[g].blocks;
        const int base = group_streams + 4 * static_cast<int>(g);
        const std::size_t tables = b.blocks() * image_lanes;
        if (!sized(base + 1, b.weight_, tables) || !sized(base + 2, b.bound_, tables) ||
            !sized(base + 3, b.sums_, tables))
            return std::nullopt;
    }
    // Each stream looked for above has its entry in `dest`, so a difference in number means the
    // header names a stream that nothing here reads.
    if (dest.size() != header->streams.size()) return std::nullopt;
    // The document names' parts first: this thread reads them and builds
    // the document index while the helpers read the rest.
    const auto is_names = [](int id) { return id == stream_document_ends || id == stream_document_names; };
    // The byte streams are already in `bytes_parts`; adding them again would decrypt the same
    // memory twice.
    const auto is_bytes = [&](int id) {
        return id >= group_streams && (id - group_streams) % 4 == 0 &&
               static_cast<std::size_t>((id - group_streams) / 4) < m->groups_.size();
    };
    for (const int id : {stream_document_ends, stream_document_names}) {
        if (!add_parts(id, rest_parts)) return std::nullopt;
    }
    own = rest_parts.size();
    for (const auto& [id, hs] : header->streams) {
        if (!is_names(id) && !is_bytes(id) && !add_parts(id, rest_parts)) return std::nullopt;
    }
    // Helpers start behind the name parts, which this thread reads itself. Both lists are complete
    // at this point and are not changed again.
    next_rest = own;
    rest_ready = true;
    rest_ready.notify_all();
    {
        SegmentCipher cipher(files->key, header->file);
        for (std::size_t i = 0; i < own && !read_failed; ++i) {
            if (!read_one(cipher, rest_parts[i])) read_failed = true;
        }
    }
    // The documents, each named once.
    std::uint32_t prev = 0;
    m->documents_.reserve(doc_ends.size());
    m->document_index_.reserve(doc_ends.size());
    for (const auto e : doc_ends) {
        // After a failure the ends may be undecrypted bytes, so they are not used. The code runs
        // on to the join below instead of returning here.
        if (read_failed) break;
        if (e < prev || e > doc_names.size()) {
            read_failed = true;
            break;
        }
        const std::string_view name = std::string_view(doc_names).substr(prev, e - prev);
        // A name met twice would leave two numbers for one document, so the image is refused.
        if (!m->document_index_.try_emplace(std::string(name), static_cast<std::uint32_t>(m->documents_.size())).second) {
            read_failed = true;
            break;
        }
        m->documents_.emplace_back(name);
        prev = e;
    }
    // The last end must meet the end of the text: names of 5 bytes with a last end of 4 are
    // refused, and so is any text without documents.
    if ((doc_ends.empty() ? 0 : prev) != doc_names.size()) read_failed = true;
    // The row map's own room, made while the last parts come in.
    m->document_rows_.assign(m->documents_.size(), 0);
    for (auto& g : m->groups_) {
        // Marks each slot as unclaimed; the row loop below relies on it to find slots taken twice
        // or not at all.
        g.rows.assign(g.blocks.count_, image_no_group);
        g.keys.assign(g.blocks.count_, 0);
        g.blocks.dead_.assign(g.blocks.count_, false);
    }
    // With its own work done, this thread takes parts like the helpers, and alone reads them all
    // when there are none.
    read_all();
    for (auto& r : readers) r.join();
    // After the join, a counter at or past its list's size shows that each part was handed out,
    // and no failure means that each one opened.
    if (read_failed || next_bytes.load() < bytes_parts.size() || next_rest.load() < rest_parts.size())
        return std::nullopt;
    // The row map must hold together before anything trusts it.
    prev = 0;
    // The same rule as for the document names: ends never go back or pass the text, and the last
    // one meets its end.
    for (const auto e : m->id_ends_) {
        if (e < prev || e > m->ids_.size()) return std::nullopt;
        prev = e;
    }
    if ((rows > 0 ? prev : 0) != m->ids_.size()) return std::nullopt;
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
            // Counts live rows only, whereas `removed` counts dead rows with or without a group.
            if (live) ++ungrouped;
            continue;
        }
        if (g >= m->groups_.size()) return std::nullopt;
        auto& group = m->groups_[g];
        const std::uint32_t slot = m->row_slot_[r];
        // Refuses a slot outside the group or one that another row already holds.
        if (slot >= group.rows.size() || group.rows[slot] != image_no_group) return std::nullopt;
        group.rows[slot] = r;
        group.keys[slot] = m->row_key_[r];
        group.blocks.dead_[slot] = !live;
    }
    // The totals are counted again from the rows and must agree with those of the header.
    if (removed != header->removed || ungrouped != header->ungrouped) return std::nullopt;
    for (auto& g : m->groups_) {
        // Together with the test for slots taken twice, this pairs each slot with exactly one row:
        // in a group of 3 where rows claim slots 0 and 2, slot 1 is still unclaimed and the image
        // is refused.
        if (std::ranges::find(g.rows, image_no_group) != g.rows.end()) return std::nullopt;
        if (static_cast<std::size_t>(std::ranges::count(g.blocks.dead_, true)) != g.blocks.removed_)
            return std::nullopt;
    }
    m->removed_ = removed;
    m->ungrouped_ = ungrouped;
    return Loaded{std::move(m), stamp};
}

}  // namespace tolvaranix::store
