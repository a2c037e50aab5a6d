// MatrixImage: a base's vector matrix kept beside context.db, so that a new
// process reads what the first question needs instead of every float.
//
// What is kept is what KbMatrix holds: the byte copies of the vectors with
// their scales, bounds and sums, and the row map (embedding rowids, chunk
// ids, documents, groups, slots, live flags), each as a stream of bytes cut
// into parts of 1 MiB. The parts are sealed segments (sealed_segments.hpp) of
// one side file per base, each authenticated with the file's id, its stream,
// its index, its length and its place in the file. The header, in the sealed
// database (kb_matrix_images), holds the base's stamp (generation and change
// number) the matrix was current with, the shape of the matrix, the file's id
// and, per part, its place, nonce, tag and a hash of its clear bytes.
//
// A save appends the parts whose hash changed to the file, a bounded amount
// per write cycle, makes the file durable, then writes the header: until
// then the header in place still describes parts that nothing overwrote.
// When the file holds more dead parts than live ones (or there is none, or
// the matrix was built in full), the save writes a new file under a temp
// name, and renames it into place at its last cycle, before the header. A
// load reads every part straight into its place and decrypts it there:
// anything amiss (the file missing, short, of another id, a part that does
// not authenticate, an inconsistent row map, another format) reads as no
// image, and the caller builds the matrix from the tables as it would
// without one.
//
// Thread-safety: none of its own; the matrix saved must not change during
// the save (the cache only saves inside a store cycle, when no lookup runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "context/store/cosine_blocks.hpp"
#include "context/store/sealed_segments.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::store {

class KbMatrix;

struct MatrixStamp {
    std::int64_t generation = 0;
    std::int64_t changes = 0;
    bool operator==(const MatrixStamp&) const = default;
};

// What a save cut into several write cycles knows: the file it writes to
// and each part that file holds (hash and size of its clear bytes, where it
// is, its nonce and tag), as the stored header said or as this save wrote it.
struct MatrixImageSave {
    struct Held {
        std::uint64_t hash = 0, size = 0, offset = 0;
        SegmentNonce nonce{};
        SegmentTag tag{};
    };
    std::map<std::pair<int, std::size_t>, Held> held;
    bool begun = false;
    bool new_file = false;  // written under the temp name, renamed at the end
    SegmentFileId file{};
};

class MatrixImage {
public:
    struct Loaded {
        std::shared_ptr<KbMatrix> matrix;
        MatrixStamp stamp;
    };

    // The stamp of the base's stored image, if any.
    static Result<std::optional<MatrixStamp>> stamp(Db& db, const std::string& base_id);
    // The stored image; none when there is none or it does not hold together.
    // Byte copies go into the `spare` mappings first, when given.
    static std::optional<Loaded> load(Db& db, const std::string& base_id, SparePages* spare = nullptr);
    // Stores `m` as the image of the base at `stamp`. Parts whose hash
    // matches the stored header's are kept, unless `fresh` (then the file is
    // new). A cycle writes parts up to about `cycle_bytes` (at least one):
    // true once the image is whole and its header written, false when the
    // next cycle, given the same `progress`, goes on. Meanwhile the header in
    // place is the one before; a matrix changed between cycles has the parts
    // that changed written again. Nothing is kept when the connection lends
    // no side files.
    static Result<bool> save(Db& db, const std::string& base_id, const KbMatrix& m, MatrixStamp stamp, bool fresh,
                             MatrixImageSave& progress, std::size_t cycle_bytes);
    // Inside the write cycle that deletes the base: its header and parts go,
    // and its side file (a cycle that fails later leaves a header without a
    // file, which reads as no image).
    static Status drop(Db& db, const std::string& base_id);
};

}  // namespace tolvaranix::store
