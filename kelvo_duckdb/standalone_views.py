"""Incremental views made through the model's connection follow writes it did not feed them.

A view made with ``sovra_create_incremental_view`` (or its recursive form, and
the rules added to it) holds what was propagated to it: the connection proxy
propagates the rows its own writes change. A write made past the proxy
(another connection or cursor, DuckDB's appender, another thread's raw
connection) reaches no view. So the proxy remembers the statements that made
each payload-free view and, per view, the rows of its base tables as they
stood when the view last held them (the data version's row count and sum of
row hashes per table). Before a statement through ``m.con`` reads a view or
writes, a view whose base tables hold other rows now is made again from its
statements and fed every row its tables hold; after the statement, the
tables' rows are taken as the view's again (the statement's own writes were
propagated, or recorded in ``m.fivm_propagation_failures`` when they could not
be).

Weighted views (``tropical``, ``real``) are fed by the caller with payloads
the tables do not hold: they are not made again. Views whose name is given
as a parameter rather than a literal cannot be named here and are not
followed; nor are the package's own bridged views (``__fivm__...``), which
the bridge rebuilds itself.
"""

from __future__ import annotations

import re
import threading

from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal

__all__ = ["StandaloneViews", "bulk_load"]

_MAKES = re.compile(
    r"\bsovra_(create_incremental_view_recursive|create_incremental_view|add_incremental_view_rule)"
    r"\s*\(\s*'((?:[^']|'')+)'", re.IGNORECASE)
_READS = re.compile(r"\bsovra_fivm_(?:view|view_changes|net_changes|change_version)\s*\(", re.IGNORECASE)
_BASES_SQL = (
    "SELECT table_name, sovra_fivm_views_for_table(table_name), sovra_fivm_boolean_views_for_table(table_name)"
    " FROM duckdb_tables() WHERE database_name = current_database() AND schema_name = current_schema()"
    " AND NOT internal")


