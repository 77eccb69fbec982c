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


def postprocess_sql(res_sql):
    """Apply every text repair, in order, to the SQL of one compile."""
    sql = res_sql if isinstance(res_sql, str) else str(res_sql)


    return sql


