// JSON records: one reader and two writers for every record of the program,
// driven by a small description of the record's fields.
//
// Reading rules, texts included: keys match exactly (case counts); unknown
// keys are skipped with their value and are not kept (a skipped value is
// checked as strictly as a read one); a known key twice fails ("duplicate field
// `k`"); a missing required key fails ("missing field `k`"); a missing or
// null std::optional is absent; a defaulted field takes its default; a record
// may also come as an array of its values in declared order; after the value
// only space, tab, LF or CR may follow (a byte-order mark fails). Reading
// from text appends " at line L column C"; reading from a nlohmann::json
// value gives the same texts without a position.
//
// Writing keeps the declared key order; an absent optional is written as
// null unless its field is marked omit_when_absent(). to_value() gives a
// nlohmann::json, whose object keys are sorted by byte at every depth: that
// is the form of every payload built as a value.
//
// Field kinds: bool, u8..u64, i8..i64, float (read and written as 32-bit),
// double, std::string, std::optional<X>, std::vector<X>,
// std::map<std::string, X>, nested records, enums written as texts, and
// nlohmann::json (any value, kept as is).
//
// Declaring a record (next to the struct, in the struct's namespace; found
// by argument-dependent lookup):
//
//   struct Toggle { bool enabled = false; };
//   struct Server {
//       std::string id;                    // required
//       std::optional<std::string> note;   // missing or null -> absent
//       std::vector<std::string> args;     // list
//       Toggle toggle;                     // nested record
//       std::uint32_t limit = 10;          // default from the member initialiser
//       std::string cron;                  // default given in the description
//       nlohmann::json extra;              // any JSON value, required here
//   };
//
//   inline auto json_record(json::Tag<Toggle>) {
//       return json::record<Toggle>("Toggle", json::defaulted("enabled", &Toggle::enabled));
//   }
//   inline auto json_record(json::Tag<Server>) {
//       return json::record<Server>("Server",
//                  json::field("id", &Server::id),
//                  json::field("note", &Server::note).omit_when_absent(),
//                  json::defaulted("args", &Server::args),
//                  json::defaulted("toggle", &Server::toggle),
//                  json::defaulted("limit", &Server::limit),
//                  json::defaulted("cron", &Server::cron, "0 3 * * *"),
//                  json::field("extra", &Server::extra))
//           .validate([](const Server& s) -> Status {
//               if (s.id.empty()) return fail("id vide");
//               return {};
//           });
//   }
//
//   enum class Kind { file, folder };
//   constexpr auto json_enum(json::Tag<Kind>) {
//       return json::variants<Kind>({{Kind::file, "file"}, {Kind::folder, "folder"}});
//   }
//
//   Result<Server> a = json::read_record<Server>(text);   // from JSON text
//   Result<Server> b = json::read_record<Server>(value);  // from a nlohmann::json
//   std::string line = json::write_record(*a);            // compact
//   std::string file = json::write_record_pretty(*a);     // 2-space indent, no final newline
//   nlohmann::json payload = json::to_value(*a);          // keys sorted
//   Server d = json::default_record<Server>();            // every default applied
//
// The record's name ("Server") is what error texts call it: "expected struct
// Server", "expected struct Server with 7 elements". A defaulted field
// without a default keeps what T{} gives the member, except a nested record,
// which takes its own defaults (default_record<M>()); a default may be a
// value or a function called at read time. A validator runs after a successful read;
// its text becomes the read error (with the position after the record when
// reading text). read_record and write_record also take any field kind as
// the top-level type (a std::vector of records, a std::string...).
//
// Inside namespace tolvaranix, `json::` names this module; spell the value
// type nlohmann::json there.
//
// Everything here is a pure function of its input and safe from any thread.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/floats.hpp"
#include "base/json/text_reader.hpp"
#include "base/json/value_reader.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"