def bulk_load(con, view_name, table_name, payload_column=None):
    """Propagate every row of ``table_name`` into ``view_name`` as an insertion, in one statement;
    see ``kelvo_duckdb.fivm.fivm_bulk_load``. Returns the number of rows fed."""
    table_identifier = quote_identifier(table_name)
    cols = [row[0] for row in con.execute("DESCRIBE SELECT * FROM " + table_identifier + ";").fetchall()]
    if not cols:
        raise ValueError("fivm_bulk_load: table '" + table_name + "' not found or has no columns")
    if payload_column is None:
        payload_expr = "'true'"
    else:
        if payload_column.lower() not in [c.lower() for c in cols]:
            raise ValueError(
                "fivm_bulk_load: payload_column '" + payload_column + "' is not a column of '" + table_name + "'"
            )
        payload_expr = "CAST(" + quote_identifier(payload_column) + " AS VARCHAR)"
    values_expr = ", ".join("CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in cols)
    sql = (
        "SELECT sovra_fivm_propagate(" + sql_string_literal(view_name) + ", " + sql_string_literal(table_name)
        + ", 1, [" + values_expr + "], " + payload_expr + ") FROM " + table_identifier + ";"
    )
    return len(con.execute(sql).fetchall())


class StandaloneViews:
    """The views made through one database's proxies, and what each last held.

    ``made``: view name (lower case) -> the statements that made it, in order, each (text, parameters).
    ``bases``: view name -> its base tables, or None for a view that is not followed (a weighted one).
    ``held``: view name -> the data version's contents of its base tables when it last held their rows.
    ``rebuilds`` counts the views made again.
    ``missing``: view name -> the base tables it reads that do not exist now, for a followed view that
    could not be made again for that reason; it is made again once they exist, and until then a
    statement that reads it is refused.
    ``dropped_here``: the views whose base tables a statement through the proxy dropped (no one else
    did it: making such a view again fails without a warning).
    """

    __slots__ = ("made", "bases", "held", "lock", "rebuilds", "missing", "dropped_here")

    def __init__(self):
        self.made = {}
        self.bases = {}
        self.held = {}
        self.lock = threading.RLock()
        self.rebuilds = 0
        self.missing = {}
        self.dropped_here = set()

    def note(self, statements, args, cursor, version):
        """Remember the statements among ``statements`` ((kind, text) pairs, run just now) that made or
        extended a view; the view is taken to hold its base tables' rows as they stand now. ``cursor()``
        gives the cursor to read with (opened only when needed)."""
        touched = []
        single = len(statements) == 1
        for _kind, text in statements:
            for found in _MAKES.finditer(text):
                name = found.group(2).replace("''", "'").lower()
                if name.startswith("__fivm__"):
                    continue
                made = self.made.setdefault(name, [])
                if found.group(1).lower() != "add_incremental_view_rule":
                    # A creation replaces the view with an empty one.
                    made.clear()
                entry = (text, list(args[0]) if single and args and isinstance(args[0], (list, tuple)) else None)
                if not made or made[-1] != entry:
                    made.append(entry)
                touched.append(name)
        if not touched:
            return
        with self.lock:
            self._list_bases(cursor())
            for name in touched:
                self.missing.pop(name, None)
                self.dropped_here.discard(name)
                self._hold(name, version)

    def _list_bases(self, cursor):
        every, payload_free = {}, {}
        for table, views, boolean in cursor.execute(_BASES_SQL).fetchall():
            for view in views or ():
                every.setdefault(str(view).lower(), []).append(table)
            for view in boolean or ():
                payload_free.setdefault(str(view).lower(), []).append(table)
        for name in self.made:
            tables = every.get(name, [])
            self.bases[name] = tables if sorted(tables) == sorted(payload_free.get(name, [])) else None

    def _hold(self, name, version):
        tables = self.bases.get(name)
        if tables is None:
            self.held.pop(name, None)
            return
        self.held[name] = version.contents(frozenset(t.lower() for t in tables))

    @staticmethod
    def wants_views_current(text):
        """Whether the statement ``text``, about to run, needs the views to hold their tables' rows: it
        reads a view or writes rows the proxy feeds them. One statement that only changes a table's
        definition feeds none (the views are made again before the next that does: a view made in
        between, over columns part-way renamed, would fail and be followed no more)."""
        if text is None or _READS.search(text):
            return True
        stripped = _strip_comments(text).rstrip().rstrip(";")
        return not (_DEFINES_ONLY.match(stripped) and ";" not in stripped and not _CALLS.search(stripped))

    @staticmethod
    def concerns(text):
        """Whether the statement ``text`` may read a view or write (and so has to find the views current)."""
        return True if text is None else bool(_READS.search(text)) or _may_write(text)

    def bring_up_to_date(self, cursor, version):  # cursor: as for note()
        """Make again every followed view whose base tables hold other rows than it last held (or that
        was written inside a transaction since). A view whose base table does not exist stays followed
        (``missing``) and is made again once the table exists; one that cannot be made again for another
        reason is no longer followed. Returns [(view, error)] for those, and for a view whose base table
        was dropped past the proxy."""
        failed = []
        if not self.made:
            return failed
        with self.lock:
            for name in list(self.made):
                tables = self.bases.get(name)
                if tables is None:
                    continue
                now = version.contents(frozenset(t.lower() for t in tables))
                if now is not None and now == self.held.get(name):
                    continue
                try:
                    con = cursor()
                    for text, params in self.made[name]:
                        if params is None:
                            con.execute(text).fetchall()
                        else:
                            con.execute(text, params).fetchall()
                    for table in tables:
                        bulk_load(con, name, table)
                except Exception as exc:
                    if is_interrupt_error(exc):
                        raise
                    absent = _absent_tables(cursor(), tables)
                    if absent:
                        if name not in self.missing and name not in self.dropped_here:
                            failed.append((name, exc))
                        self.missing[name] = absent
                        self.held[name] = None
                        continue
                    for kept in (self.made, self.bases, self.held, self.missing):
                        kept.pop(name, None)
                    self.dropped_here.discard(name)
                    failed.append((name, exc))
                    continue
                self.missing.pop(name, None)
                self.dropped_here.discard(name)
                self.rebuilds += 1
                self._hold(name, version)
        return failed

    def refuse_reads_of_missing(self, text):
        """Refuse the statement ``text`` when it reads, by its name, a view whose base table does not
        exist: the rows the view holds are no answer of its query."""
        if not self.missing or text is None:
            return
        for found in _READ_NAMES.finditer(text):
            name = found.group(2).replace("''", "'")
            absent = self.missing.get(name.lower())
            if absent:
                import duckdb

                tables = ", ".join(repr(str(t)) for t in absent)
                raise duckdb.CatalogException(
                    found.group(1) + "(" + sql_string_literal(name) + "): the incremental view " + repr(name)
                    + " reads " + ("table " if len(absent) == 1 else "tables ") + tables + ", which no longer "
                    "exist" + ("s" if len(absent) == 1 else "") + ", so the rows it holds are no answer of its "
                    "query. Create the table again (the view is then made again from the rows its tables hold) "
                    "or make the view again over tables that exist."
                )

    def note_dropped_here(self, cursor):
        """After a statement through the proxy that changed tables' definitions: the followed views whose
        base tables it dropped."""
        if not self.made:
            return
        with self.lock:
            for name in self.made:
                tables = self.bases.get(name)
                if tables and name not in self.missing and _absent_tables(cursor(), tables):
                    self.dropped_here.add(name)

    @staticmethod
    def defines_tables(statements, text):
        """Whether a statement may have changed a table's definition: DuckDB's split of it
        (``statements``) holds an ALTER, CREATE or DROP, or, where it could not be split (None), its
        text ``text`` opens with one of those words."""
        if statements is None:
            return text is None or bool(_DEFINES_ONLY.match(_strip_comments(text)))
        return any(kind in _DEFINES for kind, _text in statements)

    def held_now(self, version, in_transaction, defined=False):
        """After a statement of the proxy's own: its writes reached the views (or were recorded as not
        reaching them), so the views hold their tables' rows as they stand. Inside a transaction the
        committed rows are not what the views were fed: each view is made again once it ends (a
        ROLLBACK takes back rows the views already hold). A change of a table's definition (``defined``,
        see ``defines_tables``) reaches no view: what each view held stays, and a view whose base
        tables it changed is made again before the next statement that reads it."""
        if not self.made:
            return
        with self.lock:
            for name in list(self.made):
                if in_transaction:
                    self.held[name] = None
                elif not defined and self.held.get(name) is not None:
                    self._hold(name, version)


# DuckDB's kinds of statement that change a table's definition (its columns, or the table itself).
_DEFINES = frozenset({"ALTER", "CREATE", "DROP"})
_WRITES = re.compile(r"^\s*(?:select|from|values|describe|show|explain|summarize|pragma\s+show|set|reset)\b",
                     re.IGNORECASE)


_DEFINES_ONLY = re.compile(r"(?:alter|drop|create)\b", re.IGNORECASE)
_CALLS = re.compile(r"\bsovra_\w*\s*\(", re.IGNORECASE)


_READ_NAMES = re.compile(
    r"\b(sovra_fivm_(?:view|view_changes|net_changes|change_version))\s*\(\s*'((?:[^']|'')+)'", re.IGNORECASE)


def _absent_tables(cursor, tables):
    """The tables of ``tables`` that do not exist in the current schema."""
    try:
        rows = cursor.execute(
            "SELECT lower(table_name) FROM duckdb_tables() WHERE database_name = current_database() "
            "AND schema_name = current_schema()").fetchall()
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return []
    present = {row[0] for row in rows}
    return [t for t in tables if str(t).lower() not in present]


def _strip_comments(text):
    return re.sub(r"^\s*(?:--[^\n]*\n\s*|/\*.*?\*/\s*)*", "", text, flags=re.DOTALL)


def _may_write(text):
    stripped = _strip_comments(text)
    if not _WRITES.match(stripped):
        return True
    return bool(_CALLS.search(stripped))
