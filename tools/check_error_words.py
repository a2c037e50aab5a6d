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
searches (`strstr`, `strcmp`, `regex_search`…) given such a read. The text
stays an error's text through a call that takes it whole (`one_line(e)`,
`fmt::format("{}", r.error())`, `std::move(…)`) and through a local it is
kept in (`auto said = r.error().text();` then `said.find(…)`, to the end of
the block that holds it), and through a sum it is a term of (`"Échec : " + e`): the same comparisons and searches on these are
refused too, and so is a search given it (`known.contains(said)`). The text
is followed out of a lambda or function that returns it (to each call of it),
into a helper of the file that answers yes or no on it (its parameter), into a
member it is kept in (every use in the file), and into the library's searches
called by their namespace (`std::ranges::search`, `boost::algorithm::contains`). Comments
and the insides of string and character literals are not read. Reading a
text to show it, log it or put it in JSON is left alone. Exits 1 and names
each place.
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
READ_CALL = r'(?:\.|->)\s*(?:error|text|what)\s*\(\s*\)'
READ = READ_CALL + KEEPS_TEXT
WRAPPED = r'\bstd\s*::\s*(?:string|string_view)\s*[({][^(){};]*?' + READ + r'\s*[)}]' + KEEPS_TEXT
TESTED = r'\s*(?:==|!=|<=>|\.\s*(?:starts_with|ends_with|find\w*|rfind|contains|compare)\s*\()'
# A literal or a plain name compared with a read on its right.
REVERSED = r'(?:"\s*"|\b\w+)\s*(?:==|!=)\s*[\w:]+(?:\s*(?:\.|->)\s*\w+(?:\s*\(\s*\))?)*?' + READ + r'(?!\s*\.)'
C_SEARCH = r'\b(?:strstr|strcasestr|strcmp|strncmp|strcasecmp|strncasecmp|memcmp|regex_search|regex_match)\s*\(' \
           r'[^;]*?(?:\.|->)\s*(?:error|text|what)\s*\(\s*\)'

PATTERNS = [re.compile(READ + TESTED), re.compile(WRAPPED + TESTED), re.compile(REVERSED), re.compile(C_SEARCH)]
# Names declared as an Error (a variable, a parameter, a member).
DECLARED = re.compile(r'\bError\s*(?:const\s*)?[&*]*\s*(\w+)\s*(?=[=;,){\[])')


# What an error's text may be followed or preceded by in a comparison that is
# not on words: an enumerator (ErrorKind::busy), a truth value, a number.
NOT_WORDS = re.compile(r'\s*(?:[A-Z]\w*\s*::\s*\w+\b(?!\s*\()|true\b|false\b|nullptr\b|\d)')
COMPARED_RIGHT = re.compile(r'\s*(?:==|!=|<=>)')
COMPARED_LEFT = re.compile(r'(?:==|!=|<=>)\s*$')
SEARCHED = re.compile(r'\s*\.\s*(?:starts_with|ends_with|find\w*|rfind|contains|compare)\s*\(')
KEEPS = re.compile(KEEPS_TEXT)
C_SEARCHES = {'strstr', 'strcasestr', 'strcmp', 'strncmp', 'strcasecmp', 'strncasecmp', 'memcmp', 'regex_search',
              'regex_match'}
SEARCH_MEMBERS = re.compile(r'(?:starts_with|ends_with|find\w*|rfind|contains|compare|count)$')
# Searches and comparisons of the standard and Boost libraries, called by their
# namespace (`std::ranges::search(said, …)`, `boost::algorithm::contains(…)`).
NAMESPACED_SEARCHES = {'search', 'search_n', 'find', 'find_if', 'find_first_of', 'find_end', 'equal', 'mismatch',
                       'starts_with', 'ends_with', 'contains', 'contains_subrange', 'count', 'lexicographical_compare',
                       'istarts_with', 'iends_with', 'icontains', 'iequals'}
SEARCH_NAMESPACE = re.compile(r'\b(?:std|ranges|algorithm|boost)\s*::\s*$')
# Words before a parenthesis that make it no call.
NOT_CALLS = {'if', 'while', 'for', 'switch', 'return', 'co_return', 'co_yield', 'throw', 'sizeof', 'alignof',
             'decltype', 'noexcept', 'catch', 'static_assert', 'case', 'else', 'do', 'and', 'or', 'not'}
