"""What the extension's edge cache hears of the two-column writes sent through the proxy.

A write of two columns that link entities (a relationship's bridge, or a foreign key of a concept's table
to another concept) tells the extension's edge cache of each pair it wrote, both ways: the write runs with
its pairs read back by RETURNING into a statement that announces them (the write's row count is its
answer), or, where DuckDB refuses that form, with the pairs returned as text and announced after it. The
package's loaders announce the keys they store themselves (``ConnectionProxy.edges_announced_by_caller``).

``EdgeAnnouncer`` is the proxy's collaborator for this: it keeps nothing of its own but which written
columns link entities, under the model's count of schema changes.
"""

from __future__ import annotations

import itertools
import weakref

import duckdb

from kelvo_duckdb.caller_scope import _run_in_callers_scope
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.statement_results import arrow_table
from kelvo_duckdb.statement_scan import (
    _has_comment_or_returning_outside_literals, _matches_outside_literals, _trim_statement)
from kelvo_duckdb.statement_text import (
    _BARE_FROM_RE, _EDGE_ASSIGNMENT_RE, _EDGE_INSERT_HEAD_RE, _EDGE_QUALIFIED_EQ_RE, _EDGE_UPDATE_HEAD_RE,
    _TWO_COLUMN_WRITES, _UNREAD, _remember_text, _split_top_level_commas, _split_top_level_where,
    _strip_leading_ctes)

_EDGE_VIEW_COUNTER = itertools.count(1)


# A two-column write's pairs, read back as ``a`` and ``b``, announced to the edge cache both ways in one
# call a row (the extension's form that takes the values in their own types and announces both directions).
_ANNOUNCE_BOTH_WAYS = "SELECT count(coalesce(sovra_add_edge(?, ?, ?, a, b, true), true)) FROM %s"


# The write itself with its pairs announced both ways in the same statement: the written rows come back
# to the statement, never to Python, in their own types (no cast), and it answers the write's row count
# as DuckDB gives it. Every row is counted, one with a NULL in its pair too (whatever the announcement
# answers for it), and the count reads the announcement's answer, so it is not left out of the plan.
_WRITE_ANNOUNCING_BOTH_WAYS = ('WITH __sovra_written AS (%s) SELECT count(coalesce(sovra_add_edge(%s, %s, %s, a, b, '
                               'true), true)) AS "Count" FROM __sovra_written')


def _pair_returning(plan, as_text=False):
    """The RETURNING clause that reads a two-column write's pair back as ``a`` and ``b``: in the columns'
    own types, or ``as_text`` (rows read back to Python as Arrow, which takes every value as text)."""
    first, second = (quote_identifier(column) for column in plan[3])
    if as_text:
        return " RETURNING CAST(%s AS VARCHAR) AS a, CAST(%s AS VARCHAR) AS b" % (first, second)
    return " RETURNING %s AS a, %s AS b" % (first, second)


def _announcing_write(plan, trimmed):
    """The two-column write ``trimmed`` (the plan ``EdgeAnnouncer.capture_plan`` read off it) with its pairs
    announced both ways in its own statement, answering its row count."""
    names = [sql_string_literal(name) for name in (plan[0], plan[1], plan[2])]
    return _WRITE_ANNOUNCING_BOTH_WAYS % tuple([trimmed + _pair_returning(plan)] + names)


def _two_column_write(kind, body):
    """(table, first column, second column, returned pair) of a two-column INSERT or UPDATE, else None."""
    key = (kind, body)
    found = _TWO_COLUMN_WRITES.get(key, _UNREAD)
    if found is _UNREAD:
        found = _remember_text(_TWO_COLUMN_WRITES, key, _read_two_column_write(kind, body))
    return found


