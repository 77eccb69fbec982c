"""Text-level repairs of the SQL that the extension's compiler returns.

Every function here is pure: text in, text out, no state and no errors of its
own. Each works on characters, not on a parsed tree, and returns its argument
unchanged whenever the text does not have the shape it repairs.

Scanning is done on masked copies of the text in which the contents of string
literals (and, where a scanner only looks at structure, of quoted identifiers)
are blanked out character for character. Offsets therefore stay the same, and a
value held in the data never counts as SQL.
"""

import re
from kelvo_duckdb.statement_scan import _skip_literal

_MASK = "\x01"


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


# --- the pipeline ----------------------------------------------------------------------


def postprocess_sql(res_sql, text_columns=()):
    """Apply every text repair, in order, to the SQL of one compile.

    ``text_columns``: column names whose table-qualified references are read as
    text (``|| ''``); the caller names only columns stored as text.
    """
    sql = res_sql if isinstance(res_sql, str) else str(res_sql)

    for column in text_columns or ():
        if column and ('"' + column + '"') in sql:
            sql = _coerce_text_column(sql, column)

    return sql


def _coerce_text_column(sql, column):
    masks = _masks(sql)
    if masks is None:
        return sql
    lit = masks[0]
    target = '"' + column + '"'
    # Bare names are the table's columns only in a statement with no sub-query: one SELECT.
    bare_ok = len(re.findall(r"\bSELECT\b", masks[1].upper())) == 1
    pieces = []
    last = 0
    start = 0
    while True:
        i = lit.find(target, start)
        if i < 0:
            break
        end = i + len(target)
        start = end
        # A whole quoted name: the closing quote is not the first half of a doubled quote.
        if end < len(lit) and lit[end] in '".':
            continue
        # A column reference: qualified ("t"."c"), or bare in a statement over one table, where it is
        # not the name an item is selected under or a source's name.
        if i > 0 and lit[i - 1] != ".":
            before = lit[:i].rstrip().upper()
            if not bare_ok or lit[i - 1] == '"' or re.search(r"(^|[^\w\"])(AS|FROM|JOIN)$", before):
                continue
        pieces.append(sql[last:end])
        pieces.append(" || ''")
        last = end
        start = end
    pieces.append(sql[last:])
    return "".join(pieces)

