"""Count the test asserts that pin compiled text instead of answers.

A test that checks a substring of compiled SQL or of a serialized tree, or counts the statements a call
ran, holds on to how the compiler decomposes a query today. Some of those are the promise itself (a golden
test of the printer, a `to_sql()` contract, a cache's read count); the others stand in for an answer and
break on a refactor that keeps every answer. This script finds them, so the figure can be re-run:

    python scripts/text_pins.py                 # per file: substring / exact / count asserts
    python scripts/text_pins.py --list tests/query/test_extension_compile.py
    python scripts/text_pins.py --cpp            # and the extension's C++ tests

In the C++ tests a find on an error's message is not counted, and the checks of the printer's golden
suite (`PrinterGolden`) are counted apart: those are kept on purpose.

What it finds, by the assert's own expression (read with `ast`, no test is imported):

- substring: `"JOIN" in sql`, `sql.count("x")`, `sql.startswith(...)`, `re.search(..., sql)` where `sql`
  is compiled text: a call of `to_sql`, the compile or serialize functions, or a name assigned from one in
  the same test (or named like it: sql, tree, compiled, text of a statement);
- exact: compiled text compared with `==` to a literal, a module constant, or a test's parameter that
  its table of cases gives texts;
- count: `len(...statements...) == n`, `....statements == [...]` and the like: a number (or the exact
  list) of all the statements, compiles or issued SQL a call ran.

Asserts on error messages, warnings, printed output and the model's schema text are not counted (their
text is what they promise), nor rows a statement returned.

Three kinds are kept on purpose and tallied apart, not as pins:

- golden: the substring and exact asserts of a test marked `@pytest.mark.golden_printer` (or of a module
  whose `pytestmark` holds it): a printer's, serializer's or text repair's own output checked as its
  contract;
- nothing sent: a promise that a call sends no statement, or none of a kind (`statements == []`,
  `len(...) == 0`, `statements[n:] == []`, `not any("INSTALL" in s for s in statements)`), which holds
  whatever the compiler's decomposition;
- named kind: a count of the statements of one named kind, the behaviour a test measures (`.count(KIND)`,
  or a helper that picks one kind: `calls_of(function)`, `catalog_calls()`, `of_kind(word)`).
"""

import argparse
import ast
import os
import re
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Calls whose result is compiled SQL or a serialized tree.
_TEXT_CALLS = re.compile(
    r"(^|\.)(to_sql|compile_query|compile_sql|compile_tree\w*|serialize_\w+|"
    r"\w*_sql|fix_where_having|rewrite_\w+|sovra_compile\w*|_compile\w*|query_tree|get_\w+_query)$")
# Names that hold compiled text when nothing in the test says where they came from.
_TEXT_NAMES = re.compile(r"^(sql|\w+_sql|sql_\w+|compiled|compiled_\w+)$")
# Calls that run SQL and give back its rows or a result, not compiled text.
_RUNS = re.compile(r"(^|\.)(execute|executemany|sql|fetch\w*|df|to_df|to_dict|to_arrow\w*|exec_sql|_run_plain)$")
# Calls whose text is written for a reader (its words are its promise), not compiled text.
_READER_TEXT = re.compile(r"(^|\.)serialize_model_schema$")
# Helpers that pick the statements of one named kind.
_NAMED_KIND = re.compile(r"(^|\.)(calls_of|catalog_calls|of_kind)$")
# Sources of text that is a message, not compiled text.
_MESSAGE = re.compile(r"err|exc|message|msg|warn|stdout|stderr|capsys|caplog|logged|\bout\b|repr\(|help|__doc__"
                      r"|report|reason|value\)", re.I)
# What a statement count counts.
_COUNTED = re.compile(r"statements|issued|executed|compiles|sql_log|\bran\b", re.I)


# The marker of a printer's golden tests (kept on purpose).
_GOLDEN = "mark.golden_printer"


def _seg(node):
    return ast.unparse(node)


