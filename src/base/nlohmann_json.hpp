#pragma once
// The JSON library, with its common specialisations compiled once in
// nlohmann_json.cpp instead of in every unit that dumps or parses a value.
// Include this header, never <nlohmann/json.hpp> itself: a unit that sees the
// library without these declarations generates its own copies again.
#include <nlohmann/json.hpp>

#include <string>

// The parser and lexer are templates of the input: a std::string and a
// character range (literals, string_view) are what this program parses.
#define TLX_JSON_PARSER_INSTANCES(X, J, A)                                                  \
    X class nlohmann::detail::lexer<J, A>;                                                  \
    X class nlohmann::detail::parser<J, A>;                                                 \
    X bool nlohmann::detail::parser<J, A>::sax_parse_internal(                              \
        nlohmann::detail::json_sax_dom_parser<J>*);                                         \
    X bool nlohmann::detail::parser<J, A>::sax_parse_internal(                              \
        nlohmann::detail::json_sax_dom_callback_parser<J>*);

#define TLX_JSON_INSTANCES(X)                                                               \
    X class nlohmann::basic_json<>;                                                         \
    X class nlohmann::basic_json<nlohmann::ordered_map>;                                    \
    X class nlohmann::detail::serializer<nlohmann::json>;                                   \
    X class nlohmann::detail::serializer<nlohmann::ordered_json>;                           \
    X class nlohmann::detail::iter_impl<const nlohmann::json>;                              \
    X class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                      \
    X class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                          \
    X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                 \
    X class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                  \
    X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;         \
    TLX_JSON_PARSER_INSTANCES(X, nlohmann::json,                                            \
                              nlohmann::detail::iterator_input_adapter<const char*>)        \
    TLX_JSON_PARSER_INSTANCES(X, nlohmann::json,                                            \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)              \
    TLX_JSON_PARSER_INSTANCES(X, nlohmann::ordered_json,                                    \
                              nlohmann::detail::iterator_input_adapter<const char*>)        \
    TLX_JSON_PARSER_INSTANCES(X, nlohmann::ordered_json,                                    \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)

// Only unoptimised builds (debug) and the sanitizer build (-Og) take the
// shared copies: there the copies cost compile time and are never inlined.
// Optimised builds generate their own so that inlining decides as usual.
#if !defined(__OPTIMIZE__) || defined(TLX_SANITIZED)
TLX_JSON_INSTANCES(extern template)
#endif
