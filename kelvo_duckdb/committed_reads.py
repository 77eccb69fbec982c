"""Guard for the extension functions that read the database on a connection of their own.

The solver (``sovra_solve_prescriptive``), the graph algorithms
(``sovra_graph_algorithm``) and a relationship's neighbours
(``sovra_edge_neighbours``) read their data through the extension's own
connection, which sees committed data only. Inside an explicit transaction
that has changed a table, they would read the table as it was before the
transaction (and the solver would write its answer computed from those old
rows into the transaction). Rather than answer from stale rows, such a call
is refused, naming the changed table.
"""

import re
from kelvo_duckdb.compiled_graph_calls import names_noted_tree, tables_hold_graph_call, tree_holds_graph_call
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.statement_scan import _matches_outside_literals

# Texts that run one of those functions: a call of it outside literals and quoted names, or a syntax-tree
# text that the extension compiles in place holding a graph call.
_READS_COMMITTED = re.compile(
    r"sovra_solve_prescriptive\s*\(|sovra_graph_algorithm\s*\(|sovra_edge_neighbours\s*\(")
_EXTENSION_CALL = re.compile(r"\bsovra_\w*\s*\(", re.IGNORECASE)
# Calls that may run a literal as a statement of its own (or as a table's name): the extension's, and
# DuckDB's ``query`` and ``query_table``.
_RUNS_LITERALS = re.compile(r"\bsovra_\w*\s*\(|\bquery(?:_table)?\s*\(", re.IGNORECASE)

_TABLES_SQL = (
    "SELECT database_name, schema_name, table_name FROM duckdb_tables() "
    "WHERE NOT temporary AND NOT internal ORDER BY ALL"
)


def _quote(name):
    return '"' + str(name).replace('"', '""') + '"'


def reads_committed_data(text):
    """Whether a statement text may call a function that reads committed data only, as its text tells
    (``runs_committed_reads`` then says whether it does)."""
    return _calls_committed_reader(text) or tree_holds_graph_call(text)


def runs_committed_reads(con, text):
    """Whether ``text``, a text ``reads_committed_data`` holds true of, calls a function that reads
    committed data only: a call the text makes, or a graph call in a tree it names as a table (as DuckDB's
    parser reads it on ``con``)."""
    return _calls_committed_reader(text) or tables_hold_graph_call(con, text)


def _calls_committed_reader(text):
    if not isinstance(text, str):
        return False
    named = _READS_COMMITTED.search(text) is not None
    if named and next(_matches_outside_literals(_READS_COMMITTED, text), None) is not None:
        return True
    # Named in a literal only, the function, or a tree holding a graph call, runs where a call outside
    # literals may run that literal.
    if named or names_noted_tree(text):
        return next(_matches_outside_literals(_RUNS_LITERALS, text), None) is not None
    return False


_GRAPH_CALL = re.compile(r"sovra_graph_algorithm\s*\(")


def calls_graph_algorithm(text):
    """Whether a statement text may run a graph algorithm, which keeps the graphs it reads by the stamp its
    caller states: a call of it outside literals and quoted names, or one named in a literal beside an
    extension call outside them (which may run that literal as a statement of its own)."""
    if not isinstance(text, str) or _GRAPH_CALL.search(text) is None:
        return False
    if next(_matches_outside_literals(_GRAPH_CALL, text), None) is not None:
        return True
    return next(_matches_outside_literals(_EXTENSION_CALL, text), None) is not None


def holds_transaction(con):
    """True inside an explicit transaction: two statements then share one transaction id."""
    first = first_row(con.execute("SELECT txid_current()"))[0]
    return first_row(con.execute("SELECT txid_current()"))[0] == first


def _fingerprints(con, tables):
    parts = []
    for position, (database, schema, table) in enumerate(tables):
        name = ".".join(_quote(part) for part in (database, schema, table))
        parts.append(
            "SELECT " + str(position) + " AS t, count(*) AS n, sum(hash(__sovra_row)) AS h FROM " + name
            + " AS __sovra_row"
        )
    return {t: (n, h) for t, n, h in con.execute(" UNION ALL ".join(parts)).fetchall()}


def caller_of(text):
    """How a refusal names the call a statement text makes."""
    if "sovra_solve_prescriptive" in text:
        return "Problem.solve() (sovra_solve_prescriptive)"
    if "sovra_edge_neighbours" in text and "sovra_graph_algorithm" not in text:
        return "sovra_edge_neighbours"
    return "A graph algorithm (sovra_graph_algorithm)"


def refuse_uncommitted_reads(con, function_name):
    """Raise when ``con`` holds an open transaction whose tables differ from their committed rows.

    ``con`` is a plain DuckDB connection (the one the statement is about to
    run on). Outside an explicit transaction nothing is read but two
    transaction ids.
    """
    if not holds_transaction(con):
        return
    tables = con.execute(_TABLES_SQL).fetchall()
    if not tables:
        return
    mine = _fingerprints(con, tables)
    committed_view = con.cursor()
    try:
        # A table the transaction created is not there at all for a reader of committed data (a
        # Problem built inside the transaction creates its constraint tables so).
        existing = set(committed_view.execute(_TABLES_SQL).fetchall())
        kept = [table for table in tables if table in existing]
        committed = _fingerprints(committed_view, kept) if kept else {}
    finally:
        committed_view.close()
    kept_position = {table: position for position, table in enumerate(kept)}
    created = [table for table in tables if table not in existing]
    changed = [tables[t] for t in sorted(mine)
               if tables[t] in existing and mine[t] != committed.get(kept_position[tables[t]])]
    if not changed and not created:
        return

    def shown(listed):
        return ", ".join(".".join(part for part in table[1:] if part != "main") or table[2] for table in listed)

    what = []
    if changed:
        what.append("changed the table(s) " + shown(changed))
    if created:
        what.append("created the table(s) " + shown(created))
    if created:
        # A ROLLBACK would take the created tables with it and leave whatever declared them
        # (a concept, a Problem's constraint) without its table.
        advice = ("COMMIT first, then run it again (a ROLLBACK drops the table(s) the transaction created: "
                  "declare them again after it, for a Problem build the Problem again)")
    else:
        advice = "COMMIT (or ROLLBACK) first, then run it again"
    raise RuntimeError(
        function_name + " reads committed data only, but the open transaction has " + " and ".join(what)
        + " and not committed them yet: " + advice + "; "
        "its answer would otherwise come from the rows as they were before the transaction."
    )