# Words before a name that make `name(…)` no declaration of it.
NOT_TYPES = NOT_CALLS | {'new', 'delete', 'co_await', 'goto', 'operator'}
CLOSERS = {')': '(', ']': '[', '}': '{'}
OPENERS = {v: k for k, v in CLOSERS.items()}


def _is_word(c):
    return c.isalnum() or c == '_'


def _skip_space_back(code, i):
    while i > 0 and code[i - 1].isspace():
        i -= 1
    return i


def _skip_space(code, i):
    while i < len(code) and code[i].isspace():
        i += 1
    return i


def _matching_open(code, close):
    """The bracket that opens the one at `close`, or -1."""
    depth = 0
    for i in range(close, -1, -1):
        c = code[i]
        if c in CLOSERS:
            depth += 1
        elif c in OPENERS:
            depth -= 1
            if depth == 0:
                return i if OPENERS[c] == code[close] else -1
    return -1


def _matching_close(code, start):
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            depth -= 1
            if depth == 0:
                return i if CLOSERS[c] == code[start] else -1
    return -1


def _enclosing_open(code, i, brace=False):
    """The bracket, opened before `i` in its statement, that holds it; with
    `brace`, the `{` that holds it, through any statements before it. -1 when
    none does."""
    depth = 0
    for j in range(i - 1, -1, -1):
        c = code[j]
        if c in CLOSERS:
            depth += 1
        elif c in OPENERS:
            if depth == 0:
                if not brace or c == '{':
                    return j
                continue
            depth -= 1
        elif c == ';' and depth == 0 and not brace:
            return -1
    return -1


def _chain_start(code, end):
    """The start of the postfix expression that ends at `end` (a.b->c(x)[y])."""
    i = end
    while True:
        i = _skip_space_back(code, i)
        if i > 0 and code[i - 1] in ')]':
            open_at = _matching_open(code, i - 1)
            if open_at < 0:
                return i
            i = open_at
            continue
        j = i
        while j > 0 and _is_word(code[j - 1]):
            j -= 1
        if j == i:
            return i
        i = j
        k = _skip_space_back(code, i)
        if code[max(0, k - 1):k] == '.' or code[max(0, k - 2):k] in ('->', '::'):
            i = k - (1 if code[k - 1] == '.' else 2)
            continue
        return i


def _chain_end(code, start):
    """The end of the postfix expression or literal that starts at `start`."""
    i = _skip_space(code, start)
    if code[i:i + 1] in ('"', "'"):
        return code.find(code[i], i + 1) + 1
    while True:
        j = i
        while j < len(code) and _is_word(code[j]):
            j += 1
        if j == i:
            return i
        i = _skip_space(code, j)
        while code[i:i + 1] in ('(', '['):
            close = _matching_close(code, i)
            if close < 0:
                return i
            i = _skip_space(code, close + 1)
        if code[i:i + 1] == '.' or code[i:i + 2] in ('->', '::'):
            i = _skip_space(code, i + (1 if code[i] == '.' else 2))
            continue
        return i


def _joined(code, start, end):
    """The whole sum (`"a" + text + b`) the text from `start` to `end` is a term of."""
    while True:
        before = _skip_space_back(code, start)
        if before > 1 and code[before - 1] == '+' and code[before - 2] not in '+=' and \
                code[_skip_space_back(code, before - 1) - 1:_skip_space_back(code, before - 1)] not in ('', '(', ',', '='):
            left = _skip_space_back(code, before - 1)
            if code[left - 1:left] == '"':
                start = code.rfind('"', 0, left - 1)
            else:
                start = _chain_start(code, left)
            continue
        after = _skip_space(code, end)
        if code[after:after + 1] == '+' and code[after + 1:after + 2] not in '+=':
            right = _chain_end(code, after + 1)
            if right > after + 1:
                end = right
                continue
        return start, end


def _word_back(code, i):
    i = _skip_space_back(code, i)
    j = i
    while j > 0 and _is_word(code[j - 1]):
        j -= 1
    return code[j:i], j


def _keeps_text(code, end):
    return KEEPS.match(code, end).end()