def _call_name(node):
    func = node.func if isinstance(node, ast.Call) else None
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return "." + func.attr
    return ""


def _walk_text(node):
    """ast.walk that does not enter a call running SQL or making a reader's text: what those give back
    is rows or words, whatever text they were given."""
    todo = [node]
    while todo:
        sub = todo.pop()
        if isinstance(sub, ast.Call) and (_RUNS.search(_call_name(sub)) or _READER_TEXT.search(_call_name(sub))):
            continue
        yield sub
        todo.extend(ast.iter_child_nodes(sub))


def _makes_text(node, text_names):
    """Whether the expression is (or reads) compiled text."""
    for sub in _walk_text(node):
        if isinstance(sub, ast.Call) and _TEXT_CALLS.search(_call_name(sub)):
            return True
        if isinstance(sub, ast.Name) and sub.id in text_names:
            return True
        if isinstance(sub, ast.Subscript) and isinstance(sub.slice, ast.Constant) \
                and sub.slice.value in ("sql", "compiled_sql"):
            return True
    return False


def _is_literal_text(node, constants):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return True
    if isinstance(node, ast.JoinedStr):
        return True
    if isinstance(node, ast.Name) and node.id in constants:
        return True
    return isinstance(node, ast.BinOp) and (_is_literal_text(node.left, constants)
                                            or _is_literal_text(node.right, constants))


def _text_parameters(func, tables):
    """The parameters of a test that a `parametrize` table gives a text literal in some case."""
    found = set()
    for deco in func.decorator_list:
        if not (isinstance(deco, ast.Call) and _seg(deco.func).endswith("parametrize") and len(deco.args) >= 2):
            continue
        first, cases = deco.args[0], deco.args[1]
        if not (isinstance(first, ast.Constant) and isinstance(first.value, str)):
            continue
        names = [n.strip() for n in first.value.split(",") if n.strip()]
        if isinstance(cases, ast.Name):
            cases = tables.get(cases.id)
        if not isinstance(cases, (ast.List, ast.Tuple)):
            continue
        for case in cases.elts:
            if isinstance(case, ast.Call) and _seg(case.func).endswith("param"):
                values = case.args
            elif isinstance(case, ast.Tuple):
                values = case.elts
            else:
                values = [case]
            for name, value in zip(names, values if len(names) > 1 else values[:1]):
                if _is_literal_text(value, ()):
                    found.add(name)
    return found


def _text_names(func, module_text_names):
    """Names a test assigns from compiled text (one pass is enough: assignments are read in order)."""
    names = set(module_text_names)
    for node in ast.walk(func):
        if isinstance(node, (ast.Assign, ast.AnnAssign)) and node.value is not None:
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            text = _makes_text(node.value, names)
            for target in targets:
                for leaf in ast.walk(target):
                    if isinstance(leaf, ast.Name) and (text or _TEXT_NAMES.match(leaf.id)):
                        names.add(leaf.id)
        elif isinstance(node, (ast.For, ast.comprehension)):
            # (the statements a call issued are compiled text too)
            if _makes_text(node.iter, names) or (isinstance(node.iter, ast.Attribute)
                                                  and _COUNTED.search(node.iter.attr)):
                for leaf in ast.walk(node.target):
                    if isinstance(leaf, ast.Name):
                        names.add(leaf.id)
    return names


