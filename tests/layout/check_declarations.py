#!/usr/bin/env python3
"""The tree's declaration rule.

Free functions: every function declared at namespace scope in src/X.h is defined in src/X.cpp,
and no source declares a function at namespace scope that it does not define itself.

Class members: a member function declared in a class or struct in src/X.h (or src/X.cpp) and not
defined in the class body is defined as `Class::name(` at namespace scope in src/X.cpp or in the
header itself (templates, inline definitions below the class); an out-of-line definition
`Class::name(` in another source is a breach. A header lets definitions stand in other sources
too with one of two `//` comments:
  - in the comment lines directly above the class:      // Members defined in snapshot.cpp.
    (the class's and its nested classes' members)
  - on the member's declaration line, or directly above: // Defined in snapshot.cpp.
    (every overload of that name)
Several sources are listed as "a.cpp, b.cpp" or "a.cpp and b.cpp"; the check still wants each
member defined in one of the places allowed. A member that is pure virtual, `= default` or
`= delete` needs no definition; nested classes are named Outer::Inner, constructors Class,
destructors ~Class, operators operator== or operator bool.

Prints each breach; exit status 1 when there is one."""
import os
import re
import sys


# One pass, leftmost first: a "//" inside a string is text, a quote inside a comment is comment.
LEXEMES = re.compile(r'/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(m):
    lexeme = m.group(0)
    if lexeme.startswith('/*'):
        return '\n' * lexeme.count('\n')
    if lexeme.startswith('//'):
        return ''
    return lexeme[0] * 2


def strip(text):
    return LEXEMES.sub(blank, text)


def scan(text, i=0, line=1, nested=False):
    """The statements of one scope as (first line, last line, text, body): body is the list
    of the block's own statements for a statement that opens a block, None for one that ends
    in ';'. Returns (statements, position after the scope, line there)."""
    items, cur, start = [], [], line
    while i < len(text):
        ch = text[i]
        if not cur and ch.isspace():
            line += ch == '\n'
            i += 1
            continue
        if not cur:
            start = line
        if ch == '#' and not cur:
            j = text.find('\n', i)
            while j != -1 and text[j - 1] == '\\':
                j = text.find('\n', j + 1)
            j = len(text) if j == -1 else j
            line += text.count('\n', i, j)
            i = j
            continue
        if ch == '{':
            body, i, line = scan(text, i + 1, line, True)
            items.append((start, line, ''.join(cur).strip(), body))
            cur = []
            continue
        if ch == '}':
            if nested:
                return items, i + 1, line
            i += 1
            continue
        line += ch == '\n'
        cur.append(ch)
        if ch == ';':
            items.append((start, line, ''.join(cur).strip(), None))
            cur = []
        i += 1
    return items, i, line


def is_transparent(head):
    return re.match(r'^(namespace(\s+\w+)?|extern\s+""\s*)$', head) is not None


def top_level_statements(text):
    """(first line, statement) for each statement at namespace scope; a statement that opens
    a block ends in ' {'. The bodies of namespaces and extern "C" blocks are namespace scope."""
    out = []

    def walk(items):
        for start, _, head, body in items:
            if body is None:
                out.append((start, head))
            elif is_transparent(head):
                walk(body)
            else:
                out.append((start, head + ' {'))
    walk(scan(text)[0])
    return out


# __attribute__((...)), its arguments possibly in parentheses of their own.
ATTRIBUTE = re.compile(r'__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)')
DECL = re.compile(r'^(?:[\w:<>,\*&\s]|\[\[[^\]]*\]\])*?\b([A-Za-z_]\w*)\s*\(')


def function_declarations(text):
    """Names of functions declared (not defined) at namespace scope."""
    names = []
    for line, stmt in top_level_statements(strip(text)):
        if not stmt.endswith(';') or '(' not in stmt:
            continue
        s = ATTRIBUTE.sub('', stmt).strip()
        if re.match(r'^(typedef|using|static_assert|friend|return|template|extern\s+""|#)', s):
            continue
        if s.startswith('extern') and not re.search(r'\w\s*\([^)]*\)\s*(noexcept\s*)?;$', s):
            continue
        head = s.split('(', 1)[0]
        if '=' in head or re.search(r'\b(struct|class|enum|union)\b', head):
            continue
        # A pointer to a function, or an object built with arguments, is a variable.
        if re.search(r'\(\s*\*', s) or re.search(r'\(\s*(""|[-\d&])', s):
            continue
        m = DECL.match(s)
        if m and m.group(1) not in ('operator', 'decltype', 'alignas', 'sizeof'):
            names.append((line, m.group(1)))
    return names


def defined_names(text):
    """Names of functions defined at namespace scope (qualified member definitions too)."""
    names = set()
    for _, stmt in top_level_statements(strip(text)):
        if not stmt.endswith('{') or '(' not in stmt:
            continue
        s = ATTRIBUTE.sub('', stmt)
        m = DECL.match(s)
        if m and '=' not in s.split('(', 1)[0]:
            names.add(m.group(1))
    return names


# Class members.

CLASS_HEAD = re.compile(r'^(?:typedef\s+)?(?:class|struct|union)\s+(?:alignas\s*\([^)]*\)\s*)?'
                        r'(\w+(?:\s*::\s*\w+)*)\s*(?:final\b\s*)?(?::(?!:)[^{]*)?$', re.S)
OPERATOR = re.compile(r'\boperator\b\s*(\(\s*\)|\[\s*\]|new\s*\[\s*\]|delete\s*\[\s*\]|'
                      r'[^\w\s(]+|new|delete|\s[\w:<>\*&\s]+?)\s*\(')
SOURCES = r'(\w+\.cpp(?:(?:\s*,\s*(?:and\s+)?|\s+and\s+)\w+\.cpp)*)'


def clean(stmt):
    """A statement without attributes, a leading template header or access labels."""
    s = re.sub(r'\[\[.*?\]\]', '', ATTRIBUTE.sub('', stmt)).strip()
    while True:
        t = re.sub(r'^(?:public|private|protected)\s*:(?!:)\s*', '', s)
        if t.startswith('template') and '<' in t:
            depth, k = 0, t.index('<')
            for k in range(k, len(t)):
                depth += {'<': 1, '>': -1}.get(t[k], 0)
                if depth == 0:
                    break
            t = t[k + 1:].strip()
        if t == s:
            return s
        s = t


def without_template_arguments(s):
    while True:
        t = re.sub(r'<[^<>]*>', '', s)
        if t == s:
            return s
        s = t


def operator_name(m):
    """operator== or operator bool, spelt the same in a declaration and its definition."""
    op = re.sub(r'\s*([^\w\s])\s*', r'\1', ' '.join(m.group(1).split()))
    return 'operator' + (' ' + op if re.match(r'\w', op) else op)


def class_name(head):
    m = CLASS_HEAD.match(clean(head))
    return re.sub(r'\s+', '', m.group(1)) if m else None


def member_name(stmt):
    """The name a class-body statement declares a member function by, or None when it
    declares none or the function needs no definition."""
    s = clean(stmt)
    if re.match(r'^(typedef|using|static_assert|friend|enum|return)\b', s):
        return None
    if re.search(r'=\s*(0|default|delete)\s*;$', s):
        return None
    m = OPERATOR.search(s)
    if m and '=' not in s[:m.start()]:
        return operator_name(m)
    t = without_template_arguments(s)
    if '(' not in t:
        return None
    head, rest = t.split('(', 1)
    if '=' in head or re.match(r'\s*(\w+\s*::\s*)*\*', rest):
        return None
    m = re.search(r'(~\s*)?\b([A-Za-z_]\w*)\s*$', head)
    if not m or m.group(2) in ('decltype', 'alignas', 'sizeof', 'noexcept', 'static_assert'):
        return None
    return ('~' if m.group(1) else '') + m.group(2)


def member_definition(stmt):
    """(class, member) for an out-of-line member definition at namespace scope, else None."""
    s = clean(stmt)
    if not (s.endswith('{') or re.search(r'=\s*(default|delete)\s*;$', s)):
        return None
    m = OPERATOR.search(s)
    if m:
        prefix, name = s[:m.start()], operator_name(m)
    else:
        t = without_template_arguments(s)
        if '(' not in t:
            return None
        prefix = t.split('(', 1)[0]
        n = re.search(r'(~\s*)?(\w+)\s*$', prefix)
        if not n:
            return None
        prefix, name = prefix[:n.start()], ('~' if n.group(1) else '') + n.group(2)
    if '=' in prefix:
        return None
    q = re.search(r'((?:\w+\s*::\s*)+)$', without_template_arguments(prefix))
    if not q:
        return None
    return re.sub(r'\s+', '', q.group(1))[:-2], name


def comment_above(raw_lines, line):
    """The text of the `//` comment lines directly above a (1-based) line."""
    out = []
    k = line - 2
    while k >= 0 and raw_lines[k].strip().startswith('//'):
        out.insert(0, raw_lines[k].strip()[2:].strip())
        k -= 1
    return ' '.join(out)


def trailing_comments(raw_lines, first, last):
    return ' '.join(l.split('//', 1)[1] for l in raw_lines[first - 1:last] if '//' in l)


def sources_named(text, phrase):
    m = re.search(phrase + r'\s+' + SOURCES, text)
    return set(re.findall(r'\w+\.cpp', m.group(1))) if m else set()


class ClassDecl:
    def __init__(self, name, path, line, elsewhere):
        self.name, self.path, self.line = name, path, line
        self.elsewhere = elsewhere       # sources the class comment names
        self.members = []                # (line, member, sources the member's comment names)


def classes_in(path, text):
    raw = text.split('\n')
    found = []

    def walk(items, outer, inherited):
        for start, end, head, body in items:
            if body is None:
                continue
            if is_transparent(head):
                walk(body, outer, inherited)
                continue
            name = class_name(head)
            if name is None:
                continue
            decl = ClassDecl(outer + name, path, start,
                             inherited | sources_named(comment_above(raw, start), 'Members defined in'))
            found.append(decl)
            for mstart, mend, stmt, mbody in body:
                if mbody is not None:
                    continue
                member = member_name(stmt)
                if member:
                    note = comment_above(raw, mstart) + ' ' + trailing_comments(raw, mstart, mend)
                    decl.members.append((mstart, member, sources_named(note, 'Defined in')))
            walk(body, decl.name + '::', decl.elsewhere)
    walk(scan(strip(text))[0], '', set())
    return found


def member_definitions(text):
    """(line, class, member) for each out-of-line member definition at namespace scope."""
    out = []
    for line, stmt in top_level_statements(strip(text)):
        d = member_definition(stmt)
        if d:
            out.append((line,) + d)
    return out


def member_breaches(src, names):
    classes, definitions = {}, {}
    for name in names:
        text = open(os.path.join(src, name), encoding='utf-8').read()
        for c in classes_in(name, text):
            classes.setdefault(c.name, []).append(c)
        for line, cls, member in member_definitions(text):
            definitions.setdefault((cls, member), []).append((name, line))

    def lookup(cls):
        """The declarations of a definition's class; its qualifier may carry namespaces."""
        parts = cls.split('::')
        for k in range(len(parts)):
            if '::'.join(parts[k:]) in classes:
                return '::'.join(parts[k:]), classes['::'.join(parts[k:])]
        return None, []

    def allowed(decl, member):
        own = {decl.path, os.path.splitext(decl.path)[0] + '.cpp'} | decl.elsewhere
        for line, m, named in decl.members:
            if m == member:
                own |= named
        return own

    breaches = []
    for decls in classes.values():
        for decl in decls:
            for line, member, _ in decl.members:
                # A definition in the wrong place is reported where it stands, below.
                if (decl.name, member) not in definitions:
                    places = allowed(decl, member)
                    where = ' or '.join(sorted(p for p in places if p.endswith('.cpp')))
                    breaches.append(f'{decl.path}:{line}: {decl.name}::{member} is declared here '
                                    f'but defined nowhere (expected in {where})')
    for (cls, member), places in sorted(definitions.items()):
        name, decls = lookup(cls)
        if not decls:
            continue
        for path, line in places:
            if not any(path in allowed(d, member) for d in decls):
                homes = ', '.join(sorted({d.path for d in decls}))
                breaches.append(f'{path}:{line}: {name}::{member} is defined here but its class '
                                f'is declared in {homes}, which does not say so')
    return breaches


def main(src):
    breaches = []
    names = sorted(n for n in os.listdir(src) if os.path.splitext(n)[1] in ('.h', '.cpp'))
    for name in names:
        path = os.path.join(src, name)
        base, ext = os.path.splitext(name)
        if ext == '.h':
            declared = function_declarations(open(path, encoding='utf-8').read())
            cpp = os.path.join(src, base + '.cpp')
            defined = defined_names(open(cpp, encoding='utf-8').read()) if os.path.exists(cpp) else set()
            for line, fn in declared:
                if fn not in defined:
                    where = f'{base}.cpp' if os.path.exists(cpp) else f'no {base}.cpp'
                    breaches.append(f'{name}:{line}: {fn} is declared here but not defined in {where}')
        elif ext == '.cpp':
            text = open(path, encoding='utf-8').read()
            defined = defined_names(text)
            for line, fn in function_declarations(text):
                if fn not in defined:
                    breaches.append(f'{name}:{line}: {fn} is declared here but defined elsewhere')
    breaches += member_breaches(src, names)
    for b in breaches:
        print(b)
    print(f'{len(breaches)} declaration breaches')
    return 1 if breaches else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'src')))
