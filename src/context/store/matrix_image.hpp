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
// changed, in the caller's write transaction. A load checks every part
// against its hash and the whole against the shape: anything amiss (a part
// missing, damaged or of another size, an inconsistent row map, another
// format) reads as no image, and the caller builds the matrix from the
// tables as it would without one.
//
// Thread-safety: none of its own; the matrix saved must not change during
// the save (the cache only saves inside a store cycle, when no lookup runs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
    // matches the stored header's are kept, unless `fresh`.
    static Status save(Db& db, const std::string& base_id, const KbMatrix& m, MatrixStamp stamp, bool fresh);
};

}  // namespace tolvaranix::store
