#!/usr/bin/env python3
"""The tree's declaration rule: every function declared at namespace scope in src/X.h is
defined in src/X.cpp, and no source declares a function at namespace scope that it does not
define itself. Prints each breach; exit status 1 when there is one."""
import os
import re
import sys


def strip(text):
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    text = re.sub(r'//[^\n]*', '', text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)


def top_level_statements(text):
    """(first line, statement) for each statement at brace depth 0; the bodies of
    namespaces and extern "C" blocks count as depth 0, other bodies are skipped."""
    out, cur, depth, line = [], [], 0, 1
    scopes = []  # True for a transparent scope (namespace / extern "C")
    start = 1
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == '\n':
            line += 1
        if depth == 0 and not cur and ch.isspace():
            i += 1
            continue
        if depth == 0 and not cur:
            start = line
        if ch == '#' and depth == 0 and not ''.join(cur).strip():
            j = text.find('\n', i)
            while j != -1 and text[j - 1] == '\\':
                j = text.find('\n', j + 1)
            j = len(text) if j == -1 else j
            line += text.count('\n', i, j)
            i = j
            cur = []
            continue
        if ch == '{':
            head = ''.join(cur).strip()
            transparent = depth == 0 and re.match(r'^(namespace(\s+\w+)?|extern\s+""\s*)$', head) is not None
            if transparent:
                scopes.append(True)
                cur = []
            else:
                if depth == 0:
                    out.append((start, head + ' {'))
                    cur = []
                scopes.append(False)
                depth += 1
            i += 1
            continue
        if ch == '}':
            if scopes and scopes.pop():
                cur = []
            else:
                depth -= 1
            i += 1
            continue
        if depth == 0:
            cur.append(ch)
            if ch == ';':
                out.append((start, ''.join(cur).strip()))
                cur = []
        i += 1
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


def main(src):
    breaches = []
    for name in sorted(os.listdir(src)):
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
    for b in breaches:
        print(b)
    print(f'{len(breaches)} declaration breaches')
    return 1 if breaches else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'src')))
