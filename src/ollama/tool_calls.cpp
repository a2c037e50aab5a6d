/*
 * Reads the tool calls out of a model's message and puts image files into an outgoing
 * conversation; the two jobs share no state. For images, image_policy_from_settings joins the size
 * limit to the caller's opener, and attach_images_to_messages passes that policy to read_image for
 * each path. The chosen message is replaced only after every file has been read, so a failure
 * leaves the conversation as it was.
 */
#include "ollama/tool_calls.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/errno_text.hpp"
#include "base/unicode.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::ollama {

namespace fs = std::filesystem;

// All or nothing: one malformed entry discards the whole list, so a caller never acts on part of
// it. An empty list also gives nullopt, which means that a returned vector holds at least one
// call.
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
                // Arguments may also come as JSON text. Parsing with exceptions off marks bad text
                // as discarded, and the call then keeps its empty object. Text holding another
                // JSON type, such as "5", is kept as that type.
                auto parsed = nlohmann::json::parse(a->get_ref<const std::string&>(), nullptr, false);
                if (!parsed.is_discarded()) arguments = std::move(parsed);
            }
        }
        out.push_back({name->get<std::string>(), std::move(arguments)});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

ImageReadPolicy image_policy_from_settings(ImageOpener open) {
    ImageReadPolicy policy;
    // When the settings cannot be loaded, max_bytes keeps the default of ImageReadPolicy.
    // Otherwise the product is computed in 64 bits: 20 gives 20,971,520 bytes.
    if (auto settings = lib::load_host_settings())
        policy.max_bytes = std::uint64_t{settings->context_limits.max_file_mb} * 1024 * 1024;
    policy.open = std::move(open);
    return policy;
}

namespace {

std::string missing(std::string_view path, std::string_view why) {
    return fmt::format("Image introuvable ({}) : {}", path, why);
}

// The whole file, read through the descriptor the caller's opener gives;
// refused before it is read when it is over the limit (it is held twice:
// bytes and Base64).
Result<std::string> read_image(const std::string& path, const ImageReadPolicy& policy) {
    // There is no fallback to a plain open: without an opener every path is refused.
    if (!policy.open) return fail(missing(path, "accès refusé"));
    auto fd = policy.open(path);
    if (!fd) return fail(missing(path, fd.error()));
    struct stat st {};
    // Asked of the open descriptor, so the type and size belong to the file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0) return fail(missing(path, base::errno_text()));
    if (!S_ISREG(st.st_mode)) return fail(missing(path, base::errno_text(EISDIR)));
    const auto too_big = [&] {
        return fail(fmt::format("Image trop volumineuse ({}) : la limite est de {} Mo", path,
                                policy.max_bytes / (1024 * 1024)));
    };
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > policy.max_bytes) return too_big();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // Full: a file that grew since its size was taken still stops at the limit.
            if (got > policy.max_bytes) return too_big();
            // A full buffer is not proof of the end, so it grows and read is called again until it
            // returns 0. A 10,000-byte file fills its buffer, grows it to 20,000, reads 0 and is
            // trimmed back. The 4096 floor lets a file of reported size 0 be read. The cap of one
            // byte past the limit is enough to detect an oversized file without holding more.
            const std::uint64_t next = std::max<std::uint64_t>(std::uint64_t{got} * 2, 4096);
            bytes.resize(static_cast<std::size_t>(std::min(policy.max_bytes + 1, next)));
        }
        const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(missing(path, base::errno_text()));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > policy.max_bytes) return too_big();
    bytes.resize(got);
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
    // With no user message there is nothing to attach to: the call succeeds and no file is opened.
    if (user == messages.rend()) return {};

    std::string text;
    if (const auto c = user->find("content"); c != user->end() && c->is_string()) text = c->get<std::string>();
    nlohmann::json parts = nlohmann::json::array();
    parts.push_back({{"type", "text"}, {"text", text}});
    for (const auto& path : paths) {
        auto bytes = read_image(path, policy);
        if (!bytes) return fail(bytes.error());
        const auto slash = path.find_last_of("/\\");
        // The type is chosen from the file name, not the contents; lowercasing makes "Photo.PNG"
        // count as PNG.
        const std::string name = base::to_lower_full(slash == std::string::npos ? path : path.substr(slash + 1));
        const std::string_view media = name.ends_with(".png") ? "image/png" : "image/jpeg";
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", fmt::format("data:{};base64,{}", media, base::base64_encode(*bytes))}}}});
    }
    *user = nlohmann::json{{"role", "user"}, {"content", std::move(parts)}};
    return {};
}

}  // namespace tolvaranix::ollama
