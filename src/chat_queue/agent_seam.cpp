/*
 * Builds the French texts for an agent's progress and for a missing model, where the prefix of the
 * model id decides which advice is given.
 */
#include "chat_queue/agent_seam.hpp"

#include <fmt/format.h>

namespace tolvaranix::chat_queue {

std::string format_agent_step_line(std::uint32_t step, std::string_view tool, std::string_view status) {
    return fmt::format("Étape {} — `{}` ({})…\n", step, tool, status);
}

// Case counts: "openai:x" is a cloud model, while "OpenAI:x" or a bare name is taken as local.
bool is_cloud_model(std::string_view model) { return model.starts_with("openai:") || model.starts_with("anthropic:"); }

std::string model_unavailable_text(std::string_view model) {
    return fmt::format("Le modèle « {} » n'est pas disponible. {}", model,
                       is_cloud_model(model) ? "Configurez la clé API et activez le fournisseur dans l'app Host."
                                             : "Téléchargez-le depuis le gestionnaire de modèles.");
}

}  // namespace tolvaranix::chat_queue
