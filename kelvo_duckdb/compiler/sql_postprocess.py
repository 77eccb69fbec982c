"""Text-level repairs of the SQL that the extension's compiler returns.

Every function here is pure: text in, text out, no state and no errors of its
own. Each works on characters, not on a parsed tree, and returns its argument
unchanged whenever the text does not have the shape it repairs.

All scanning is done on masked copies of the text in which the contents of
string literals (and, where a scanner only looks at structure, of quoted
identifiers) are blanked out character for character. Offsets therefore stay
the same, and a value such as 'a UNION ALL b', 'NOT(' or ')' held in the data
never counts as SQL: it cannot open a block, close a parenthesis, split a
conjunct or match a keyword.
"""

import re
from kelvo_duckdb.statement_scan import _skip_literal

_MASK = "\x01"

_UNION_ALL_RE = re.compile(r"\bUNION\s+ALL\b", re.IGNORECASE)
_SET_OPERATION_RE = re.compile(r"\s+(?:UNION|INTERSECT|EXCEPT)(?:\s+ALL)?\s+", re.IGNORECASE)
_WHERE_RE = re.compile(r"\bWHERE\b", re.IGNORECASE)
_OR_RE = re.compile(r"\bOR\b", re.IGNORECASE)
_BETWEEN_RE = re.compile(r"\bBETWEEN\b", re.IGNORECASE)
_AND_SEP = " AND "
_SELECT_START_RE = re.compile(r"\s*SELECT\b", re.IGNORECASE)
_WITH_START_RE = re.compile(r"\s*WITH\b", re.IGNORECASE)
_SELECT_RE = re.compile(r"\bSELECT\b", re.IGNORECASE)
_FROM_RE = re.compile(r"\bFROM\s+", re.IGNORECASE)
_DISTINCT_FROM_RE = re.compile(r"\bDISTINCT\s+FROM\b", re.IGNORECASE)
_ANTI_WHERE_END_RE = re.compile(
    r"\b(?:GROUP\s+BY|HAVING|QUALIFY|ORDER\s+BY|LIMIT|WINDOW)\b", re.IGNORECASE
)
_AS_ALIAS_RE = re.compile(r'AS "(\w+)"')
_ANTI_MARKER = 'NOT(EXISTS (SELECT 1 FROM "'
_ANTI_INNER_RE = re.compile(r'EXISTS \(SELECT 1 FROM "(\w+)" WHERE (.*)\)\Z', re.DOTALL)


# --- masking ---------------------------------------------------------------------------


def _masks(sql):
    """``(literals_masked, all_masked)`` copies of ``sql``, or None when a quote is left open.

    In the first copy the contents of string literals are blanked; in the second
    the contents of quoted identifiers as well. Quote characters stay, so offsets
    and token boundaries are those of ``sql``.
    """
    lit = list(sql)
    allm = list(sql)
    i = 0
    n = len(sql)
    while i < n:
        ch = sql[i]
        if ch == "'" or ch == '"':
            end, closed = _skip_literal(sql, i)
            if not closed:
                return None
            for k in range(i + 1, end - 1):
                allm[k] = _MASK
                if ch == "'":
                    lit[k] = _MASK
            i = end
            continue
        i += 1
    return "".join(lit), "".join(allm)


def _depths(masked):
    """Parenthesis depth before each character (one extra entry for the end)."""
    out = [0] * (len(masked) + 1)
    d = 0
    for i, ch in enumerate(masked):
        out[i] = d
        if ch == "(":
            d += 1
        elif ch == ")":
            d -= 1
    out[len(masked)] = d
    return out


def _block_end(masked, depth, start):
    """First ")" after ``start`` that closes a parenthesis opened before it, else the end."""
    base = depth[start]
    for i in range(start, len(masked)):
        if masked[i] == ")" and depth[i] == base:
            return i
    return len(masked)


def _first_at_depth(pattern, masked, depth, start, end, base):
    """First match of ``pattern`` in ``masked[start:end]`` that stands at depth ``base``."""
    for m in pattern.finditer(masked, start, end):
        if depth[m.start()] == base:
            return m
    return None