def _block_end(code, i):
    depth = 0
    for j in range(i, len(code)):
        if code[j] == '{':
            depth += 1
        elif code[j] == '}':
            if depth == 0:
                return j
            depth -= 1
    return len(code)


def _on_words(code, at, direct):
    """Whether the comparison's other side, from `at`, can be words. A direct
    read compared is refused whatever it meets (the patterns above)."""
    return direct or not NOT_WORDS.match(code, at)


def _tested(code, start, end, direct):
    """Whether the text from `start` to `end` is compared or searched there."""
    if SEARCHED.match(code, end):
        return True
    m = COMPARED_RIGHT.match(code, end)
    if m and _on_words(code, m.end(), direct):
        return True
    before = code[max(0, start - 8):start]
    m = COMPARED_LEFT.search(before)
    if m:
        left, _ = _word_back(code, start - len(before) + m.start())
        quoted = code[:start - len(before) + m.start()].rstrip().endswith('"')
        if quoted or not (left in ('true', 'false', 'nullptr') or left[:1].isdigit()):
            return True
    return False


def _before_body(code, brace):
    """What stands before a body's `{`: ('lambda', its `[`), ('function', its
    name's start and end), or (None, -1) for a block of a statement."""
    i = _skip_space_back(code, brace)
    # Specifiers and a trailing return type between the parameters and the body.
    while True:
        word, at = _word_back(code, i)
        if word in ('mutable', 'noexcept', 'const', 'override', 'final', 'constexpr'):
            i = _skip_space_back(code, at)
            continue
        arrow = code.rfind('->', 0, i)
        if arrow > 0 and code.rfind(')', 0, i) < arrow and not code[arrow:i].count('{') and \
                not code[arrow:i].count(';') and not code[arrow:i].count('('):
            i = _skip_space_back(code, arrow)
            continue
        break
    if i > 0 and code[i - 1] == ']':
        return 'lambda', _matching_open(code, i - 1)
    if i > 0 and code[i - 1] == ')':
        open_at = _matching_open(code, i - 1)
        if open_at < 0:
            return None, -1
        before = _skip_space_back(code, open_at)
        if before > 0 and code[before - 1] == ']':
            return 'lambda', _matching_open(code, before - 1)
        name, at = _word_back(code, open_at)
        if name and name not in NOT_CALLS and not name[0].isdigit():
            return 'function', (at, at + len(name))
    return None, -1


def _calls_of(code, name, begin, finish):
    """Each call `name(…)` between `begin` and `finish`, as an atom of its value."""
    out = []
    for m in re.finditer(r'(?<![\w.>:])' + re.escape(name) + r'\s*\(', code[begin:finish]):
        open_at = begin + m.end() - 1
        close_at = _matching_close(code, open_at)
        if close_at < 0:
            continue
        after = _skip_space(code, close_at + 1)
        if code[after:after + 1] in ('{', ':') or code[after:after + 5] == 'const':
            continue  # its definition, not a call
        out.append((begin + m.start(), _keeps_text(code, close_at + 1), False))
    return out


def _returned(code, start):
    """Atoms of what returns the text at `start` when it is returned: the
    lambda called at once, or each call of the lambda or function it returns from.
    A body that returns a result or an error gives no text: its callers read a value."""
    word, _ = _word_back(code, start)
    if word not in ('return', 'co_return'):
        return []
    brace = _enclosing_open(code, start, brace=True)
    while brace >= 0:
        kind, at = _before_body(code, brace)
        if kind is None:
            brace = _enclosing_open(code, brace, brace=True)
            continue
        close = _matching_close(code, brace)
        if close < 0 or RETURNS_RESULT.search(_declared_type(code, kind, at, brace)):
            return []
        if kind == 'function':
            return _calls_of(code, code[at[0]:at[1]], 0, len(code))
        after = _skip_space(code, close + 1)
        if code[after:after + 1] == '(':
            end = _matching_close(code, after)
            return [(at, _keeps_text(code, end + 1), False)] if end > 0 else []
        before = _skip_space_back(code, at)
        if code[before - 1:before] == '=' and code[before - 2:before - 1] not in ('=', '!', '<', '>'):
            name, _ = _word_back(code, before - 1)
            if name:
                return _calls_of(code, name, close + 1, _block_end(code, close + 1))
        return []
    return []