namespace tolvaranix::json {

// Argument of the json_record / json_enum lookups.
template <class T>
struct Tag {};

namespace detail {
template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;
struct NoDefault {};
enum class Presence : std::uint8_t { required, defaulted };
}  // namespace detail

// One field of a record: its key, its member and how a missing key is read.
template <class T, class M, class D = detail::NoDefault>
struct Field {
    using record_type = T;
    using member_type = M;

    std::string_view key;
    M T::*member;
    detail::Presence presence = detail::Presence::required;
    bool omit_absent = false;
    D fallback{};

    // Leave the key out of the output while the optional is absent.
    constexpr Field omit_when_absent() const {
        static_assert(detail::is_optional<M>, "omit_when_absent() needs a std::optional member");
        Field f = *this;
        f.omit_absent = true;
        return f;
    }
};

// A required field; for a std::optional member, a missing key reads as absent
// (its place is still needed in the array form).
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member, detail::Presence::required, false, {}};
}

// A field that takes a default when its key (or its place in the array form)
// is missing: what T{} gives the member, or `fallback` (a value, or a function
// called at read time).
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, detail::Presence::defaulted, false, {}};
}
template <class T, class M, class D>
constexpr Field<T, M, std::decay_t<D>> defaulted(std::string_view key, M T::*member, D&& fallback) {
    return {key, member, detail::Presence::defaulted, false, std::forward<D>(fallback)};
}

// The description of a record, returned by its json_record(Tag<T>).
template <class T, class... F>
struct RecordDesc {
    std::string_view name;
    std::tuple<F...> fields;
    Status (*check)(const T&) = nullptr;

    // Extra check after a successful read; its error text fails the read.
    constexpr RecordDesc validate(Status (*fn)(const T&)) const {
        RecordDesc d = *this;
        d.check = fn;
        return d;
    }
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
    static_assert((std::is_same_v<typename F::record_type, T> && ...),
                  "every field must belong to the record");
    return {name, std::tuple<F...>(fields...), nullptr};
}

// One text of an enum written as a JSON string.
template <class E>
struct Variant {
    E value;
    std::string_view name;
};

template <class E, std::size_t N>
constexpr std::array<Variant<E>, N> variants(const Variant<E> (&list)[N]) {
    std::array<Variant<E>, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = list[i];
    return out;
}

template <class T>
concept RecordType = requires {
    json_record(Tag<T>{});
};
template <class E>
concept EnumType = std::is_enum_v<E> && requires {
    json_enum(Tag<E>{});
};

