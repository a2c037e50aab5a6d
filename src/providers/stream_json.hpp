// Looking up members of the JSON values read from streamed answers, where
// any member may be missing or of another type. Internal to the providers.
#pragma once

#include <optional>
#include <string>

#include "base/nlohmann_json.hpp"

#include "providers/stream_lines.hpp"

namespace tolvaranix::providers::detail {

inline const nlohmann::json* member(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// v[a][b] when it is a text.
inline const std::string* text_at(const nlohmann::json& v, const char* a, const char* b) {
    const auto* outer = member(v, a);
    const auto* inner = outer ? member(*outer, b) : nullptr;
    return inner && inner->is_string() ? &inner->get_ref<const std::string&>() : nullptr;
}

// "choices"[0]."delta"."content" of a compatible stream chunk, when it is a
// text (the empty text included): role-only and usage-only chunks have none.
inline const std::string* delta_content(const nlohmann::json& v) {
    const auto* choices = member(v, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    return text_at((*choices)[0], "delta", "content");
}

// The text of an error a server sent inside an answer begun with a success:
// {"error": "…"} or {"error": {"message": "…"}}, bounded; none for no error.
inline std::optional<std::string> error_text_of(const nlohmann::json* error) {
    if (!error || error->is_null()) return std::nullopt;
    if (error->is_string()) return bounded_error_text(error->get_ref<const std::string&>());
    if (const auto* m = member(*error, "message"); m && m->is_string())
        return bounded_error_text(m->get_ref<const std::string&>());
    return bounded_error_text(error->dump());
}

}  // namespace tolvaranix::providers::detail
