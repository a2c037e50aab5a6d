#!/usr/bin/env python3
"""The check of branches on an error's words, on small trees of its own:
every form of a comparison or search on an error's text is refused and named
with its line; reading a text to show it, log it, hand it on or put it in
JSON passes, and so do comments and string literals that only spell a form."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
from checker_tree import run_checker  # noqa: E402

CHECKER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), '..', '..', 'tools', 'check_error_words.py')


def run(files):
    """Exit code and output of the checker on a tree of `files` (path: text)."""
    return run_checker(CHECKER, files)


def in_function(body):
    return '#include "base/result.hpp"\n\nvoid f(Result<int> r, std::string shown) {\n' + body + '\n}\n'


BRANCHES = {
    'equal': 'if (r.error() == "Délai dépassé") return;',
    'not equal': 'if (r.error() != "Délai dépassé") return;',
    'starts_with': 'if (r.error().starts_with("Délai")) return;',
    'ends_with': 'if (r.error().ends_with("dépassé")) return;',
    'find': 'if (r.error().find("Délai") != std::string::npos) return;',
    'find_first_of': 'if (r.error().find_first_of(":") == 0) return;',
    'rfind': 'if (r.error().rfind("Délai", 0) == 0) return;',
    'contains': 'if (r.error().contains("Délai")) return;',
    'compare': 'if (r.error().compare("Délai") == 0) return;',
    'text equal': 'if (r.error().text() == "Délai") return;',
    'text starts_with': 'if (r.error().text().starts_with("Délai")) return;',
    'text find': 'if (r.error().text().find("Délai") == 0) return;',
    'text contains': 'if (r.error().text().contains("Délai")) return;',
    'bare text starts_with': 'if (e.text().starts_with("Délai")) return;',
    'arrow': 'if (p->error() == "Délai") return;',
    'c_str compare': 'if (std::string_view(r.error().c_str()) == "x") return;',
    'substr': 'if (r.error().substr(0, 5) == "Délai") return;',
    'string wrapped': 'if (std::string(r.error()) == "Délai") return;',
    'string_view wrapped': 'if (std::string_view(r.error()).starts_with("Délai")) return;',
    'braces wrapped': 'if (std::string{r.error().text()}.find("D") == 0) return;',
    'literal on the left': 'if ("Délai" == r.error()) return;',
    'name on the left': 'if (kTimeout != r.error().text()) return;',
    'across lines': 'if (r.error()\n        .starts_with("Délai")) return;',
    'spaces': 'if (r . error ( ) . starts_with ("Délai")) return;',
    'exception words': 'try { g(); } catch (const std::exception& e) { if (std::string(e.what()).find("x") == 0) throw; }',
    'typed message': 'if (k.error().message == "introuvable") return;',
    'a bool kept': 'const bool late = r.error().starts_with("Délai");',
    'strstr': 'if (std::strstr(r.error().c_str(), "Délai")) return;',
    'regex': 'if (std::regex_search(r.error().text(), pattern)) return;',
    'a declared Error': 'const Error& e = r.error();\n    if (e.starts_with("Délai")) return;',
    'an Error parameter': '}\nvoid g(const Error& why) {\n    if (why == "Délai") return;',
    'a held Error compared': 'Error last = r.error();\n    if (last.find("x") == 0) return;',
    # The text kept in a local first, then tested there.
    'a local searched': 'auto said = r.error().text();\n    if (said.find("Délai") != std::string::npos) return;',
    'a local held by reference': 'const auto& said = r.error();\n    if (said == "Délai") return;',
    'a local assigned later': 'std::string said;\n    said = r.error();\n    if (said.starts_with("Délai")) return;',
    'a local added to': 'std::string said = "Échec : ";\n    said += r.error();\n    if (said.ends_with("dépassé")) return;',
    'a local made in parentheses': 'std::string said(r.error().text());\n    if (said.contains("x")) return;',
    'a local made in braces': 'std::string said{r.error()};\n    if ("Délai" == said) return;',
    'a local of a local': 'auto said = r.error().text();\n    auto head = said.substr(0, 5);\n    if (head == "Délai") return;',
    'a local in an if': 'if (auto said = r.error().text(); said.ends_with("dépassé")) return;',
    'a local compared with a name': 'const std::string said = r.error();\n    if (said != kTimeout) return;',
    'a local searched for': 'auto said = r.error().text();\n    if (known.contains(said)) return;',
    'a local in a C search': 'const std::string said = r.error();\n    if (std::strstr(said.c_str(), "x")) return;',
    'a local in a regex': 'auto said = r.error().text();\n    if (std::regex_search(said, pattern)) return;',
    # The text through a call that takes it whole.
    'a helper searched': 'if (one_line(r.error()).find("Délai") == 0) return;',
    'a helper compared': 'if (one_line(r.error()) == "Délai") return;',
    'a helper on an Error': '}\nvoid g(const Error& error) {\n    if (one_line(error).starts_with("Délai")) return;',
    'a helper on a local': 'auto said = r.error().text();\n    if (lower(said).contains("délai")) return;',
    'a helper kept in a local': 'const auto line = base::one_line(r.error());\n    if (line.rfind("Délai", 0) == 0) return;',
    'fmt::format searched': 'if (fmt::format("{}", r.error()).starts_with("Délai")) return;',
    'fmt::format compared': 'if (fmt::format("{} ", r.error().text()) != "x ") return;',
    'fmt::format kept in a local': 'const std::string line = fmt::format("Échec : {}", r.error());\n'
                                   '    if (line.find("Délai") == 0) return;',
    'helpers inside helpers': 'if (trim(fmt::format("{}", one_line(r.error()))).contains("x")) return;',
    'in a lambda': 'auto late = [&] { return one_line(r.error()).starts_with("D"); };',
    # The text returned by a lambda or a function, then tested where it is called.
    'a lambda that returns the text': 'auto said = [&] { return r.error().text(); };\n'
                                      '    if (said().find("Délai") == 0) return;',
    'a lambda called at once': 'const std::string said = [&] { return r.error().text(); }();\n'
                               '    if (said == "Délai") return;',
    'a function that returns the text': '}\nstd::string why(const Result<int>& r) { return r.error(); }\n'
                                        'void g(Result<int> r) {\n    if (why(r).starts_with("Délai")) return;',
    # Given to a helper of the file that searches it.
    'a local helper that searches it': 'auto late = [](const std::string& s) { return s.starts_with("Délai"); };\n'
                                       '    if (late(r.error())) return;',
    'a helper of the file that searches it': '}\nstatic bool late(int n, std::string_view s) { return s.find("D") == n; }\n'
                                             'void g(Result<int> r) {\n    if (late(0, r.error().text())) return;',
    # A library search called by its namespace.
    'ranges search on a local': 'auto said = r.error().text();\n'
                                '    if (!std::ranges::search(said, std::string_view("D")).empty()) return;',
    'ranges equal': 'if (std::ranges::equal(r.error().text(), std::string_view("x"))) return;',
    'boost contains': 'if (boost::algorithm::contains(one_line(r.error()), "x")) return;',
    # Kept in a member, then tested in another function.
    'kept in a member': 'last_ = r.error().text();\n}\nbool S::late() const {\n    return last_.starts_with("D");',
    'kept in a member through this': 'this->last = r.error();\n}\nbool S::late() const {\n'
                                     '    return last.contains("D");',
    # The text in a sum.
    'a sum kept in a local': 'const std::string why = "Échec : " + r.error().text();\n    if (why.find("x") == 0) return;',
    'a sum compared': 'if (("Échec : " + r.error().text()) == "x") return;',
    'a sum searched': 'if ((prefix + one_line(r.error()) + ".").contains("x")) return;',
}

LEGIT = {
    'kind': 'if (r.error().is(ErrorKind::cancelled)) return;',
    'kind read': 'if (r.error().kind() == ErrorKind::busy) return;',
    'shown': 'shown = r.error();',
    'formatted': 'shown = fmt::format("Échec : {}", r.error());',
    'json': 'nlohmann::json j{{"message", r.error()}};',
    'handed on': 'return fail(r.error());',
    'empty test': 'if (r.error().empty()) return;',
    'size': 'shown = r.error().substr(0, 200);',
    'text read': 'shown = r.error().text();',
    'other strings compared': 'if (shown == "x" || shown.starts_with("y")) return;',
    'a comment': '// never: if (r.error().starts_with("Délai")) ...\n    /* nor r.error() == "x" */',
    'a string literal': 'shown = "r.error().starts_with(\\"x\\") r.error() == y";',
    'a raw string': 'shown = R"js(if (e.text() == "x") e.message.find("y"))js";',
    'a char and a number': "if (shown[0] == 'e' && 1'000 > 2) return;",
    'errors counted': 'if (errors.size() == 2) return;',
    'a member named message': 'if (progress.message == "x") return;',
    'a local shown': 'auto said = r.error().text();\n    shown = said;',
    'a local formatted': 'auto said = one_line(r.error());\n    shown = fmt::format("Échec : {}", said);',
    'a local measured': 'auto said = r.error().text();\n    if (said.size() > 200 || said.empty()) return;',
    'a local handed on': 'auto said = r.error();\n    return fail(said);',
    'a local in JSON': 'const auto said = r.error().text();\n    nlohmann::json j{{"message", said}};',
    'a helper logged': 'fmt::print(stderr, "{}\\n", one_line(r.error()));',
    'a kind through a helper': 'if (kind_of(r.error()) == ErrorKind::busy) return;',
    'a size kept': 'const auto n = r.error().size();\n    if (n == 0) return;',
    'a kind kept': 'const bool timed = r.error().is(ErrorKind::timed_out);\n    if (timed == true) return;',
    'the same name after its block': '{\n        auto said = r.error().text();\n        shown = said;\n    }\n'
                                     '    std::string said = "x";\n    if (said == "x") return;',
    'the same name in another function': 'auto said = r.error().text();\n    shown = said;\n}\n'
                                         'void g(std::string said) {\n    if (said == "x") return;',
    'other text searched for': 'if (known.contains(shown) || shown.find(prefix) == 0) return;',
    'a sum shown': 'shown = "Échec : " + r.error().text() + ".";',
    'a count added to': 'if (r.error().size() + 2 == 4) return;',
    'a local helper that shows it': 'auto show = [&](const std::string& s) { shown = s; };\n    show(r.error());',
    'a helper that rewrites it': '}\nstd::string masked(std::string t) {\n    auto at = t.find("secret");\n'
                                 '    if (at != std::string::npos) t.replace(at, 6, "***");\n    return t;\n}\n'
                                 'void g(Result<int> r, std::string shown) {\n    shown = masked(r.error());',
    'a member shown': 'last_ = r.error().text();\n}\nvoid S::show() {\n    fmt::print("{}", last_);',
    'a lambda that returns the kind': 'auto kind = [&] { return r.error().kind(); };\n'
                                      '    if (kind() == ErrorKind::busy) return;',
    'a function that returns a result': '}\nResult<Json> ask(Result<int> r) { return fail(r.error()); }\n'
                                        'void g() {\n    auto a = ask(h());\n    if (a->find("m") != a->end()) return;',
    'a std search on other text': 'if (std::ranges::search(shown, std::string_view("D")).empty()) return;',
}


class CheckErrorWords(unittest.TestCase):
    def test_each_form_of_a_branch_on_words_is_refused_and_named(self):
        for name, body in BRANCHES.items():
            with self.subTest(name):
                code, out = run({'src/mid/a.cpp': in_function(body)})
                self.assertEqual(code, 1, out)
                self.assertIn('src/mid/a.cpp:', out)
                self.assertIn("branche sur les mots d'une erreur", out)

    def test_the_line_and_every_place_are_named(self):
        code, out = run({'src/a.cpp': 'void f() {\n\n  if (r.error() == "x") g();\n}\n',
                         'src/b/c.hpp': 'inline bool h(const Result<int>& r) {\n  return r.error().text().contains("y");\n}\n'})
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            "src/a.cpp:3: if (r.error() == \"x\") g();  <- branche sur les mots d'une erreur ; lire son ErrorKind",
            "src/b/c.hpp:2: return r.error().text().contains(\"y\");  <- branche sur les mots d'une erreur ; "
            "lire son ErrorKind",
        ])

    def test_reading_a_text_to_show_it_passes(self):
        for name, body in LEGIT.items():
            with self.subTest(name):
                self.assertEqual(run({'src/mid/a.cpp': in_function(body)}), (0, ''))

    def test_only_sources_of_src_are_read(self):
        body = in_function(BRANCHES['equal'])
        self.assertEqual(run({'tests/a_test.cpp': body, 'src/notes.txt': body, 'tools/t.cpp': body}), (0, ''))


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