def _read_two_column_write(kind, body):
    if kind == "INSERT":
        m = _EDGE_INSERT_HEAD_RE.match(body)
        if m is None:
            return None
        table, col1, col2 = m.group(1), m.group(2), m.group(3)
        return (table, col1, col2, (col1, col2))
    m = _EDGE_UPDATE_HEAD_RE.match(body)
    if m is None:
        return None
    table = m.group(1)
    before_where, predicate, _ = _split_top_level_where(body)
    if before_where is None or predicate is None:
        return None
    set_list = before_where[m.end():]
    has_from = next(_matches_outside_literals(_BARE_FROM_RE, set_list), None)
    if has_from is not None:
        set_list = set_list[:has_from.start()]
    assignments = _split_top_level_commas(set_list)
    if len(assignments) != 1:
        return None
    am = _EDGE_ASSIGNMENT_RE.match(assignments[0])
    if am is None:
        return None
    set_col = am.group(1)
    if has_from is not None:
        pm = _EDGE_QUALIFIED_EQ_RE.match(predicate)
        if pm is None:
            return None
        key_col = pm.group(1)
        return (table, key_col, set_col, (key_col, set_col))
    pm = _EDGE_ASSIGNMENT_RE.match(predicate)
    if pm is None:
        return None
    where_col = pm.group(1)
    return (table, set_col, where_col, (set_col, where_col))


def _links_entities(model, table, columns):
    """Whether ``table`` (lower case) is a relationship's bridge of ``model``, or one of ``columns`` (lower
    case) a foreign key of that concept's table to another concept."""
    for concept in list(concepts_by_name(model).values()):
        for prop in list(getattr(concept, "properties", {}).values()):
            mapping = getattr(prop, "mapped_to", None)
            if mapping is None or not getattr(prop, "is_concept_to_concept", False):
                continue
            bridge = getattr(mapping, "table_name", None)
            if bridge is not None and str(bridge).lower() == table:
                return True
            column = getattr(mapping, "column_name", None)
            if (bridge is None and column is not None and str(column).lower() in columns
                    and str(getattr(concept, "table_name", "")).lower() == table):
                return True
    return False