def _kinds(test, text_names, constants, source):
    """The kinds of text pin one assert's expression holds (one per compared term)."""
    found = []
    for node in ast.walk(test):
        if isinstance(node, ast.Compare):
            left, ops, rights = node.left, node.ops, node.comparators
            terms = [left] + list(rights)
            for i, op in enumerate(ops):
                a, b = terms[i], terms[i + 1]
                a_seg = _seg(a)
                b_seg = _seg(b)
                if isinstance(op, (ast.In, ast.NotIn)):
                    if _is_literal_text(a, constants) and _makes_text(b, text_names) \
                            and not _MESSAGE.search(b_seg):
                        found.append("substring")
                elif isinstance(op, (ast.Eq, ast.NotEq)) and any(
                        _text_count(x, text_names, constants) for x in (a, b)):
                    found.append("substring")  # `sql.count("x") == n`: how often a text occurs
                elif isinstance(op, (ast.Eq, ast.NotEq)):
                    for x, y, x_seg in ((a, b, a_seg), (b, a, b_seg)):
                        if _is_literal_text(y, constants) and _makes_text(x, text_names) \
                                and not _MESSAGE.search(x_seg):
                            found.append("exact")
                            break
                    else:
                        if _named_kind(a) or _named_kind(b):
                            found.append("named")
                        elif _counts(a, source) or _counts(b, source):
                            found.append(_count_kind(a, b))
                        elif any(_statement_list(y) and _COUNTED.search(_seg(x))
                                 for x, y in ((a, b), (b, a))):
                            # the exact list of statements issued (an empty one: nothing was sent)
                            found.append(_count_kind(a, b))
                elif isinstance(op, (ast.Lt, ast.LtE, ast.Gt, ast.GtE)):
                    if _named_kind(a) or _named_kind(b):
                        found.append("named")
                    elif _counts(a, source) or _counts(b, source):
                        found.append("count")
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
                and node.func.attr in ("startswith", "endswith") \
                and _makes_text(node.func.value, text_names) and not _MESSAGE.search(_seg(node)):
            found.append("substring")
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
                and isinstance(node.func.value, ast.Name) and node.func.value.id == "re" \
                and node.func.attr in ("search", "match", "findall", "fullmatch") and len(node.args) > 1 \
                and _makes_text(node.args[1], text_names) and not _MESSAGE.search(_seg(node)):
            found.append("substring")
    return found


def _none_of_a_kind(test):
    """`not any(<text> in s for s in <statements>)`: no statement of that kind was sent."""
    if not (isinstance(test, ast.UnaryOp) and isinstance(test.op, ast.Not) and isinstance(test.operand, ast.Call)
            and _call_name(test.operand) == "any" and test.operand.args
            and isinstance(test.operand.args[0], ast.GeneratorExp)):
        return False
    return any(_COUNTED.search(_seg(gen.iter)) for gen in test.operand.args[0].generators)


def _text_count(node, text_names, constants):
    """`<compiled text>.count(<literal>)`."""
    return isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "count" \
        and len(node.args) == 1 and _is_literal_text(node.args[0], constants) \
        and _makes_text(node.func.value, text_names) and not _MESSAGE.search(_seg(node.func.value))


def _named_kind(node):
    """A count or list of the statements of one named kind: `<statements>.count(KIND)`, or a helper
    that picks one kind."""
    for sub in ast.walk(node):
        if isinstance(sub, ast.Call) and _NAMED_KIND.search(_call_name(sub)):
            return True
    return isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "count" \
        and len(node.args) == 1 and _COUNTED.search(_seg(node.func.value)) is not None


def _statement_list(node):
    """A list literal that can be the statements issued: empty, or of texts (or (text, params) pairs)."""
    if not isinstance(node, ast.List):
        return False
    return all((isinstance(e, ast.Constant) and isinstance(e.value, str)) or isinstance(e, ast.JoinedStr)
               or (isinstance(e, ast.BinOp) and isinstance(e.op, (ast.Add, ast.Mod)))
               or (isinstance(e, ast.Tuple) and e.elts and isinstance(e.elts[0], ast.Constant)
                   and isinstance(e.elts[0].value, str))
               for e in node.elts)


def _nothing(node):
    return (isinstance(node, ast.List) and not node.elts) or (isinstance(node, ast.Constant) and node.value == 0)


def _count_kind(a, b):
    """"none" where the statements compared are none at all (nothing sent, or nothing after a point:
    `statements[n:] == []`), "count" for a number or list of them."""
    return "none" if _nothing(a) or _nothing(b) else "count"


