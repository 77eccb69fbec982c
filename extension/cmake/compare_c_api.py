"""Whether two DuckDB releases' C extension API headers give the registration layer the same code.

    compare_c_api.py <preprocessed headers of release A> <preprocessed headers of release B>

Each input is the compiler's preprocessed output (-E -P) of `#include "duckdb_extension.h"`, with the
definitions the extension is built with for that release. Exits 0 when both declare the same types with
the same layouts and values: every struct and union (the table of C API function pointers among them:
the same members, types and order), every enum's values, every typedef and inline function. Exits 1 and
names what differs otherwise.

Function prototypes are left out: a loadable extension never calls DuckDB's functions by symbol (every
name goes through the table of function pointers, and the module is linked with -z defs, so a direct
call fails the link), so they give no code. What is only spelled differently gives the same code too and
is not a difference: `typedef struct {...} x;` beside `struct x {...}; typedef struct x x;`, `(void)`
beside `()`, a trailing comma, visibility attributes, and enumerators listed in another order when each
has its value written out.
"""

import re
import sys

TOKEN = re.compile(r'[A-Za-z_][A-Za-z_0-9]*|\d[\w.]*|"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|\S')
VISIBILITY = '__attribute__ ( ( visibility ( "default" ) ) ) '


def declarations(text):
    """The top-level declarations of a preprocessed text, each as its tokens joined by single spaces."""
    tokens = TOKEN.findall(text)
    result, current, depth, linkage, i = [], [], 0, 0, 0
    while i < len(tokens):
        token = tokens[i]
        if depth == 0 and tokens[i:i + 3] == ['extern', '"C"', '{']:
            linkage += 1
            i += 3
            continue
        if depth == 0 and token == '}' and linkage and not current:
            linkage -= 1
            i += 1
            continue
        current.append(token)
        if token == '{':
            depth += 1
        elif token == '}':
            depth -= 1
            if depth == 0 and current[0] not in ('typedef', 'struct', 'enum', 'union'):
                result.append(' '.join(current))  # an inline function's definition
                current = []
        elif token == ';' and depth == 0:
            result.append(' '.join(current))
            current = []
        i += 1
    return result


def enum_body(body):
    enumerators = [part.strip() for part in body.split(' , ') if part.strip()]
    if enumerators and all(' = ' in part for part in enumerators):
        enumerators.sort()
    return ' , '.join(enumerators)


def normalised(text):
    """What of the headers gives code, in a form where spellings of the same thing are equal."""
    found = set()
    aliases = {}
    for declaration in declarations(text):
        declaration = declaration.replace(VISIBILITY, '').replace('( void )', '( )').replace(' , }', ' }')
        match = re.fullmatch(r'typedef (struct|enum|union) (?:(\w+) )?\{ (.*) \} (\w+) ;', declaration)
        if match:
            kind, tag, body, name = match.groups()
            tag = tag or name
            found.add('%s %s { %s }' % (kind, tag, enum_body(body) if kind == 'enum' else body))
            aliases[name] = tag
            continue
        match = re.fullmatch(r'(struct|enum|union) (\w+) \{ (.*) \} ;', declaration)
        if match:
            kind, tag, body = match.groups()
            found.add('%s %s { %s }' % (kind, tag, enum_body(body) if kind == 'enum' else body))
            continue
        match = re.fullmatch(r'typedef (?:(?:struct|enum|union) )?(\w+) (\w+) ;', declaration)
        if match:
            aliases[match.group(2)] = match.group(1)
            continue
        if re.fullmatch(r'(struct|enum|union) \w+ ;', declaration):
            continue  # a forward declaration
        if '(' in declaration and '{' not in declaration and not declaration.startswith('typedef'):
            continue  # a function prototype
        found.add(declaration)
    found.update('alias %s = %s' % (name, tag) for name, tag in aliases.items() if name != tag)
    return found


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as first, open(argv[2]) as second:
        a, b = normalised(first.read()), normalised(second.read())
    if a == b:
        return 0
    for label, only in (("only in " + argv[1], a - b), ("only in " + argv[2], b - a)):
        for item in sorted(only)[:5]:
            print("%s: %s" % (label, item[:200]))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