RETURNS_RESULT = re.compile(r'\b(?:Result|Status|expected|unexpected|Error|optional|void)\b')


def _declared_type(code, kind, at, brace):
    """The return type written for a body: before a function's name, after a
    lambda's arrow; empty when none is written."""
    if kind == 'function':
        line_start = max(code.rfind(c, 0, at[0]) for c in ';{}\n')
        return code[line_start + 1:at[0]]
    close = _matching_close(code, at)
    head = code[close + 1:brace] if close > 0 else ''
    arrow = head.rfind('->')
    return head[arrow + 2:] if arrow >= 0 else ''


def _answers_yes_or_no(code, kind, at, brace, close):
    """Whether a helper's answer is a truth value: declared `bool`, or a lambda
    whose body is one return."""
    written = _declared_type(code, kind, at, brace)
    if re.search(r'\bbool\b', written):
        return True
    if kind == 'lambda' and not written.strip():
        body = code[brace + 1:close].strip()
        return body.startswith('return') and body.count(';') == 1
    return False


def _helper_parameter(code, callee, index):
    """The body's span and the name of parameter `index` of a lambda or function
    named `callee` that this file defines, or None."""
    for m in re.finditer(r'(?<![\w.>:])' + re.escape(callee) + r'\b', code):
        after = _skip_space(code, m.end())
        lambda_at = -1
        if code[after:after + 1] == '=':
            lambda_at = _skip_space(code, after + 1)
            if code[lambda_at:lambda_at + 1] != '[':
                continue
            close = _matching_close(code, lambda_at)
            params_at = _skip_space(code, close + 1)
        else:
            params_at = after
        if code[params_at:params_at + 1] != '(':
            continue
        params_end = _matching_close(code, params_at)
        if params_end < 0:
            continue
        brace = params_end + 1
        while brace < len(code) and code[brace] not in '{;':
            brace += 1
        if code[brace:brace + 1] != '{':
            continue
        kind, at = ('lambda', lambda_at) if lambda_at >= 0 else _before_body(code, brace)
        if kind is None or (kind == 'function' and at[0] != m.start()):
            continue
        if not _answers_yes_or_no(code, kind, at, brace, _matching_close(code, brace)):
            return None
        params = _split_top(code[params_at + 1:params_end])
        if index >= len(params):
            return None
        words = re.findall(r'\w+', params[index].split('=')[0])
        if len(words) < 2:
            return None
        return brace, _matching_close(code, brace), words[-1]
    return None


def _split_top(text):
    parts, depth, last = [], 0, 0
    for i, c in enumerate(text):
        if c in '([{<':
            depth += 1
        elif c in ')]}>':
            depth -= 1
        elif c == ',' and depth == 0:
            parts.append(text[last:i])
            last = i + 1
    parts.append(text[last:])
    return parts


