#include "records/model_server.hpp"

namespace tolvaranix::records {

Result<ChatResponse> read_chat_response(std::string_view body) {
    return json::read_record<ChatResponse>(body);
}

Result<VisionMessage> read_vision_message(std::string_view text) {
    return json::read_record<VisionMessage>(text);
}

Result<EmbedResponse> read_embed_response(std::string_view body) {
    return json::read_record<EmbedResponse>(body);
}

Result<std::vector<float>> read_embedding_values(std::string_view text) {
    return json::read_record<std::vector<float>>(text);
}

Result<TagsResponse> read_tags_response(std::string_view body) {
    return json::read_record<TagsResponse>(body);
}

Result<std::vector<ModelEntry>> read_model_entry_list(std::string_view text) {
    return json::read_record<std::vector<ModelEntry>>(text);
}

Result<ModelEntry> read_model_entry(std::string_view text) {
    return json::read_record<ModelEntry>(text);
}

Result<PullProgressLine> read_pull_progress_line(std::string_view line) {
    return json::read_record<PullProgressLine>(line);
}

std::string write_ollama_status(const OllamaStatus& status) { return json::write_record(status); }

}  // namespace tolvaranix::records
