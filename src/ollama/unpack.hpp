// Unpacking of the server's archive into the data folder.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tolvaranix::ollama {

// Unpacks a tar (gzip, zstd, xz…) or zip archive into `dest`, which it
// replaces as a whole only once every entry is out: a refused or damaged
// archive leaves `dest` as it was. Refused: an absolute entry or one with a
// ".." component, device files, fifos and sockets, links whose target leaves
// `dest`. Modes keep their permission bits only (no set-id bits).
// Failures are French texts that name the step ("Décompression d'Ollama"),
// the archive or the folder, and why (the system's error, never libarchive's
// English).
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace tolvaranix::ollama
