#include "ollama/tool_calls.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::ollama {

namespace fs = std::filesystem;

std::optional<std::vector<ToolCall>> parse_tool_calls(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) return std::nullopt;
    std::vector<ToolCall> out;
    for (const auto& entry : *calls) {
        if (!entry.is_object()) return std::nullopt;
        const auto function = entry.find("function");
        if (function == entry.end() || !function->is_object()) return std::nullopt;
        const auto name = function->find("name");
        if (name == function->end() || !name->is_string()) return std::nullopt;
        nlohmann::json arguments = nlohmann::json::object();
        if (const auto a = function->find("arguments"); a != function->end()) {
            if (a->is_object()) {
                arguments = *a;
            } else if (a->is_string()) {
                auto parsed = nlohmann::json::parse(a->get_ref<const std::string&>(), nullptr, false);
                if (!parsed.is_discarded()) arguments = std::move(parsed);
            }
        }
        out.push_back({name->get<std::string>(), std::move(arguments)});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

ImageReadPolicy image_policy_from_settings(std::function<bool(const fs::path&)> allowed) {
    ImageReadPolicy policy;
    if (auto settings = lib::load_host_settings())
        policy.max_bytes = std::uint64_t{settings->context_limits.max_file_mb} * 1024 * 1024;
    policy.allowed = std::move(allowed);
    return policy;
}

namespace {

std::string missing(std::string_view path, std::string_view why) {
    return fmt::format("Image introuvable ({}) : {}", path, why);
}

// The whole file, refused before it is read when the caller may not read it
// or when it is over the limit (it is held twice: bytes and Base64).
Result<std::string> read_image(const std::string& path, const ImageReadPolicy& policy) {
    if (!policy.allowed || !policy.allowed(fs::path(path))) return fail(missing(path, "accès refusé"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(missing(path, std::strerror(errno)));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(missing(path, ec.message()));
    const auto too_big = [&] {
        return fail(fmt::format("Image trop volumineuse ({}) : la limite est de {} Mo", path,
                                policy.max_bytes / (1024 * 1024)));
    };
    if (size > policy.max_bytes) return too_big();
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail(missing(path, std::strerror(errno)));
    // A file that grew since its size was taken still stops at the limit.
    if (in.peek() != std::char_traits<char>::eof()) return too_big();
    return bytes;
}

}  // namespace

Status attach_images_to_messages(std::vector<nlohmann::json>& messages, const std::vector<std::string>& paths,
                                 const ImageReadPolicy& policy) {
    if (paths.empty()) return {};
    auto user = messages.rend();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object()) continue;
        const auto role = it->find("role");
        if (role != it->end() && role->is_string() && role->get_ref<const std::string&>() == "user") {
            user = it;
            break;
        }
    }
    if (user == messages.rend()) return {};

    std::string text;
    if (const auto c = user->find("content"); c != user->end() && c->is_string()) text = c->get<std::string>();
    nlohmann::json parts = nlohmann::json::array();
    parts.push_back({{"type", "text"}, {"text", text}});
    for (const auto& path : paths) {
        auto bytes = read_image(path, policy);
        if (!bytes) return fail(bytes.error());
        const auto slash = path.find_last_of("/\\");
        const std::string name = base::to_lower_full(slash == std::string::npos ? path : path.substr(slash + 1));
        const std::string_view media = name.ends_with(".png") ? "image/png" : "image/jpeg";
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", fmt::format("data:{};base64,{}", media, base::base64_encode(*bytes))}}}});
    }
    *user = nlohmann::json{{"role", "user"}, {"content", std::move(parts)}};
    return {};
}

}  // namespace tolvaranix::ollama