namespace detail {

std::string record_expected(std::string_view name);
std::string record_length_expected(std::string_view name, std::size_t fields);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(std::size_t length, std::string_view expected);
float narrow_to_f32(double v) noexcept;

// Field kinds. Each codec reads from text and from a value, writes, and
// builds a value.
template <class M>
struct Codec;

template <>
struct Codec<bool> {
    static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
    static bool read(ValueReader& r, const nlohmann::json& v, bool& out) {
        if (!v.is_boolean()) return r.invalid_type(v, "a boolean");
        out = v.get<bool>();
        return true;
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static nlohmann::json to_value(bool v) { return v; }
};

template <class M>
concept Integer = std::is_integral_v<M> && !std::is_same_v<M, bool> && !std::is_same_v<M, char> &&
                  !std::is_same_v<M, char8_t> && !std::is_same_v<M, char16_t> &&
                  !std::is_same_v<M, char32_t> && !std::is_same_v<M, wchar_t>;

template <Integer M>
constexpr std::string_view integer_expected() {
    if constexpr (std::is_signed_v<M>) {
        if constexpr (sizeof(M) == 1)
            return "i8";
        else if constexpr (sizeof(M) == 2)
            return "i16";
        else if constexpr (sizeof(M) == 4)
            return "i32";
        else
            return "i64";
    } else {
        if constexpr (sizeof(M) == 1)
            return "u8";
        else if constexpr (sizeof(M) == 2)
            return "u16";
        else if constexpr (sizeof(M) == 4)
            return "u32";
        else
            return "u64";
    }
}

enum class Fit : std::uint8_t { ok, out_of_range, not_integer };

template <Integer M>
Fit fit_integer(const Number& n, M& out) {
    using L = std::numeric_limits<M>;
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            if (n.u > static_cast<std::uint64_t>(L::max())) return Fit::out_of_range;
            out = static_cast<M>(n.u);
            return Fit::ok;
        case Number::Kind::signed_int:
            // Only negative literals land here.
            if constexpr (std::is_unsigned_v<M>) {
                return Fit::out_of_range;
            } else {
                if (n.i < static_cast<std::int64_t>(L::min())) return Fit::out_of_range;
                out = static_cast<M>(n.i);
                return Fit::ok;
            }
        case Number::Kind::floating:
            break;
    }
    return Fit::not_integer;
}

// A value's number in the reader's classification; false when not a number.
bool number_of(const nlohmann::json& v, Number& out);

template <Integer M>
struct Codec<M> {
    static bool read(TextReader& r, M& out) {
        constexpr std::string_view expected = integer_expected<M>();
        Number n;
        if (!r.read_number(n, expected)) return false;
        switch (fit_integer(n, out)) {
            case Fit::ok:
                return true;
            case Fit::out_of_range:
                return r.number_invalid_value(n, expected);
            case Fit::not_integer:
                break;
        }
        return r.number_invalid_type(n, expected);
    }
    static bool read(ValueReader& r, const nlohmann::json& v, M& out) {
        constexpr std::string_view expected = integer_expected<M>();
        Number n;
        if (!number_of(v, n)) return r.invalid_type(v, expected);
        switch (fit_integer(n, out)) {
            case Fit::ok:
                return true;
            case Fit::out_of_range:
                return r.invalid_value(v, expected);
            case Fit::not_integer:
                break;
        }
        return r.invalid_type(v, expected);
    }
    static void write(Writer& w, M v) {
        if constexpr (std::is_signed_v<M>)
            w.i64(v);
        else
            w.u64(v);
    }
    static nlohmann::json to_value(M v) {
        if constexpr (std::is_signed_v<M>)
            return static_cast<std::int64_t>(v);
        else
            return static_cast<std::uint64_t>(v);
    }
};

inline double number_as_double(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            return static_cast<double>(n.u);
        case Number::Kind::signed_int:
            return static_cast<double>(n.i);
        case Number::Kind::floating:
            break;
    }
    return n.f;
}

template <>
struct Codec<double> {
    static bool read(TextReader& r, double& out) {
        Number n;
        if (!r.read_number(n, "f64")) return false;
        out = number_as_double(n);
        return true;
    }
    static bool read(ValueReader& r, const nlohmann::json& v, double& out) {
        Number n;
        if (!number_of(v, n)) return r.invalid_type(v, "f64");
        out = number_as_double(n);
        return true;
    }
    static void write(Writer& w, double v) { w.f64(v); }
    static nlohmann::json to_value(double v) {
        if (!std::isfinite(v)) return nullptr;
        return v;
    }
};

template <>
struct Codec<float> {
    static bool read(TextReader& r, float& out) {
        Number n;
        if (!r.read_number(n, "f32")) return false;
        out = narrow_to_f32(number_as_double(n));
        return true;
    }
    static bool read(ValueReader& r, const nlohmann::json& v, float& out) {
        Number n;
        if (!number_of(v, n)) return r.invalid_type(v, "f32");
        out = narrow_to_f32(number_as_double(n));
        return true;
    }
    static void write(Writer& w, float v) { w.f32(v); }
    // The value keeps the 32-bit digits, so writing it later gives "0.1" for 0.1f.
    static nlohmann::json to_value(float v) {
        if (!std::isfinite(v)) return nullptr;
        return f32_as_shortest_double(v);
    }
};