def _has_at_depth(pattern, masked, depth, start, end, base):
    return _first_at_depth(pattern, masked, depth, start, end, base) is not None


def _closing_paren(masked, open_idx):
    """Index of the ")" that closes the "(" at ``open_idx``, or -1."""
    d = 0
    for i in range(open_idx, len(masked)):
        ch = masked[i]
        if ch == "(":
            d += 1
        elif ch == ")":
            d -= 1
            if d == 0:
                return i
    return -1


def _conjunct_spans(masked, start, end):
    """Trimmed ``(start, end)`` spans of the top-level AND operands of ``masked[start:end]``.

    Splits at " AND " (any letter case) at depth 0, except the AND that closes a
    BETWEEN at the same depth, which stays inside its conjunct.
    """
    spans = []
    d = 0
    pending_between = 0
    cur = start
    i = start
    while i < end:
        ch = masked[i]
        if ch == "(":
            d += 1
        elif ch == ")":
            d -= 1
        if (
            d == 0 and ch in "bB" and _BETWEEN_RE.match(masked, i)
            and (i == 0 or not _is_word(masked[i - 1]))
        ):
            pending_between += 1
        if d == 0 and masked[i:i + 5].upper() == _AND_SEP and i + 5 <= end:
            if pending_between:
                pending_between -= 1
            else:
                spans.append(_trim(masked, cur, i))
                cur = i + 5
                i += 5
                continue
        i += 1
    if cur < end:
        spans.append(_trim(masked, cur, end))
    return spans


def _is_word(ch):
    return ch.isalnum() or ch == "_"


def _trim(text, a, b):
    while a < b and text[a].isspace():
        a += 1
    while b > a and text[b - 1].isspace():
        b -= 1
    return a, b


def _split_blocks(sql, masked):
    """The texts between UNION ALL separators that stand outside quotes."""
    blocks = []
    last = 0
    for m in _UNION_ALL_RE.finditer(masked):
        blocks.append(sql[last:m.start()])
        last = m.end()
    blocks.append(sql[last:])
    return blocks


# --- the pipeline ----------------------------------------------------------------------


def postprocess_sql(res_sql):
    """Apply every text repair, in order, to the SQL of one compile."""
    sql = res_sql if isinstance(res_sql, str) else str(res_sql)

    # Each member of a set operation has a FROM and WHERE of its own: the negation
    # rewrite works on one member at a time.
    return "".join(
        piece if is_separator else _rewrite_negations(piece)
        for piece, is_separator in _set_operation_pieces(sql)
    )


def _set_operation_pieces(sql):
    """``(text, is_separator)`` pieces of ``sql``: its set-operation members and the
    keywords between them (``UNION [ALL]``, ``INTERSECT [ALL]``, ``EXCEPT [ALL]`` outside
    parentheses and quotes), each with single spaces around it."""
    masks = _masks(sql)
    if masks is None:
        return [(sql, False)]
    masked = masks[1]
    depth = _depths(masked)
    pieces = []
    last = 0
    for found in _SET_OPERATION_RE.finditer(masked):
        if depth[found.start()] != 0:
            continue
        pieces.append((sql[last:found.start()], False))
        pieces.append((" " + " ".join(sql[found.start():found.end()].split()).upper() + " ", True))
        last = found.end()
    pieces.append((sql[last:], False))
    return pieces


def _rewrite_negations(sql):
    """The ANTI JOIN rewrite of one set-operation member."""
    masks = _masks(sql)
    if masks is not None and _ANTI_MARKER in masks[1]:
        out = []
        for block in _split_blocks(sql, masks[1]):
            while _ANTI_MARKER in block:
                rewritten = rewrite_anti_semijoin_exists(block)
                if rewritten == block:
                    break
                block = rewritten
            out.append(block)
        sql = " UNION ALL ".join(out)

    return sql


# --- negation-only aliases -------------------------------------------------------------