def _counts(node, source):
    """`len(<statements>)` or `<statements>.count(...)`: a number of statements run."""
    if not isinstance(node, ast.Call):
        return False
    seg = _seg(node)
    if isinstance(node.func, ast.Name) and node.func.id == "len" and node.args:
        return bool(_COUNTED.search(_seg(node.args[0])))
    if isinstance(node.func, ast.Attribute) and node.func.attr == "count":
        return bool(_COUNTED.search(_seg(node.func.value))) \
            or bool(_COUNTED.search(seg))
    return False


def scan(path):
    """[(line, kind, source line)] of one test file."""
    with open(path, encoding="utf-8") as handle:
        source = handle.read()
    tree = ast.parse(source, path)
    constants = {t.id for node in tree.body if isinstance(node, ast.Assign)
                 for t in node.targets if isinstance(t, ast.Name)
                 and isinstance(node.value, (ast.Constant, ast.JoinedStr, ast.BinOp))}
    module_names = set()
    for node in tree.body:
        if isinstance(node, ast.Assign) and _makes_text(node.value, set()):
            module_names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    tables = {t.id: node.value for node in tree.body if isinstance(node, ast.Assign)
              for t in node.targets if isinstance(t, ast.Name)}
    lines = source.splitlines()
    hits = []
    golden_module = any(isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "pytestmark"
                                                             for t in node.targets)
                        and _GOLDEN in _seg(node.value) for node in tree.body)
    golden = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) \
                and (golden_module or any(_GOLDEN in _seg(d) for d in node.decorator_list)):
            golden.update(id(n) for n in ast.walk(node))
    funcs = [n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    seen = set()
    for func in funcs:
        names = _text_names(func, module_names)
        # A test's parameters given texts by a table of cases stand for the literals of the table.
        literal = constants | (_text_parameters(func, tables) - names)
        for node in ast.walk(func):
            if isinstance(node, ast.Assert) and node.lineno not in seen:
                seen.add(node.lineno)
                kinds = ["none"] if _none_of_a_kind(node.test) else _kinds(node.test, names, literal, source)
                for kind in kinds:
                    if kind in ("substring", "exact") and id(node) in golden:
                        kind = "golden"
                    hits.append((node.lineno, kind, lines[node.lineno - 1].strip()))
    return hits


def _test_files(paths):
    for top in paths:
        if os.path.isfile(top):
            yield top
            continue
        for folder, _, files in sorted(os.walk(top)):
            for name in sorted(files):
                if name.startswith("test_") and name.endswith(".py"):
                    yield os.path.join(folder, name)


_CPP_SUBSTRING = re.compile(r"\.find\(\"|HasSubstr\(")
_CPP_EXACT = re.compile(r"(EXPECT|ASSERT)_(EQ|STREQ)\((\w+\.)?(sql|Sql|text)\w*\s*,|"
                        r"(EXPECT|ASSERT)_(EQ|STREQ)\(\s*(\w+\()?(\w+\.)?sql\b(?!::)|"
                        r"(EXPECT|ASSERT)_(EQ|STREQ)\([^,]*,\s*\"(SELECT|WITH|INSERT) ")
# A find on an error's text: the message is what such a check promises, not compiled text.
_CPP_MESSAGE = re.compile(r"(\bmessage|\.what\(\))\)?\.find\(")
# A name given an error's text in the same file (`auto orphan = Message(...)`).
_CPP_MESSAGE_NAME = re.compile(r"(\w+)\s*=\s*(Message\(|std::string\(\w+\.what\(\)\))")
# The printer's golden tests, kept on purpose: a suite whose name starts PrinterGolden (TEST or TEST_P).
_CPP_TEST = re.compile(r"^(TEST|TEST_P|TEST_F)\((\w+)\s*,")
_CPP_GOLDEN_SUITE = "PrinterGolden"


def scan_cpp(folder, listing=None):
    """{file: (substring, exact, golden)} of the extension's C++ tests: `sql.find("...")` checks and
    compiled text compared whole with a literal; those inside the printer's golden suite are counted
    apart, and finds on an error's message not at all. `listing`, a list, gets (file, line, kind, text)."""
    found = {}
    if not os.path.isdir(folder):
        return found
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as handle:
            lines = handle.read().splitlines()
        sub = exact = golden = 0
        suite = ""
        messages = {m.group(1) for line in lines for m in _CPP_MESSAGE_NAME.finditer(line)}
        for number, line in enumerate(lines, 1):
            test = _CPP_TEST.match(line)
            if test:
                suite = test.group(2)
            is_sub = bool(_CPP_SUBSTRING.search(line)) and ("EXPECT" in line or "ASSERT" in line) and \
                not _CPP_MESSAGE.search(line) and \
                not any(re.search(r"\b" + re.escape(n) + r"\.find\(", line) for n in messages)
            # (a set of path texts compared whole is a walk's answer, not compiled text)
            is_exact = bool(_CPP_EXACT.search(line)) and "std::set<std::string>" not in line
            if not (is_sub or is_exact):
                continue
            kind = "golden" if suite.startswith(_CPP_GOLDEN_SUITE) else "substring" if is_sub else "exact"
            if kind == "golden":
                golden += 1
            elif kind == "substring":
                sub += 1
            else:
                exact += 1
            if listing is not None:
                listing.append((name, number, kind, line.strip()))
        if sub or exact or golden:
            found[name] = (sub, exact, golden)
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", default=[os.path.join(_ROOT, "tests")])
    parser.add_argument("--list", action="store_true", help="print every assert found, with its line")
    parser.add_argument("--cpp", nargs="?", const=os.path.join(_ROOT, "extension", "test"), default=None,
                        help="also tally the C++ tests' checks on compiled text (folder, default extension/test)")
    args = parser.parse_args(argv)
    totals = {"substring": 0, "exact": 0, "count": 0, "golden": 0, "none": 0, "named": 0}
    pins = ("substring", "exact", "count")
    rows = []
    for path in _test_files(args.paths):
        hits = scan(path)
        if not hits:
            continue
        per = {k: sum(1 for _, kind, _ in hits if kind == k) for k in totals}
        for k, n in per.items():
            totals[k] += n
        rel = os.path.relpath(path, _ROOT)
        rows.append((sum(per[k] for k in pins), rel, per, hits))
    for _, rel, per, hits in sorted(rows, key=lambda r: (-r[0], r[1])):
        print(f"{rel:60} substring {per['substring']:3}  exact {per['exact']:3}  count {per['count']:3}"
              f"  | golden {per['golden']:3}  none {per['none']:3}  named {per['named']:3}")
        if args.list:
            for line, kind, text in hits:
                print(f"    {line:5} {kind:9} {text[:110]}")
    files = sum(1 for pinned, _, _, _ in rows if pinned)
    counting = sum(1 for _, _, per, _ in rows if per["count"])
    print(f"total: substring {totals['substring']}, exact {totals['exact']}, count {totals['count']} "
          f"in {files} files ({counting} files count statements)")
    print(f"kept on purpose: printer goldens {totals['golden']}, nothing sent {totals['none']}, "
          f"counts of one named kind {totals['named']}")
    if args.cpp:
        listing = [] if args.list else None
        cpp = scan_cpp(args.cpp, listing)
        for name, (sub, exact, golden) in sorted(cpp.items(), key=lambda kv: -sum(kv[1][:2])):
            print(f"{name:60} substring {sub:3}  exact {exact:3}  golden {golden:3}")
            for file, line, kind, text in listing or []:
                if file == name:
                    print(f"    {line:5} {kind:9} {text[:110]}")
        print(f"C++ tests: substring {sum(v[0] for v in cpp.values())}, exact {sum(v[1] for v in cpp.values())} "
              f"in {sum(1 for v in cpp.values() if v[0] or v[1])} files; printer goldens "
              f"{sum(v[2] for v in cpp.values())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