def _taint_flow(code, atoms):
    """Places where an error's text, followed from each atom (start, end,
    direct) through the calls that wrap it and the locals that keep it, is
    compared or searched."""
    places = set()
    seen_locals = set()
    work = list(atoms)
    while work:
        start, end, direct = work.pop()
        while True:
            if _tested(code, start, end, direct):
                places.add(start)
                break
            joined = _joined(code, start, end)
            if joined != (start, end):
                # The text in a sum: the sum is that text too.
                start, end = joined
                direct = False
                continue
            returned = _returned(code, start)
            if returned:
                # Returned: each call of what returns it is that text.
                for atom in returned:
                    if atom not in seen_locals:
                        seen_locals.add(atom)
                        work.append(atom)
                break
            after = _skip_space(code, end)
            before = _skip_space_back(code, start)
            # Kept in a local: `auto said = …;`, `said = …;`, `said += …;`.
            if code[after:after + 1] == ';' and before > 0 and code[before - 1] == '=' and \
                    code[max(0, before - 2):before - 1] not in ('=', '!', '<', '>', '-', '*', '/', '%', '&', '|', '^'):
                op = before - 2 if code[before - 2:before - 1] == '+' else before - 1
                name, at = _word_back(code, op)
                prior = code[_skip_space_back(code, at) - 1:_skip_space_back(code, at)]
                if name and not name[0].isdigit() and (prior in ('.', '>') or name.endswith('_')):
                    # Kept in a member: every use of it in the file.
                    key = (name, 'member')
                    if key not in seen_locals:
                        seen_locals.add(key)
                        work.extend(_uses(code, name, 0, len(code), members=True))
                elif name and not name[0].isdigit() and prior != ':':
                    key = (name, after)
                    if key not in seen_locals:
                        seen_locals.add(key)
                        work.extend(_uses(code, name, after, _block_end(code, after)))
                break
            # Whole in a call's arguments: the call's value is that text.
            open_at = _enclosing_open(code, start)
            if open_at < 0 or code[open_at] == '[':
                break
            close_at = _matching_close(code, open_at)
            if close_at < 0:
                break
            head = code[_skip_space(code, open_at + 1):start] if open_at + 1 <= start else ''
            tail = code[end:close_at]
            arg_before = code[_skip_space_back(code, start) - 1] if start > 0 else ''
            if arg_before not in '(,{' or (tail.strip() and not tail.strip().startswith(',')):
                break
            callee_end = _skip_space_back(code, open_at)
            callee, callee_at = _word_back(code, open_at)
            if not callee and code[open_at] == '(':
                # A plain parenthesis: the text it holds, as is.
                start, end = open_at, _keeps_text(code, close_at + 1)
                direct = False
                continue
            if not callee or callee in NOT_CALLS:
                break
            member = code[:callee_at].rstrip()
            if callee in C_SEARCHES or (SEARCH_MEMBERS.search(callee) and member.endswith(('.', '->'))) or \
                    (callee in NAMESPACED_SEARCHES and SEARCH_NAMESPACE.search(member)):
                places.add(start)
                break
            # Given to a helper of this file: its parameter is that text there.
            index = len(_split_top(code[open_at + 1:start])) - 1
            key = (callee, index, 'helper')
            if key not in seen_locals:
                seen_locals.add(key)
                helper = _helper_parameter(code, callee, index)
                if helper:
                    body, body_end, parameter = helper
                    work.extend(_uses(code, parameter, body, body_end))
            chain = _chain_start(code, callee_end)
            type_before, _ = _word_back(code, chain)
            prior = code[_skip_space_back(code, chain) - 1:_skip_space_back(code, chain)]
            declared = chain == callee_at and (type_before and type_before not in NOT_TYPES or prior in ('>', '&', '*'))
            if declared and code[_skip_space(code, close_at + 1):_skip_space(code, close_at + 1) + 1] == ';':
                # `std::string said(r.error());`: a local, not a call.
                key = (callee, close_at)
                if key not in seen_locals:
                    seen_locals.add(key)
                    work.extend(_uses(code, callee, close_at + 1, _block_end(code, close_at + 1)))
                break
            start, end = chain, _keeps_text(code, close_at + 1)
            direct = False
    return places


def _uses(code, name, begin, finish, members=False):
    """Each plain use of `name` between `begin` and `finish`, as an atom; with
    `members`, its uses as a member (`x.name`, `this->name`) too."""
    out = []
    before = r'(?<![\w:])' if members else r'(?<![\w.>:])'
    for m in re.finditer(before + re.escape(name) + r'\b(?!\s*(?:\(|::))', code[begin:finish]):
        at = begin + m.start()
        out.append((at, _keeps_text(code, begin + m.end()), False))
    return out


def findings(path, text):
    code = blank_literals(text)
    places = []
    patterns = list(PATTERNS)
    names = sorted({m.group(1) for m in DECLARED.finditer(code)} - {'const', 'operator'})
    if names:
        patterns.append(re.compile(r'(?<![\w.>])(?:' + '|'.join(map(re.escape, names)) + r')\b' + KEEPS_TEXT + TESTED))
    starts = []
    for pattern in patterns:
        for m in pattern.finditer(code):
            starts.append(m.start())
    atoms = [(_chain_start(code, m.start()), _keeps_text(code, m.end()), True) for m in re.finditer(READ_CALL, code)]
    for name in names:
        atoms.extend(_uses(code, name, 0, len(code)))
    starts.extend(_taint_flow(code, atoms))
    lines = text.splitlines()
    for start in starts:
        line = code.count('\n', 0, start) + 1
        places.append((line, lines[line - 1].strip()))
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
