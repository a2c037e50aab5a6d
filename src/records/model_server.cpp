#include "records/model_server.hpp"

namespace tolvaranix::records {

Result<ChatResponse> read_chat_response(std::string_view body) {
    return json::read_record<ChatResponse>(body);
}

Result<EmbedResponse> read_embed_response(std::string_view body) {
    return json::read_record<EmbedResponse>(body);
}

Result<TagsResponse> read_tags_response(std::string_view body) {
    return json::read_record<TagsResponse>(body);
}

Result<PullProgressLine> read_pull_progress_line(std::string_view line) {
    return json::read_record<PullProgressLine>(line);
}

std::string write_ollama_status(const OllamaStatus& status) { return json::write_record(status); }

}  // namespace tolvaranix::records