template <>
struct Codec<std::string> {
    static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
    static bool read(ValueReader& r, const nlohmann::json& v, std::string& out) {
        if (!v.is_string()) return r.invalid_type(v, "a string");
        out = v.get_ref<const std::string&>();
        return true;
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
    static bool read(TextReader& r, nlohmann::json& out) { return r.read_any(out); }
    static bool read(ValueReader&, const nlohmann::json& v, nlohmann::json& out) {
        out = v;
        return true;
    }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
    static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class X>
struct Codec<std::optional<X>> {
    static bool read(TextReader& r, std::optional<X>& out) {
        bool is_null = false;
        if (!r.read_null(is_null)) return false;
        if (is_null) {
            out.reset();
            return true;
        }
        X x{};
        if (!Codec<X>::read(r, x)) return false;
        out = std::move(x);
        return true;
    }
    static bool read(ValueReader& r, const nlohmann::json& v, std::optional<X>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        X x{};
        if (!Codec<X>::read(r, v, x)) return false;
        out = std::move(x);
        return true;
    }
    static void write(Writer& w, const std::optional<X>& v) {
        if (v)
            Codec<X>::write(w, *v);
        else
            w.null();
    }
    static nlohmann::json to_value(const std::optional<X>& v) {
        if (v) return Codec<X>::to_value(*v);
        return nullptr;
    }
};

template <class X>
struct Codec<std::vector<X>> {
    static bool read(TextReader& r, std::vector<X>& out) {
        int c = r.parse_whitespace();
        if (c != '[') {
            if (c < 0) return r.peek_error(Syntax::eof_while_parsing_value);
            return r.invalid_type("a sequence");
        }
        if (!r.enter_nested()) return false;
        r.eat_char();
        out.clear();
        bool first = true;
        bool ok = true;
        for (;;) {
            Step s = r.next_element(first);
            if (s == Step::end) break;
            if (s == Step::error) {
                ok = false;
                break;
            }
            X x{};
            if (!Codec<X>::read(r, x)) {
                ok = false;
                break;
            }
            out.push_back(std::move(x));
        }
        r.leave_nested();
        if (ok) return r.end_seq();
        r.settle_error(']');
        return false;
    }
    static bool read(ValueReader& r, const nlohmann::json& v, std::vector<X>& out) {
        if (!v.is_array()) return r.invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.size());
        for (const auto& e : v) {
            X x{};
            if (!Codec<X>::read(r, e, x)) return false;
            out.push_back(std::move(x));
        }
        return true;
    }
    static void write(Writer& w, const std::vector<X>& v) {
        w.begin_array();
        for (const auto& e : v) {
            w.element();
            Codec<X>::write(w, e);
        }
        w.end_array();
    }
    static nlohmann::json to_value(const std::vector<X>& v) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(Codec<X>::to_value(e));
        return out;
    }
};

template <class X>
struct Codec<std::map<std::string, X>> {
    using Map = std::map<std::string, X>;
    static bool read(TextReader& r, Map& out) {
        int c = r.parse_whitespace();
        if (c != '{') {
            if (c < 0) return r.peek_error(Syntax::eof_while_parsing_value);
            return r.invalid_type("a map");
        }
        if (!r.enter_nested()) return false;
        r.eat_char();
        out.clear();
        bool first = true;
        bool ok = true;
        std::string key;
        for (;;) {
            Step s = r.next_key(first, key);
            if (s == Step::end) break;
            X x{};
            if (s == Step::error || !r.object_colon() || !Codec<X>::read(r, x)) {
                ok = false;
                break;
            }
            // A name given twice keeps its last value.
            out.insert_or_assign(std::move(key), std::move(x));
        }
        r.leave_nested();
        if (ok) return r.end_map();
        r.settle_error('}');
        return false;
    }
    static bool read(ValueReader& r, const nlohmann::json& v, Map& out) {
        if (!v.is_object()) return r.invalid_type(v, "a map");
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            X x{};
            if (!Codec<X>::read(r, it.value(), x)) return false;
            out.emplace(it.key(), std::move(x));
        }
        return true;
    }
    static void write(Writer& w, const Map& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<X>::write(w, e);
        }
        w.end_object();
    }
    static nlohmann::json to_value(const Map& v) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, e] : v) out[k] = Codec<X>::to_value(e);
        return out;
    }
};

