// The outline of a source file: the functions, types and classes it
// declares, each with the line of its name and that line as its signature.
//
// The outline is lexical: one fixed table of patterns runs over every source
// file whatever its language ("fn", "struct", "enum", "trait", "type";
// "function", "class", "interface"; "def"). Some rows are anchored to the
// first column, others find their keyword anywhere, comments and strings
// included. \w and \s are the Unicode classes (marks and White_Space
// included), and "^" matches after each line feed.
//
// Thread-safety: the compiled table is built once per process and only read
// afterwards; any number of threads may find symbols at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace tolvaranix::codebase_index {

struct CodeSymbol {
    std::string name;        // as written
    std::string kind;        // "function", "struct", "enum", "trait", "type", "class" or "interface"
    std::uint32_t line_number = 0;  // of the name, from 1
    std::string signature;   // the whole line that holds the name, trimmed of white space

    bool operator==(const CodeSymbol&) const = default;
};

struct CodeSymbolPattern {
    std::string_view pattern;
    std::string_view kind;
};

// The symbols of `text`: table order then position, one per (name, line)
// whatever the kind (the first found wins), sorted by line with discovery
// order kept among equal lines.
std::vector<CodeSymbol> find_code_symbols(std::string_view text);

}  // namespace tolvaranix::codebase_index
