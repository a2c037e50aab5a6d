// What indexing asks of the world beyond context.db: one embedding vector per
// chunk, the description of an image, the host settings.
//
// A plain value of std::function seams, copied freely; the calls may block
// (they wait on the model server) and are made from the indexing thread
// only. for_host() binds them to the local model server and settings.json.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/ingest/text_extraction.hpp"
#include "lib/settings.hpp"

namespace tolvaranix::ollama {
class OllamaRuntime;
}

namespace tolvaranix::indexing {

inline constexpr std::string_view kEmbeddingModel = "nomic-embed-text";

struct ImageText {
    std::string model;  // the vision model that wrote it
    std::string text;
};

struct IndexServices {
    // The vector of one chunk's text, by kEmbeddingModel.
    std::function<Result<std::vector<float>>(std::string_view text)> embed;
    // A French description of the image's bytes.
    std::function<Result<ImageText>(std::string_view image)> describe_image;
    std::function<Result<lib::HostSettings>()> load_settings;
    // Asked before each model-server call of a document: true ends that
    // document's indexing there, with nothing of its new content written.
    // May be empty (never stopped).
    std::function<bool()> stopped;
    // How files are read: the OCR recognizer and the PDF text layer's reader
    // (by default the document reader beside this program). The size limits
    // come from the settings.
    ingest::ExtractOptions reading;

    // The program's model server and settings.json.
    static IndexServices for_host();
    // The server of `rt`; embeddings give up after `embed_timeout`.
    static IndexServices for_runtime(ollama::OllamaRuntime& rt,
                                     std::chrono::milliseconds embed_timeout = std::chrono::minutes(10));
};

}  // namespace tolvaranix::indexing