// ---- enums

template <EnumType E>
struct Codec<E> {
    static auto table() { return json_enum(Tag<E>{}); }

    static bool lookup(std::string_view name, E& out) {
        for (const auto& v : table()) {
            if (v.name == name) {
                out = v.value;
                return true;
            }
        }
        return false;
    }
    static std::string unknown(std::string_view name) {
        std::vector<std::string_view> names;
        for (const auto& v : table()) names.push_back(v.name);
        return unknown_variant_message(name, names.data(), names.size());
    }
    static bool read_name(TextReader& r, E& out, std::string_view expected) {
        int c = r.parse_whitespace();
        if (c != '"') {
            if (c < 0) return r.peek_error(Syntax::eof_while_parsing_value);
            return r.invalid_type(expected);
        }
        r.eat_char();
        std::string name;
        if (!r.parse_str(name)) return false;
        if (lookup(name, out)) return true;
        r.custom(unknown(name));
        r.settle_error('\0');
        return false;
    }
    static bool read(TextReader& r, E& out) {
        int c = r.parse_whitespace();
        if (c == '"') return read_name(r, out, "variant identifier");
        if (c != '{') {
            if (c < 0) return r.peek_error(Syntax::eof_while_parsing_value);
            return r.peek_error(Syntax::expected_some_value);
        }
        // {"variant": null}, the long form of a unit variant.
        if (!r.enter_nested()) return false;
        r.eat_char();
        bool ok = read_name(r, out, "variant identifier") && r.object_colon() && r.read_unit();
        r.leave_nested();
        if (!ok) return false;
        c = r.parse_whitespace();
        if (c == '}') {
            r.eat_char();
            return true;
        }
        return r.error(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_some_value);
    }
    static bool read(ValueReader& r, const nlohmann::json& v, E& out) {
        const nlohmann::json* unit = nullptr;
        std::string_view name;
        if (v.is_string()) {
            name = v.get_ref<const std::string&>();
        } else if (v.is_object()) {
            if (v.size() != 1) return r.invalid_value(v, "map with a single key");
            name = v.begin().key();
            unit = &v.begin().value();
        } else {
            return r.invalid_type(v, "string or map");
        }
        if (!lookup(name, out)) return r.custom(unknown(name));
        if (unit && !unit->is_null()) return r.invalid_type(*unit, "unit");
        return true;
    }
    static void write(Writer& w, E v) {
        for (const auto& e : table()) {
            if (e.value == v) return w.string(e.name);
        }
        w.null();
    }
    static nlohmann::json to_value(E v) {
        for (const auto& e : table()) {
            if (e.value == v) return std::string(e.name);
        }
        return nullptr;
    }
};

// ---- records

template <RecordType T>
T default_record();

template <class T, class M, class D>
void apply_default(const Field<T, M, D>& f, T& out) {
    if constexpr (std::is_same_v<D, NoDefault>) {
        // A nested record takes its own defaults; anything else keeps what
        // T{} gave the member.
        if constexpr (RecordType<M>) out.*f.member = default_record<M>();
    } else if constexpr (std::is_invocable_v<const D&>) {
        out.*f.member = static_cast<M>(std::invoke(f.fallback));
    } else {
        out.*f.member = static_cast<M>(f.fallback);
    }
}

// After the members: defaults, absent optionals, the first missing required
// key in declared order.
template <class R, class T, class... F, std::size_t... I>
bool finish_missing(R& r, const RecordDesc<T, F...>& d, T& out, const bool* seen,
                    std::index_sequence<I...>) {
    bool ok = true;
    [[maybe_unused]] auto one = [&](const auto& f, bool was_seen) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (!ok || was_seen) return;
        if (f.presence == Presence::defaulted) {
            apply_default(f, out);
        } else if constexpr (is_optional<M>) {
            (out.*f.member).reset();
        } else {
            ok = r.custom(missing_field_message(f.key));
        }
    };
    (one(std::get<I>(d.fields), seen[I]), ...);
    return ok;
}

