"""The quote-aware scanners of statement texts: a keyword, separator or match counts only outside string
literals, quoted identifiers and dollar-quoted bodies, and a text whose literal runs to its end makes every
caller take its conservative road. Pure functions over texts, with the patterns that name a plain write's
target and parts.

The connection proxy reads statements with them, and so does the announcement of a write's rows to the
kept graphs (graph_journal).
"""

import itertools
import re

_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")


def _is_word_char(ch):
    return ch == "_" or ch.isalnum()


def _skip_literal(sql, i):
    """(end, terminated) of the literal that starts at `i`, or None."""
    ch = sql[i]
    n = len(sql)
    if ch == "$":
        m = _DOLLAR_QUOTE_RE.match(sql, i)
        if m is None:
            return None
        tag = m.group(0)
        close = sql.find(tag, m.end())
        if close < 0:
            return (n, False)
        return (close + len(tag), True)
    if ch != "'" and ch != '"':
        return None
    escape = (
        ch == "'"
        and i > 0
        and sql[i - 1] in ("e", "E")
        and (i == 1 or not _is_word_char(sql[i - 2]))
    )
    j = i + 1
    if not escape:
        # A doubled quote stands for itself; the first single one closes the literal.
        while True:
            close = sql.find(ch, j)
            if close < 0:
                return (n, False)
            if close + 1 < n and sql[close + 1] == ch:
                j = close + 2
                continue
            return (close + 1, True)
    while j < n:
        c = sql[j]
        if c == "\\":
            j += 2
            continue
        if c == ch:
            if j + 1 < n and sql[j + 1] == ch:
                j += 2
                continue
            return (j + 1, True)
        j += 1
    return (n, False)


_SCAN_STOP_RE = re.compile(r"[()'\"$]")


# Statements come back with the same text (a parameterised write, the package's own statements):
# the scans of the last few texts are kept. Texts longer than this are scanned every time.
_SCAN_MEMO_TEXT = 4096
_SCAN_MEMO_SIZE = 256
_SCANNED = {}
_POSITIONS = {}
_COMMENTED = {}


def _remember_scan(memo, stmt, value):
    if len(stmt) <= _SCAN_MEMO_TEXT:
        if len(memo) >= _SCAN_MEMO_SIZE:
            memo.clear()
        memo[stmt] = value
    return value


def _scan_outside_literals(stmt):
    """(positions, complete): (index, depth) of every character outside literals. The list is shared by
    every caller that scans the same text: read it, never change it."""
    found = _SCANNED.get(stmt)
    if found is not None:
        return found
    return _remember_scan(_SCANNED, stmt, _scan(stmt))


def _scan(stmt):
    positions = []
    depth = 0
    i = 0
    n = len(stmt)
    search = _SCAN_STOP_RE.search
    while i < n:
        found = search(stmt, i)
        stop = n if found is None else found.start()
        if stop > i:
            # A run of characters that neither start a literal nor move the depth.
            positions.extend(zip(range(i, stop), itertools.repeat(depth)))
            i = stop
            if i >= n:
                break
        ch = stmt[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        else:
            span = _skip_literal(stmt, i)
            if span is not None:
                if not span[1]:
                    return positions, False
                i = span[0]
                continue
        positions.append((i, depth))
        i += 1
    return positions, True


def _positions_outside_literals(stmt):
    found = _POSITIONS.get(stmt)
    if found is not None:
        return found[0]
    positions, complete = _scan_outside_literals(stmt)
    allowed = frozenset(i for i, _ in positions) if complete else None
    return _remember_scan(_POSITIONS, stmt, (allowed,))[0]


def _matches_outside_literals(pattern, stmt):
    """Matches of `pattern` that start outside literals (all of them when unscannable)."""
    matches = list(pattern.finditer(stmt))
    if not matches:
        return
    allowed = _positions_outside_literals(stmt)
    for m in matches:
        if allowed is None or m.start() in allowed:
            yield m


def _word_at(stmt, i, word):
    end = i + len(word)
    if stmt[i:end].lower() != word:
        return False
    if i > 0 and _is_word_char(stmt[i - 1]):
        return False
    if end >= len(stmt):
        return True
    return not _is_word_char(stmt[end])


def _has_comment_or_returning_outside_literals(stmt):
    """True when `stmt` carries a comment or a RETURNING word outside literals."""
    found = _COMMENTED.get(stmt)
    if found is None:
        found = _remember_scan(_COMMENTED, stmt, _finds_comment_or_returning(stmt))
    return found


def _finds_comment_or_returning(stmt):
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return True
    for i, _ in positions:
        ch = stmt[i]
        if ch == "-" and stmt[i:i + 2] == "--":
            return True
        if ch == "/" and stmt[i:i + 2] == "/*":
            return True
        if ch in ("r", "R") and _word_at(stmt, i, "returning"):
            return True
    return False


def _trim_statement(text):
    """Text with trailing whitespace and trailing semicolons removed."""
    trimmed = text.rstrip()
    while trimmed.endswith(";"):
        trimmed = trimmed[:-1].rstrip()
    return trimmed


_FIVM_NAME = r'(?:"(?:[^"]|"")*"|[A-Za-z0-9_\-]+)'
_FIVM_TARGET_RE = re.compile(
    r"\s*(INSERT\s+(?:OR\s+IGNORE\s+)?INTO|INSERT\s+OR\s+REPLACE\s+INTO|DELETE\s+FROM|UPDATE)\s+"
    r"(?:(" + _FIVM_NAME + r")\s*\.\s*)?(" + _FIVM_NAME + r")(?=[\s(;]|$)", re.IGNORECASE)


_FIVM_UPDATE_RE = re.compile(
    r"\s*UPDATE\s+(?:" + _FIVM_NAME + r"\s*\.\s*)?" + _FIVM_NAME
    + r"(?:\s+(?:AS\s+)?(?!SET\b)(" + _FIVM_NAME + r"))?\s+SET\s+(.*?)(?:\s+WHERE\s+(.*))?\s*$",
    re.IGNORECASE | re.DOTALL)
_FIVM_DECLINE_RE = re.compile(r"\b(?:ON\s+CONFLICT|RETURNING)\b", re.IGNORECASE)
_FIVM_FROM_RE = re.compile(r"\bFROM\b", re.IGNORECASE)
_PARAM_RE = re.compile(r"\?|\$\w+")


def _update_parts(stmt):
    """(alias, set list, condition) of a plain ``UPDATE``, the condition None where it has none; None when
    the text is no such statement or cannot be scanned. Its WHERE is the first outside literals and brackets:
    a value such as ``'a where b'`` or a sub-query's own WHERE in the SET list is not it."""
    u = _FIVM_UPDATE_RE.match(stmt)
    if u is None:
        return None
    alias = u.group(1)
    start = u.start(2)
    if u.group(3) is None:
        return alias, u.group(2), None
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    for i, depth in positions:
        if (i >= start and depth == 0 and stmt[i] in "wW" and _word_at(stmt, i, "where")
                and i > start and stmt[i - 1].isspace()):
            where = stmt[i + len("where"):].strip()
            if not where:
                return None
            return alias, stmt[start:i].rstrip(), where
    return alias, stmt[start:].rstrip(), None


def _matches_any_outside_literals(pattern, stmt):
    return next(_matches_outside_literals(pattern, stmt), None) is not None


def _unquote_name(name):
    if name.startswith('"'):
        return name[1:-1].replace('""', '"')
    return name
