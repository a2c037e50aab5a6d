#!/usr/bin/env python3
"""Checks that no code in src/ tells failures apart by their words.

An error's text is for the user to read and may be reworded at any time; code
that must tell failures apart reads the error's kind. This refuses, in every
C++ file of src/, a comparison or a search on an error's text, whatever its
form: an `.error()`, `.text()` or `.what()` read (directly, through `.message`,
`.c_str()`, `.data()`, `.substr(…)`, or wrapped in `std::string(…)` /
`std::string_view(…)`) then compared (`==`, `!=`, `<=>`, a literal on the
left) or searched (`starts_with`, `ends_with`, `find…`, `rfind`, `contains`,
`compare`), the same on a name the file declares as an `Error`, and C or regex
searches (`strstr`, `strcmp`, `regex_search`…) given such a read. Comments and
the insides of string and character literals are not read. Reading a text to
show it, log it or put it in JSON is left alone. Exits 1 and names each place.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')


def blank_literals(text):
    """The text with comments and literal contents turned into spaces (new
    lines kept, so line numbers hold). A literal keeps its quotes, empty."""
    out = []
    i, n = 0, len(text)

    def blank(chunk):
        return ''.join('\n' if c == '\n' else ' ' for c in chunk)

    while i < n:
        c = text[i]
        if text.startswith('//', i):
            end = text.find('\n', i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == 'R' and text.startswith('"', i + 1) and _word_before(text, i) in ('', 'u8', 'u', 'U', 'L'):
            m = re.match(r'R"([^(\s\\]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ')' + m.group(1) + '"'
            start = i + m.end()
            end = text.find(close, start)
            end = n if end < 0 else end
            out.append('""' + blank(text[start:end]))
            i = min(n, end + len(close))
        elif c == '"' or (c == "'" and not _digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + blank(text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def _word_before(text, i):
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == '_'):
        j -= 1
    return text[j:i]


def _digit_separator(text, i):
    """A ' inside a number (1'000), not a character literal."""
    word = _word_before(text, i)
    return bool(word) and word[0].isdigit()


# A read of an error's words: the call or member, then what keeps it text.
KEEPS_TEXT = r'(?:\s*\.\s*(?:text|c_str|data|what)\s*\(\s*\)|\s*\.\s*message\b|\s*\.\s*substr\s*\([^()]*\))*'
READ = r'(?:\.|->)\s*(?:error|text|what)\s*\(\s*\)' + KEEPS_TEXT
WRAPPED = r'\bstd\s*::\s*(?:string|string_view)\s*[({][^(){};]*?' + READ + r'\s*[)}]' + KEEPS_TEXT
TESTED = r'\s*(?:==|!=|<=>|\.\s*(?:starts_with|ends_with|find\w*|rfind|contains|compare)\s*\()'
# A literal or a plain name compared with a read on its right.
REVERSED = r'(?:"\s*"|\b\w+)\s*(?:==|!=)\s*[\w:]+(?:\s*(?:\.|->)\s*\w+(?:\s*\(\s*\))?)*?' + READ + r'(?!\s*\.)'
C_SEARCH = r'\b(?:strstr|strcasestr|strcmp|strncmp|strcasecmp|strncasecmp|memcmp|regex_search|regex_match)\s*\(' \
           r'[^;]*?(?:\.|->)\s*(?:error|text|what)\s*\(\s*\)'

PATTERNS = [re.compile(READ + TESTED), re.compile(WRAPPED + TESTED), re.compile(REVERSED), re.compile(C_SEARCH)]
# Names declared as an Error (a variable, a parameter, a member).
DECLARED = re.compile(r'\bError\s*(?:const\s*)?[&*]*\s*(\w+)\s*(?=[=;,){\[])')


def findings(path, text):
    code = blank_literals(text)
    places = []
    patterns = list(PATTERNS)
    names = sorted({m.group(1) for m in DECLARED.finditer(code)} - {'const', 'operator'})
    if names:
        patterns.append(re.compile(r'(?<![\w.>])(?:' + '|'.join(map(re.escape, names)) + r')\b' + KEEPS_TEXT + TESTED))
    for pattern in patterns:
        for m in pattern.finditer(code):
            line = code.count('\n', 0, m.start()) + 1
            places.append((line, text.splitlines()[line - 1].strip()))
    return sorted(set(places))


found = []
for here, _, files in os.walk(os.path.join(root, 'src')):
    for name in sorted(files):
        if not name.endswith(('.cpp', '.hpp', '.h', '.c', '.cc', '.ipp')):
            continue
        full = os.path.join(here, name)
        rel = os.path.relpath(full, root)
        with open(full, encoding='utf-8', errors='replace') as source:
            for line, snippet in findings(rel, source.read()):
                found.append(f"{rel}:{line}: {snippet}  <- branche sur les mots d'une erreur ; lire son ErrorKind")

for place in sorted(found):
    print(place)
sys.exit(1 if found else 0)
