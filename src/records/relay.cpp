#include "records/relay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace tolvaranix::records {

namespace {

// A byte of a string body the general reader takes as it is: printable
// ASCII, neither quote nor backslash.
constexpr bool plain_byte(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// plain_byte for every byte value: one load a byte in the loops below.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = plain_byte(static_cast<char>(c));
    return table;
}();

constexpr bool is_plain(char c) { return plain_bytes[static_cast<unsigned char>(c)]; }

// A text whose quoted form is its bytes between quotes.
bool plain_text(std::string_view s) { return std::ranges::all_of(s, is_plain); }

// The quoted plain string at the start of `rest`, consumed with its quotes.
std::optional<std::string_view> take_plain_string(std::string_view& rest) {
    if (!rest.starts_with('"')) return std::nullopt;
    // One pass: the first byte that is not plain must be the closing quote.
    std::size_t at = 1;
    while (at < rest.size() && is_plain(rest[at])) ++at;
    if (at == rest.size() || rest[at] != '"') return std::nullopt;
    const std::string_view body = rest.substr(1, at - 1);
    rest.remove_prefix(at + 1);
    return body;
}

// A fixed token at the start of `rest`, consumed; an equality test of a
// known size, which the compiler does inline.
template <std::size_t N>
bool take(std::string_view& rest, const char (&token)[N]) {
    constexpr std::size_t size = N - 1;
    if (rest.size() < size || std::memcmp(rest.data(), token, size) != 0) return false;
    rest.remove_prefix(size);
    return true;
}

// The shape most requests come in, compact, keys in this order, an empty
// payload and plain texts: {"type":"T","payload":{},"requestId":"R"|null}.
// Read in one pass; anything else is left to the general reader, which
// reads this shape to the same envelope.
bool scan_plain_envelope(std::string_view rest, WsEnvelope& out) {
    if (!take(rest, R"({"type":)")) return false;
    const auto type = take_plain_string(rest);
    if (!type || !take(rest, R"(,"payload":{},"requestId":)")) return false;
    std::optional<std::string_view> id;
    if (!take(rest, "null") && !(id = take_plain_string(rest))) return false;
    if (rest != "}") return false;
    out.type.assign(*type);
    out.payload = nlohmann::json(nlohmann::json::value_t::object);
    if (id) out.request_id.emplace(*id);
    return true;
}

}  // namespace

Result<WsEnvelope> read_ws_envelope(std::string_view frame) {
    // Filled in place: the envelope is not moved on its way out.
    Result<WsEnvelope> out(std::in_place);
    if (!scan_plain_envelope(frame, *out)) out = json::read_record<WsEnvelope>(frame);
    return out;
}

std::string write_ws_envelope(const WsEnvelope& envelope) { return json::write_record(envelope); }

std::string write_ws_envelope(std::string_view type, std::string_view payload_text,
                              const std::optional<std::string>& request_id) {
    // Plain texts are written as they are, which is what the writer's
    // quoting gives them; any other text goes through the writer.
    if (plain_text(type) && (!request_id || plain_text(*request_id))) {
        constexpr std::string_view head = R"({"type":")", mid = R"(","payload":)", tail = R"(,"requestId":)";
        const std::string_view id = request_id ? std::string_view(*request_id) : std::string_view("null");
        const std::size_t quotes = request_id ? 2 : 0;
        const std::size_t size =
            head.size() + type.size() + mid.size() + payload_text.size() + tail.size() + quotes + id.size() + 1;
        // Sized once and filled with one copy a piece.
        std::string out;
        out.resize_and_overwrite(size, [&](char* p, std::size_t) {
            const auto put = [&p](std::string_view piece) {
                std::memcpy(p, piece.data(), piece.size());
                p += piece.size();
            };
            put(head);
            put(type);
            put(mid);
            put(payload_text);
            put(tail);
            if (quotes) *p++ = '"';
            put(id);
            if (quotes) *p++ = '"';
            *p = '}';
            return size;
        });
        return out;
    }
    json::detail::Writer w(false);
    // The keys, quotes and separators take 37 bytes; the margin covers short escapes.
    w.reserve(64 + type.size() + payload_text.size() + (request_id ? request_id->size() : 0));
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("payload");
    w.written(payload_text);
    w.key("requestId");
    if (request_id) w.string(*request_id);
    else w.null();
    w.end_object();
    return w.take();
}

Result<RelayTokenResponse> read_relay_token_response(std::string_view body) {
    return json::read_record<RelayTokenResponse>(body);
}

Result<PairingResponse> read_pairing_response(std::string_view body) {
    return json::read_record<PairingResponse>(body);
}

}  // namespace tolvaranix::records