def _locate_from_where(sql, masks):
    """``(from_match, where_idx, block_end)`` of the block's own FROM ... WHERE, or None."""
    m = masks[1]
    if _DISTINCT_FROM_RE.search(m):
        return None
    depth = _depths(m)
    block_end = _block_end(m, depth, 0)
    if _SELECT_START_RE.match(m):
        select_start = 0
    elif _WITH_START_RE.match(m):
        # The statement's own SELECT follows the common table expressions.
        main = _first_at_depth(_SELECT_RE, m, depth, 0, block_end, 0)
        if main is None:
            return None
        select_start = main.start()
    else:
        return None
    frm = _first_at_depth(_FROM_RE, m, depth, select_start, block_end, 0)
    if frm is None:
        return None
    where = _first_at_depth(_WHERE_RE, m, depth, frm.end(), block_end, 0)
    if where is None or where.start() == frm.end() or not m[where.start() - 1].isspace():
        return None
    return frm, where.start(), block_end, depth


# --- correlated NOT EXISTS to ANTI JOIN ------------------------------------------------


def rewrite_anti_semijoin_exists(sql_str):
    """Turn the block's first correlated ``NOT(EXISTS (SELECT 1 FROM "T" WHERE c))`` conjunct
    into ``ANTI JOIN "T" AS "T_anti<n>" ON (c)``."""
    masks = _masks(sql_str)
    if masks is None:
        return sql_str
    lit, m = masks
    idx = m.find(_ANTI_MARKER)
    if idx < 0:
        return sql_str
    located = _locate_from_where(sql_str, masks)
    if located is None:
        return sql_str
    frm, where_kw_start, block_end, depth = located
    if idx < where_kw_start or depth[idx] != 0:
        return sql_str
    open_idx = idx + 3
    close_idx = _closing_paren(m, open_idx)
    if close_idx < 0 or close_idx >= block_end:
        return sql_str
    end_kw = _first_at_depth(_ANTI_WHERE_END_RE, m, depth, close_idx, block_end, 0)
    where_end = end_kw.start() if end_kw is not None else block_end
    content_start = where_kw_start + 5
    if _has_at_depth(_OR_RE, m, depth, content_start, where_end, 0):
        return sql_str
    if (idx, close_idx + 1) not in _conjunct_spans(m, content_start, where_end):
        return sql_str

    inner = sql_str[open_idx + 1:close_idx]
    found = _ANTI_INNER_RE.match(inner)
    if found is None:
        return sql_str
    inner_masked = m[open_idx + 1:close_idx]
    if _closing_paren(inner_masked, 7) != len(inner_masked) - 1:
        return sql_str
    table_name = found.group(1)
    cond_start = open_idx + 1 + found.start(2)
    cond_end = open_idx + 1 + found.end(2)

    existing = set(_AS_ALIAS_RE.findall(lit))
    counter = 1
    alias = table_name + "_anti1"
    while alias in existing:
        counter += 1
        alias = table_name + "_anti" + str(counter)

    target = '"' + table_name + '".'
    pieces = []
    last = cond_start
    pos = lit.find(target, cond_start, cond_end)
    while pos >= 0:
        if pos == 0 or lit[pos - 1] != '"':
            pieces.append(sql_str[last:pos])
            pieces.append('"' + alias + '".')
            last = pos + len(target)
        pos = lit.find(target, pos + len(target), cond_end)
    pieces.append(sql_str[last:cond_end])
    aliased_cond = "".join(pieces)

    before = sql_str[where_kw_start + 5:idx]
    after = sql_str[close_idx + 1:where_end]
    stripped = before.rstrip()
    if stripped[-3:].upper() == "AND" and (len(stripped) == 3 or stripped[-4].isspace()):
        before = stripped[:-3]
    else:
        lead = after.lstrip()
        if lead[:3].upper() == "AND" and (len(lead) == 3 or lead[3].isspace()):
            after = lead[3:]
    new_where_body = (before + after).strip()
    tail = sql_str[where_end:]

    new_sql = (
        sql_str[:where_kw_start] + 'ANTI JOIN "' + table_name + '" AS "' + alias + '" ON ('
        + aliased_cond + ") "
    )
    if new_where_body:
        new_sql += "WHERE " + new_where_body
    if tail:
        if new_where_body:
            new_sql += " "
        new_sql += tail
    return new_sql