template <class T, class... F, std::size_t... I>
bool read_map_member(TextReader& r, const RecordDesc<T, F...>& d, T& out, std::string_view key,
                     bool* seen, std::index_sequence<I...>) {
    bool matched = false;
    bool ok = true;
    [[maybe_unused]] auto one = [&](const auto& f, bool& was_seen) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (matched || f.key != key) return;
        matched = true;
        if (was_seen) {
            ok = r.custom(duplicate_field_message(key));
            return;
        }
        was_seen = true;
        ok = r.object_colon() && Codec<M>::read(r, out.*f.member);
    };
    (one(std::get<I>(d.fields), seen[I]), ...);
    if (!matched) return r.object_colon() && r.skip_value();
    return ok;
}

template <class T, class... F, std::size_t... I>
bool read_seq_fields(TextReader& r, const RecordDesc<T, F...>& d, T& out,
                     std::index_sequence<I...>) {
    bool ok = true;
    bool first = true;
    bool ended = false;
    [[maybe_unused]] auto one = [&](const auto& f, std::size_t index) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (!ok) return;
        if (!ended) {
            Step s = r.next_element(first);
            if (s == Step::error) {
                ok = false;
                return;
            }
            ended = s == Step::end;
        }
        if (!ended) {
            ok = Codec<M>::read(r, out.*f.member);
        } else if (f.presence == Presence::defaulted) {
            apply_default(f, out);
        } else {
            ok = r.custom(
                invalid_length_message(index, record_length_expected(d.name, sizeof...(F))));
        }
    };
    (one(std::get<I>(d.fields), I), ...);
    return ok;
}

template <class T, class... F, std::size_t... I>
bool read_value_member(ValueReader& r, const RecordDesc<T, F...>& d, T& out, std::string_view key,
                       const nlohmann::json& v, bool* seen, std::index_sequence<I...>) {
    bool matched = false;
    bool ok = true;
    [[maybe_unused]] auto one = [&](const auto& f, bool& was_seen) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (matched || f.key != key) return;
        matched = true;
        was_seen = true;
        ok = Codec<M>::read(r, v, out.*f.member);
    };
    (one(std::get<I>(d.fields), seen[I]), ...);
    return ok;
}

template <class T, class... F, std::size_t... I>
bool read_value_seq(ValueReader& r, const RecordDesc<T, F...>& d, T& out, const nlohmann::json& v,
                    std::index_sequence<I...>) {
    bool ok = true;
    [[maybe_unused]] auto one = [&](const auto& f, std::size_t index) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (!ok) return;
        if (index < v.size()) {
            ok = Codec<M>::read(r, v[index], out.*f.member);
        } else if (f.presence == Presence::defaulted) {
            apply_default(f, out);
        } else {
            ok = r.custom(
                invalid_length_message(index, record_length_expected(d.name, sizeof...(F))));
        }
    };
    (one(std::get<I>(d.fields), I), ...);
    return ok;
}

template <RecordType T>
T default_record() {
    T out{};
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& fd) {
                if (fd.presence == Presence::defaulted) apply_default(fd, out);
            };
            (one(f), ...);
        },
        json_record(Tag<T>{}).fields);
    return out;
}

template <RecordType T>
struct Codec<T> {
    using Desc = decltype(json_record(Tag<T>{}));
    static Desc desc() { return json_record(Tag<T>{}); }
    static constexpr std::size_t count = std::tuple_size_v<decltype(Desc::fields)>;
    using Indices = std::make_index_sequence<count>;

    template <class R>
    static bool check(R& r, const T& out, const auto& d) {
        if (!d.check) return true;
        Status s = d.check(out);
        if (s) return true;
        return r.custom(std::move(s).error());
    }