class EdgeAnnouncer:
    """Announces to the extension's edge cache the pairs the two-column writes of one proxy wrote."""

    def __init__(self, proxy):
        # Weak: a proxy the caller lets go of (a cursor's) is freed at once, closing its connection, as it
        # was before it had collaborators; a reference back to it would hold it until a garbage collection.
        self._proxy = weakref.proxy(proxy)
        # (the model's schema count, {(table, first column, second column): whether they link entities}).
        self._linking = None

    def capture_plan(self, kind, trimmed):
        """(table, first column, second column, returned pair) for a two-column write.

        Only a text that DuckDB reports as exactly one INSERT or UPDATE and that
        carries no comment or RETURNING of its own is considered; the written
        pair is read back with RETURNING and announced as bound parameters.
        Anything else is skipped.
        """
        if kind not in ("INSERT", "UPDATE"):
            return None
        if getattr(self._proxy.edge_scope, "depth", 0):
            return None
        model = self._proxy.model
        if model is not None and not getattr(model, "extension_loaded", True):
            return None
        if _has_comment_or_returning_outside_literals(trimmed):
            return None
        plan = _two_column_write(kind, _strip_leading_ctes(trimmed))
        if plan is None or not self.links_entities(plan[0], plan[1], plan[2]):
            return None
        return plan

    def links_entities(self, table, first, second):
        """Whether a write of these two columns of ``table`` can link two entities: the table is a
        relationship's bridge, or one column is a foreign key to a concept. Only such pairs are announced;
        reading back any other pair (a property set from a frame, say) would cost many times the write.

        The answer is kept under the model's count of schema changes (every declaration, and every change
        of where the model stores one, moves it): finding it walks every property of every concept, some
        tens of microseconds a write in a model of a few hundred properties."""
        model = self._proxy.model
        if model is None:
            return True
        key = (table.lower(), first.lower(), second.lower())
        count = getattr(getattr(model, "state", None), "schema_changes", None)
        kept = self._linking
        if count is not None and kept is not None and kept[0] == count:
            found = kept[1].get(key)
            if found is not None:
                return found
        found = _links_entities(model, key[0], {key[1], key[2]})
        if count is not None:
            if kept is None or kept[0] != count:
                kept = self._linking = (count, {})
            kept[1][key] = found
        return found

    def run_capture(self, plan, trimmed, query, args, kwargs):
        """Run the write with its announced pair read back.

        Returns (count, None) when the write announced its pairs itself (the number of rows it wrote),
        (rows, None), rows an Arrow table with the text columns ``a`` and ``b`` (read as Arrow: a frame
        of text columns makes a Python string of every value), when the write could only be run with
        them returned, or (None, result) when the pair could not be read back and the statement ran
        as written.
        """
        con = self._proxy.thread_connection()
        if self._proxy.refusal_ends_transaction(ask=True):
            # Each form tried below may be refused while it binds, which would end the caller's transaction
            # here: the write runs as written, its pairs unread (its table counts as changed).
            return None, _run_in_callers_scope(con.execute, (query,) + args, kwargs, seen_first=True)
        try:
            # The caller's parameters all sit in the write, which comes first. Its count is read here:
            # the write is a SELECT's now, and DuckDB runs a SELECT's rest only as its result is read,
            # so a result handed on unread would leave the write unfinished (and undone with the
            # cursor that holds it).
            counted = _run_in_callers_scope(
                con.execute, (_announcing_write(plan, trimmed),) + args, kwargs).fetchall()
            return counted[0][0], None
        except (duckdb.BinderException, duckdb.ParserException, duckdb.CatalogException):
            # Refused while parsing or binding, before anything ran (a write DuckDB does not take as a
            # common table expression, a pair it cannot return, no announcing function): the write
            # runs alone below.
            pass
        try:
            _run_in_callers_scope(con.execute, (trimmed + _pair_returning(plan, as_text=True),) + args, kwargs)
        except Exception as exc:
            # A pair the target table cannot return (a column of the FROM
            # table, say) is refused while parsing or binding, before anything
            # ran: run the statement as written and announce nothing.
            if not isinstance(exc, (duckdb.BinderException, duckdb.ParserException)):
                raise
            return None, _run_in_callers_scope(con.execute, (query,) + args, kwargs)
        return arrow_table(con), None

    def run_announcing_many(self, attr, args, kwargs, stmt, statements):
        """``executemany`` of a two-column write with each parameter set's pairs announced by its own
        statement, as ``execute`` announces them; _UNREAD when the text is no such write, or when DuckDB
        refuses it so while parsing or binding (before any set ran): it then runs as written. DuckDB runs
        every set to its end (the last set's count, DuckDB's answer for the write, is the result)."""
        trimmed = _trim_statement(stmt)
        plan = self.capture_plan(statements[0][0], trimmed)
        if plan is None or self._proxy.refusal_ends_transaction(ask=True):
            # (A refused form would end the caller's transaction: the write runs as written.)
            return _UNREAD
        try:
            return _run_in_callers_scope(attr, (_announcing_write(plan, trimmed),) + tuple(args[1:]), kwargs,
                                         single=True)
        except (duckdb.BinderException, duckdb.ParserException, duckdb.CatalogException):
            return _UNREAD

    def announce(self, plan, rows):
        if rows is None or isinstance(rows, int) or len(rows) == 0:
            # An int: the write announced its own pairs (see ``run_capture``).
            return
        table, col1, col2 = plan[0], plan[1], plan[2]
        con = self._proxy.thread_connection()
        name = "__sovra_edge_rows_%d" % next(_EDGE_VIEW_COUNTER)
        con.register(name, rows)
        try:
            # Both directions in one scan of the rows; counted, so no row comes back to Python.
            con.execute(_ANNOUNCE_BOTH_WAYS % quote_identifier(name), [table, col1, col2]).fetchall()
        except Exception:
            # No extension, or a pair it does not know: the cache is a hint.
            pass
        finally:
            con.unregister(name)
