"""The tables of a restricted evaluation: where its rows are written and read, apart from the rules' answer.

An evaluation narrowed by magic sets to the identifiers a query pins derives rows that are complete for
those identifiers only. They answer that query and nothing else, so they are never written where anyone
reads the rules' answer: before the engine runs, each table the restricted rules' heads write gets a
table of the evaluation's own in its place (an empty copy of a table the rules rewrite whole, a copy of a
concept's rows where the rules write columns of them or add to them), and the connection's
``sovra_restricted_tables`` setting makes the rule engine write, and the query's compile read, those
tables instead. The heads' own tables keep what they held: the last complete answer, for another
connection, a statement through ``m.con`` or a reopened file, even when the process dies in between.
Once the query has run, the setting is reset and the tables are dropped (``end``).

A table of this kind outlives its evaluation only in a file whose process was killed; the next
restricted evaluation on that database drops it (``_sweep``): only one process writes a database file,
so a table of this kind that no evaluation of this process holds is a dead process's.
"""

import itertools
import os
import threading

from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.compiler.datalog_catalog_sync import rule_name

_PREFIX = "__sovra_restricted_"
_HEAD_TABLES = "SELECT sovra_datalog_head_tables(?::VARCHAR[])"
_SETTING = "sovra_restricted_tables"
# The engine's own table of the entities its rules created in a table: this, then the table's name.
_ENTITIES = "sovra_rule_entities_"

# The tables this process's restricted evaluations hold now (lower case), and the numbers that keep two of
# them apart.
_LIVE = set()
_LIVE_LOCK = threading.Lock()
_NUMBERS = itertools.count(1)


def _connection(model):
    """The DuckDB connection the calling thread's statements run on, or None when the model's connection
    cannot say (the setting must reach the connection the evaluation and the query's compile run on)."""
    thread_connection = getattr(model.con, "thread_connection", None)
    return thread_connection() if callable(thread_connection) else None


def _head_tables(model, injected):
    """[(table, rows kept)] the heads of the rules magic sets narrowed write, as the engine resolves them."""
    names = list(dict.fromkeys(rule_name(rule) for rule, _join in injected))
    row = model.con.execute(_HEAD_TABLES, [names]).fetchone()
    tables = []
    for line in (row[0] or "").split("\n") if row else ():
        if line:
            kept, _tab, table = line.partition("\t")
            tables.append((table, kept == "1"))
    return tables


def _entities_table(table):
    """The table in which the engine remembers the entities its rules created in ``table``."""
    return _ENTITIES + table.lower()


def _sweep(model):
    """Drop the tables of this kind no evaluation of this process holds (a killed process left them);
    the lower-case names of the tables in which the engine remembers entities it created."""
    rows = model.con.execute(
        "SELECT lower(table_name) FROM duckdb_tables() WHERE schema_name = 'main' AND database_name ="
        " current_database() AND (starts_with(table_name, ?) OR starts_with(table_name, ?))",
        [_PREFIX, _ENTITIES]).fetchall()
    names = {name for (name,) in rows}
    with _LIVE_LOCK:
        dead = [name for name in names if name.startswith((_PREFIX, _ENTITIES + _PREFIX)) and name not in _LIVE]
    for name in dead:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(name))
    return names


def begin(model, injected):
    """Give the tables the restricted rules write tables of the evaluation's own; the pairs (table, its
    stand-in), or None when they cannot be given (the evaluation is then not restricted). ``injected`` is
    the (rule, filter) pairs magic sets added."""
    con = _connection(model)
    if con is None:
        return None
    pairs = []
    try:
        tables = _head_tables(model, injected)
        if not tables or any("\t" in table or "\n" in table for table, _kept in tables):
            return None
        remembered = _sweep(model)
        for table, rows_kept in tables:
            stand_in = _PREFIX + str(os.getpid()) + "_" + str(next(_NUMBERS)) + "_" + table.lower()
            with _LIVE_LOCK:
                _LIVE.update((stand_in.lower(), _entities_table(stand_in)))
            pairs.append((table, stand_in))
            # A concept's rows are copied (the rules write columns of them, or add entities, which the
            # engine retires from what it remembers having created); a table the rules rewrite whole
            # starts empty, as the engine would leave nothing of it.
            model.con.execute("CREATE OR REPLACE TABLE " + quote_identifier(stand_in) + " AS SELECT * FROM "
                              + quote_identifier(table) + ("" if rows_kept else " LIMIT 0"))
            if rows_kept and _entities_table(table) in remembered:
                model.con.execute("CREATE OR REPLACE TABLE " + quote_identifier(_entities_table(stand_in))
                                  + " AS SELECT * FROM " + quote_identifier(_entities_table(table)))
        lines = "\n".join(table + "\t" + stand_in for table, stand_in in pairs)
        con.execute("SET " + _SETTING + " = " + sql_string_literal(lines)).fetchall()
    except BaseException as exc:
        end(model, pairs)
        if is_interrupt_error(exc) or not isinstance(exc, Exception):
            raise
        # The narrowing only saves work: where its tables cannot be made, the rules evaluate whole.
        return None
    return tuple(pairs)


def dropped(pairs):
    """The lower-case names of the tables ``end`` drops for the stand-ins ``pairs``."""
    return tuple(name for _table, stand_in in pairs or () for name in (stand_in.lower(), _entities_table(stand_in)))


def end(model, pairs):
    """Reset the setting and drop the stand-ins ``pairs`` (from ``begin``); every step is tried."""
    if not pairs:
        return
    first = None
    con = _connection(model)
    steps = [lambda: con.execute("RESET " + _SETTING).fetchall()] if con is not None else []
    steps += [lambda name=name: model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(name))
              for _table, stand_in in pairs for name in (stand_in, _entities_table(stand_in))]
    for step in steps:
        try:
            step()
        except BaseException as exc:
            if first is None or is_interrupt_error(exc):
                first = exc
    with _LIVE_LOCK:
        for _table, stand_in in pairs:
            _LIVE.difference_update((stand_in.lower(), _entities_table(stand_in)))
    if first is not None and is_interrupt_error(first):
        raise first


def tables_gone(model, tables):
    """The narrowed evaluation's own ``tables`` (lower-case names) were dropped: the data version's base
    leaves them out, and every other table keeps its earlier read, so a write another writer made to one
    of them meanwhile is still found at the next observation."""
    absorb = getattr(getattr(model.con, "data_version_road", None), "absorb_own_writes", None)
    if absorb is None or not tables:
        return
    absorb({table: None for table in tables})
