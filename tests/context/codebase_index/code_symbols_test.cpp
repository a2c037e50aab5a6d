/*
 * Runs find_code_symbols on short source texts and compares the name, kind, line and signature of
 * what it returns with a table. found() copies the results into Expected values, whose equality
 * and printing let a single vector comparison per case check content, count and order, and show
 * the difference on a mismatch. A second test gives it an invalid byte and more than two million
 * further bytes, to check that the text is read to its end.
 */
#include "context/codebase_index/code_symbols.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tolvaranix::codebase_index {
namespace {

struct Expected {
    std::string name;
    std::string kind;
    std::uint32_t line;
    std::string signature;

    // Covers the four fields; the vector comparison in the table test is built on it, so a
    // missing, extra or reordered symbol fails too.
    bool operator==(const Expected&) const = default;
};

// GoogleTest finds this through the argument's namespace and prints a mismatch as values; without
// it a failure would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << "{" << e.name << ", " << e.kind << ", " << e.line << ", \"" << e.signature << "\"}";
}

std::vector<Expected> found(const std::string& text) {
    std::vector<Expected> out;
    for (const auto& s : find_code_symbols(text)) out.push_back({s.name, s.kind, s.line_number, s.signature});
    return out;
}

struct Case {
    const char* what;
    std::string text;
    std::vector<Expected> symbols;
};

TEST(FindCodeSymbols, PatternTable) {
    // The signature is the trimmed line that holds the name, not the declaration alone: on "struct
    // S {} // class T" both S and T carry that whole text.
    const std::vector<Case> cases = {
        {"rust fn at the first column", "pub async fn charger() {}", {{"charger", "function", 1, "pub async fn charger() {}"}}},
        {"indented fn and pub(super) are not found", "    fn inner() {}\npub(super) fn hidden() {}", {}},
        {"python def, async def and class; indented def is not found",
         "def a():\nasync def b():\nclass C:\n    def d(): pass",
         {{"a", "function", 1, "def a():"}, {"b", "function", 2, "async def b():"}, {"C", "class", 3, "class C:"}}},
        {"unanchored rows find keywords anywhere",
         "export default class Panier {\n  function inner() {}\n}",
         {{"Panier", "class", 1, "export default class Panier {"}, {"inner", "function", 2, "function inner() {}"}}},
        {"a comment gives a function", "// this function returns early",
         {{"returns", "function", 1, "// this function returns early"}}},
        {"the keyword may end a longer word", "subclass Commande", {{"Commande", "class", 1, "subclass Commande"}}},
        {"rows 5 and 9 on the same name and line give one type", "type Alias = u32;",
         {{"Alias", "type", 1, "type Alias = u32;"}}},
        {"rows 7 and 11 give one class", "class Foo:", {{"Foo", "class", 1, "class Foo:"}}},
        {"the same name on two lines gives two symbols", "fn a() {}\nfn a() {}",
         {{"a", "function", 1, "fn a() {}"}, {"a", "function", 2, "fn a() {}"}}},
        {"repeated (name, line) keeps the first kind found", "fn x() {} function x() {}",
         {{"x", "function", 1, "fn x() {} function x() {}"}}},
        {"no declaration", "let x = 1;\n", {}},
        {"names in any script", "fn größe() {}", {{"größe", "function", 1, "fn größe() {}"}}},
        {"combining marks belong to the name", "fn cafe\u0301() {}",
         {{"cafe\u0301", "function", 1, "fn cafe\u0301() {}"}}},
        {"keyword and name on two lines: the name's line", "fn\n  split_name() {}",
         {{"split_name", "function", 2, "split_name() {}"}}},
        {"carriage returns are trimmed with the line", "fn a() {}\r\nfn b() {}\r\n",
         {{"a", "function", 1, "fn a() {}"}, {"b", "function", 2, "fn b() {}"}}},
        {"U+180E is not white space", "fn\u180Ex() {}", {}},
        {"NEL and NBSP are white space", "fn\u0085a() {}\nfn\u00A0b() {}",
         {{"a", "function", 1, "fn\u0085a() {}"}, {"b", "function", 2, "fn\u00A0b() {}"}}},
        {"sorted by line, table order kept among equal lines",
         "function late() {}\nfn early() {}\nstruct S {} // class T\ntype A = B; export class Z",
         {{"late", "function", 1, "function late() {}"},
          {"early", "function", 2, "fn early() {}"},
          {"S", "struct", 3, "struct S {} // class T"},
          {"T", "class", 3, "struct S {} // class T"},
          {"A", "type", 4, "type A = B; export class Z"},
          {"Z", "class", 4, "type A = B; export class Z"}}},
        {"line numbers count every line feed before the name", "\n\n  \nfn c()", {{"c", "function", 4, "fn c()"}}},
    };
    // EXPECT and not ASSERT, so that a failing case is reported by its `what` and the later ones
    // still run.
    for (const auto& c : cases) EXPECT_EQ(found(c.text), c.symbols) << c.what;
}

TEST(FindCodeSymbols, InvalidUtf8AndLongFilesAreReadWhole) {
    // A bad byte does not stop the walk; a declaration far into a large file
    // is still found.
    std::string text = "fn a\xff() {}\n";
    text += std::string(2'000'000, 'e') + "\n" + std::string(500'000, '\n') + "fn last() {}";
    const auto symbols = find_code_symbols(text);
    // ASSERT, because the lines below index into the result.
    ASSERT_EQ(symbols.size(), 2u);
    // The name ends before the byte 0xff, which is not part of it.
    EXPECT_EQ(symbols[0].name, "a");
    EXPECT_EQ(symbols[1].name, "last");
    EXPECT_EQ(symbols[1].line_number, 500'003u);
}

}  // namespace
}  // namespace tolvaranix::codebase_index
