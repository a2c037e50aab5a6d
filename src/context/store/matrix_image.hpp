// MatrixImage: a base's vector matrix kept in context.db, so that a new
// process reads what the first question needs instead of every float.
//
// What is kept is what KbMatrix holds: the byte copies of the vectors with
// their scales, bounds and sums, and the row map (embedding rowids, chunk
// ids, documents, groups, slots, live flags), each as a stream of bytes cut
// into parts of 1 MiB (table kb_matrix_parts), beside one header per base
// (kb_matrix_images) with the base's stamp (generation and change number) the
// matrix was current with, the shape of the matrix and a hash of every part.
// The tables live in the sealed database like any other, so nothing of the
// image reaches the disk in clear. A save rewrites only the parts whose hash
// changed, in the caller's write transactions, a bounded amount per cycle. A load checks every part
// against its hash and the whole against the shape: anything amiss (a part
// missing, damaged or of another size, an inconsistent row map, another
// format) reads as no image, and the caller builds the matrix from the
// tables as it would without one.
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
#include "context/store/sqlite.hpp"

namespace tolvaranix::store {

class KbMatrix;

struct MatrixStamp {
    std::int64_t generation = 0;
    std::int64_t changes = 0;
    bool operator==(const MatrixStamp&) const = default;
};

// What a save cut into several write cycles knows the table holds: each
// part's hash and size, as the stored header said or as this save wrote it.
struct MatrixImageSave {
    std::map<std::pair<int, std::size_t>, std::pair<std::uint64_t, std::size_t>> held;
    bool begun = false;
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
    // matches the stored header's are kept, unless `fresh`. A cycle writes
    // parts up to about `cycle_bytes` (at least one): true once the image
    // is whole and its header written, false when the next cycle, given the
    // same `progress`, goes on. Meanwhile the base has no header, so nobody
    // reads a half-written image; a matrix changed between cycles has the
    // parts that changed written again.
    static Result<bool> save(Db& db, const std::string& base_id, const KbMatrix& m, MatrixStamp stamp, bool fresh,
                             MatrixImageSave& progress, std::size_t cycle_bytes);
};

}  // namespace tolvaranix::store