    static bool read(TextReader& r, T& out) {
        const auto d = desc();
        int c = r.parse_whitespace();
        if (c != '{' && c != '[') {
            if (c < 0) return r.peek_error(Syntax::eof_while_parsing_value);
            return r.invalid_type(record_expected(d.name));
        }
        if (!r.enter_nested()) return false;
        r.eat_char();
        out = T{};
        bool ok = true;
        if (c == '{') {
            bool seen[count + 1] = {};
            bool first = true;
            std::string key;
            for (;;) {
                Step s = r.next_key(first, key);
                if (s == Step::end) break;
                if (s == Step::error || !read_map_member(r, d, out, key, seen, Indices{})) {
                    ok = false;
                    break;
                }
            }
            ok = ok && finish_missing(r, d, out, seen, Indices{});
        } else {
            ok = read_seq_fields(r, d, out, Indices{});
        }
        r.leave_nested();
        if (ok)
            ok = c == '{' ? r.end_map() : r.end_seq();
        else
            r.settle_error(c == '{' ? '}' : ']');
        if (ok && !check(r, out, d)) {
            r.settle_error('\0');
            return false;
        }
        return ok;
    }

    static bool read(ValueReader& r, const nlohmann::json& v, T& out) {
        const auto d = desc();
        out = T{};
        if (v.is_object()) {
            bool seen[count + 1] = {};
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!read_value_member(r, d, out, it.key(), it.value(), seen, Indices{}))
                    return false;
            }
            if (!finish_missing(r, d, out, seen, Indices{})) return false;
        } else if (v.is_array()) {
            if (!read_value_seq(r, d, out, v, Indices{})) return false;
            if (v.size() > count)
                return r.custom(invalid_length_message(v.size(), "fewer elements in array"));
        } else {
            return r.invalid_type(v, record_expected(d.name));
        }
        return check(r, out, d);
    }

    static void write(Writer& w, const T& v) {
        const auto d = desc();
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                [[maybe_unused]] auto one = [&](const auto& fd) {
                    using M = typename std::decay_t<decltype(fd)>::member_type;
                    const M& m = v.*fd.member;
                    if constexpr (is_optional<M>) {
                        if (fd.omit_absent && !m) return;
                    }
                    w.key(fd.key);
                    Codec<M>::write(w, m);
                };
                (one(f), ...);
            },
            d.fields);
        w.end_object();
    }

    static nlohmann::json to_value(const T& v) {
        const auto d = desc();
        nlohmann::json out = nlohmann::json::object();
        std::apply(
            [&](const auto&... f) {
                [[maybe_unused]] auto one = [&](const auto& fd) {
                    using M = typename std::decay_t<decltype(fd)>::member_type;
                    const M& m = v.*fd.member;
                    if constexpr (is_optional<M>) {
                        if (fd.omit_absent && !m) return;
                    }
                    out[std::string(fd.key)] = Codec<M>::to_value(m);
                };
                (one(f), ...);
            },
            d.fields);
        return out;
    }
};

}  // namespace detail

// ---- entry points

template <class T>
Result<T> read_record(std::string_view text) {
    detail::TextReader r(text);
    T out{};
    if (detail::Codec<T>::read(r, out) && r.end()) return out;
    return fail(r.message());
}
template <class T>
Result<T> read_record(const std::string& text) {
    return read_record<T>(std::string_view(text));
}
template <class T>
Result<T> read_record(const char* text) {
    return read_record<T>(std::string_view(text));
}

template <class T>
Result<T> read_record(const nlohmann::json& value) {
    detail::ValueReader r;
    T out{};
    if (detail::Codec<T>::read(r, value, out)) return out;
    return fail(r.message());
}

// The record with every defaulted field at its default: what an empty
// object reads as, when the record has no required field.
template <RecordType T>
T default_record() {
    return detail::default_record<T>();
}

template <class T>
std::string write_record(const T& value) {
    detail::Writer w(false);
    detail::Codec<T>::write(w, value);
    return w.take();
}

template <class T>
std::string write_record_pretty(const T& value) {
    detail::Writer w(true);
    detail::Codec<T>::write(w, value);
    return w.take();
}

template <class T>
nlohmann::json to_value(const T& value) {
    return detail::Codec<T>::to_value(value);
}

}  // namespace tolvaranix::json
