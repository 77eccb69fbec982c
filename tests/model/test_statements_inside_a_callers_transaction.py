"""Statements through ``m.con`` inside the caller's own transaction run as on DuckDB's connection.

DuckDB 2 ends a transaction at any refused statement, so a statement sent inside one must run in the
form that stands at its first try: one naming a DataFrame of the caller's, or a write whose rows the
package would read back in a form DuckDB may refuse (an UPDATE taking its values from another table).
Each statement runs inside BEGIN ... COMMIT and BEGIN ... ROLLBACK through ``m.con`` and on a plain
DuckDB database holding the same rows; the tables must agree afterwards, and the rules' closure read
next must be that of the roads the table holds (NetworkX).
"""

import duckdb
import pandas as pd
import pytest
from town_roads import ROAD_TABLE, closure_of, town_roads

from kelvo_duckdb import Model

ROADS = [(1, 2), (2, 3), (4, 5)]
BRIDGE = ROAD_TABLE

# name -> (statement, the caller's variables it names)
STATEMENTS = {
    "pairs from the caller's frame": (
        f"INSERT INTO {BRIDGE} SELECT s, t FROM legs", {"legs": pd.DataFrame({"s": [3, 5], "t": [4, 6]})}),
    "a town from the caller's frame": (
        "INSERT INTO town (id) SELECT id FROM towns", {"towns": pd.DataFrame({"id": [9]})}),
    "values from another table": (
        f"UPDATE {BRIDGE} SET target_id = t.id FROM town t WHERE t.id = 4 AND source_id = 2", {}),
    "a frame's pairs taken away": (
        f"DELETE FROM {BRIDGE} WHERE source_id IN (SELECT s FROM gone)", {"gone": pd.DataFrame({"s": [2]})}),
    "plain values": (f"INSERT INTO {BRIDGE} VALUES (3, 4)", {}),
}


def _model(bridge):
    m = Model()
    if bridge:
        m.enable_fivm_bridge = True
    return m, town_roads(m, ROADS, 6)


def _run(con, statement, variables):
    # DuckDB finds a DataFrame among the variables of the code that runs the statement: these are here.
    legs = variables.get("legs")  # noqa: F841
    towns = variables.get("towns")  # noqa: F841
    gone = variables.get("gone")  # noqa: F841
    con.execute(statement)


def _tables(con):
    return {table: sorted(con.execute(f"SELECT * FROM {table}").fetchall()) for table in ("town", BRIDGE)}


@pytest.mark.parametrize("bridge", [False, True], ids=["engine", "view bridge"])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("name", list(STATEMENTS))
def test_a_statement_inside_the_callers_transaction_runs_as_on_duckdb(name, end, bridge):
    statement, variables = STATEMENTS[name]
    m, closure = _model(bridge)
    assert sorted(tuple(r) for r in closure.to_df().values.tolist()) == closure_of(ROADS)
    plain = duckdb.connect()
    for table in ("town", BRIDGE):
        rows = m.con.raw_connection.cursor().execute(f"SELECT * FROM {table}").df()  # noqa: F841
        plain.execute(f"CREATE TABLE {table} AS SELECT * FROM rows")
    for con in (m.con, plain):
        con.execute("BEGIN")
        _run(con, statement, variables)
        con.execute(end)
    assert _tables(m.con) == _tables(plain)
    edges = m.con.execute(f"SELECT source_id, target_id FROM {BRIDGE}").fetchall()
    assert sorted(tuple(int(v) for v in r) for r in closure.to_df().values.tolist()) == closure_of(edges)
    m.close()
