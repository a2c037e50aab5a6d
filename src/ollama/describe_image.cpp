#include "ollama/describe_image.hpp"

#include <fmt/format.h>
#include "base/nlohmann_json.hpp"

#include "base/codec.hpp"
#include "base/http/client.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "records/model_server.hpp"

namespace tolvaranix::ollama {

Result<ImageDescription> describe_image(OllamaRuntime& rt, const ModelChoiceSources& sources, std::string_view content) {
    std::string model = pick_vision_model(sources);
    if (!rt.is_model_installed(model))
        return fail(ErrorKind::cannot_index,
                    fmt::format("Le modèle vision « {} » n'est pas installé. Installez moondream ou llava depuis le "
                                "gestionnaire de modèles.",
                                model));
    auto client = rt.build_ollama_client();
    if (!client) return fail(client.error());
    nlohmann::json message = {{"content", std::string(kDescribePrompt)},
                              {"images", nlohmann::json::array({base::base64_encode(content)})},
                              {"role", "user"}};
    const nlohmann::json body = {{"messages", nlohmann::json::array({std::move(message)})}, {"model", model}, {"stream", false}};
    http::Request request = client->request("POST", "/api/chat", json::write_value(body));
    request.headers = {{"Content-Type", "application/json"}};
    auto response = http::send(request);
    if (!response) return fail(response.error());
    if (!response->ok()) return fail(fmt::format("Échec description image : {}", response->body));
    auto answer = records::read_chat_response(response->body);
    if (!answer) return fail(answer.error());
    const std::string_view text = base::trim_ws(answer->message.content);
    if (text.empty()) return fail(ErrorKind::cannot_index, "Le modèle vision n'a pas renvoyé de description.");
    return ImageDescription{std::move(model), std::string(text)};
}

}  // namespace tolvaranix::ollama
