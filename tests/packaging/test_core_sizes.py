"""The extension's core stays in pieces a reader can hold: no source file over 1,500 lines and no
function over 200 lines (a function measured from the line of its header to its closing brace; a class
body or a namespace is not a function, a lambda counts with the function it is written in)."""

import os
import re

import pytest

_CORE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "extension", "core")
MAX_FILE_LINES = 1500
MAX_FUNCTION_LINES = 200

_NOT_A_FUNCTION = re.compile(r"\b(namespace|class|struct|union|enum)\b[^;{}()]*$|=\s*$|\b(if|for|while|switch|catch)\s*\(")


def _blank_comments_and_literals(text):
    """The text with comments, string and character literals replaced by spaces (newlines kept), so
    braces in them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delimiter = text[i + 2:open_paren]
            j = text.find(")" + delimiter + '"', open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_lengths(text):
    """[(first line, line count, name)] of each function body that is not inside another function."""
    code = _blank_comments_and_literals(text)
    found = []
    stack = []  # per open brace: a function (first line, name), True inside one, False otherwise
    header_start = 0  # where the text since the last ; { or } outside parentheses begins
    parens = 0  # parentheses open outside functions: a brace there is a default argument's {}
    for i, c in enumerate(code):
        inside = bool(stack) and bool(stack[-1])  # a function's inner braces stay inside it
        if not inside and c in "()":
            parens += 1 if c == "(" else -1
        elif not inside and parens > 0:
            continue
        elif c == "{":
            if inside:
                stack.append(True)
            else:
                header = code[header_start:i].strip()
                if re.search(r"\)[\w\s:&*<>,\->]*$", header) and not _NOT_A_FUNCTION.search(header):
                    first_line = code.count("\n", 0, code.index(header, header_start)) + 1
                    name = re.search(r"([~\w:]+)\s*\(", header)
                    stack.append((first_line, name.group(1) if name else "?"))
                else:
                    stack.append(False)
            header_start = i + 1
        elif c == "}":
            top = stack.pop() if stack else False
            if isinstance(top, tuple):
                found.append((top[0], code.count("\n", 0, i) + 1 - top[0] + 1, top[1]))
            header_start = i + 1
        elif c == ";":
            header_start = i + 1
    return found


def _core_sources():
    """The core's hand-written sources (a generated table, *.inc, is data)."""
    for folder, _dirs, files in sorted(os.walk(_CORE)):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                yield os.path.join(folder, name)


def _read(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    return text.count("\n") + (0 if text.endswith("\n") else 1), text


def test_the_measure_finds_functions_and_skips_classes_and_literals():
    text = (
        "namespace a {\n"
        "struct S {\n"
        "  int f() const {\n"
        "    return 1;\n"
        "  }\n"
        "};\n"
        "static const char *k = \"{{{\";\n"
        "int g(int x) {  // }\n"
        "  auto h = [&](int y) {\n"
        "    return y;\n"
        "  };\n"
        "  if (x) {\n"
        "  }\n"
        "  return h(x);\n"
        "}\n"
        "std::string T::Name(const R &r, std::map<int, int> m = {}) const\n"
        "    /* { */ {\n"
        "  return R\"x(})x\";\n"
        "}\n"
        "}\n"
    )
    assert function_lengths(text) == [(3, 3, "f"), (8, 8, "g"), (16, 4, "T::Name")]


@pytest.mark.parametrize("path", list(_core_sources()), ids=lambda p: os.path.relpath(p, _CORE))
def test_core_source_sizes(path):
    name = os.path.relpath(path, _CORE).replace(os.sep, "/")
    lines, text = _read(path)
    assert lines <= MAX_FILE_LINES, f"{name} has {lines} lines (at most {MAX_FILE_LINES}); split it along its seams"
    long = [(first, count, function) for first, count, function in function_lengths(text)
            if count > MAX_FUNCTION_LINES]
    assert not long, (f"{name}: functions over {MAX_FUNCTION_LINES} lines: "
                      + ", ".join(f"{function} at line {first} ({count} lines)" for first, count, function in long))
