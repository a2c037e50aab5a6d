/*
 * Fills the indexing seams with closures over one model-server runtime and the host settings
 * loader; the stop check and reading options keep their defaults.
 */
#include "context/indexing/index_services.hpp"

#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"
#include "ollama/describe_image.hpp"
#include "ollama/model_rules.hpp"

namespace tolvaranix::indexing {

IndexServices IndexServices::for_host() { return for_runtime(ollama::runtime(), ollama::kEmbedTimeout); }

IndexServices IndexServices::for_runtime(ollama::OllamaRuntime& rt, std::chrono::milliseconds embed_timeout) {
    IndexServices s;
    // Captures the runtime by reference, so it must outlive this value and every copy of it.
    s.embed = [&rt, embed_timeout](std::string_view text) {
        return ollama::ollama_embed(rt, kEmbeddingModel, text, embed_timeout);
    };
    // Model sources are asked for again at each image; embed_timeout bounds embeddings only.
    s.describe_image = [&rt](std::string_view image) -> Result<ImageText> {
        auto d = ollama::describe_image(rt, ollama::product_model_sources(rt), image);
        if (!d) return fail(d.error());
        return ImageText{std::move(d->model), std::move(d->text)};
    };
    s.load_settings = [] { return lib::load_host_settings(); };
    return s;
}

}  // namespace tolvaranix::indexing
