#include "context/codebase_index/code_symbols.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "base/unicode.hpp"
#include "records/ordering.hpp"
#include "records/regex.hpp"

namespace tolvaranix::codebase_index {

namespace {

// Rows 1-5, 10 and 11 only find declarations that start in the first column;
// rows 6-9 find their keyword anywhere, even at the end of a longer word.
constexpr std::array<CodeSymbolPattern, 11> pattern_table = {{
    {R"((?m)^(?:pub\s+)?(?:async\s+)?fn\s+(\w+))", "function"},
    {R"((?m)^(?:pub\s+)?struct\s+(\w+))", "struct"},
    {R"((?m)^(?:pub\s+)?enum\s+(\w+))", "enum"},
    {R"((?m)^(?:pub\s+)?trait\s+(\w+))", "trait"},
    {R"((?m)^(?:pub\s+)?type\s+(\w+))", "type"},
    {R"((?m)(?:export\s+)?(?:async\s+)?function\s+(\w+))", "function"},
    {R"((?m)(?:export\s+)?class\s+(\w+))", "class"},
    {R"((?m)(?:export\s+)?interface\s+(\w+))", "interface"},
    {R"((?m)(?:export\s+)?type\s+(\w+)\s*=)", "type"},
    {R"((?m)^(?:async\s+)?def\s+(\w+))", "function"},
    {R"((?m)^class\s+(\w+))", "class"},
}};

struct CompiledRow {
    std::optional<records::Regex> regex;  // none: the row did not compile and is skipped
    std::string_view kind;
};

const std::vector<CompiledRow>& compiled_table() {
    static const std::vector<CompiledRow> table = [] {
        std::vector<CompiledRow> rows;
        rows.reserve(pattern_table.size());
        for (const auto& row : pattern_table) {
            rows.push_back({records::Regex::compile(records::spell_out_unicode_classes(row.pattern)), row.kind});
        }
        return rows;
    }();
    return table;
}

// The line that holds byte `p`, without its line feed, trimmed.
std::string_view line_at(std::string_view text, std::size_t p) {
    const std::size_t before = p == 0 ? std::string_view::npos : text.rfind('\n', p - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    std::size_t end = text.find('\n', p);
    if (end == std::string_view::npos) end = text.size();
    return base::trim_ws(text.substr(start, end - start));
}

}  // namespace


std::vector<CodeSymbol> find_code_symbols(std::string_view text) {
    std::vector<CodeSymbol> symbols;
    std::set<std::pair<std::uint32_t, std::string_view>> seen;
    for (const CompiledRow& row : compiled_table()) {
        if (!row.regex) continue;
        // Matches come left to right, so line feeds are counted once per row.
        std::size_t counted_to = 0;
        std::uint32_t line = 1;
        row.regex->for_each_match(text, [&](std::span<const records::MatchSpan> groups) {
            if (groups.size() < 2 || groups[1].first == std::string_view::npos) return;
            const auto [p, end] = groups[1];
            line += static_cast<std::uint32_t>(std::count(text.begin() + counted_to, text.begin() + p, '\n'));
            counted_to = p;
            const std::string_view name = text.substr(p, end - p);
            if (!seen.emplace(line, name).second) return;
            symbols.push_back({std::string(name), std::string(row.kind), line, std::string(line_at(text, p))});
        });
    }
    records::sort_code_symbols(symbols);
    return symbols;
}

}  // namespace tolvaranix::codebase_index
