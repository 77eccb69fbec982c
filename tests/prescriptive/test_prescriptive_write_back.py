"""What a solve writes back is what the next statement through ``m.con`` reads: the constraint tables
hold one row per constraint instance of this solve (none left from the one before), the decision
column holds an optimum found by brute force, and a write through ``m.con`` between two solves is
seen by the second; an incremental view over a constraint table follows its refills. Both in
autocommit and inside a transaction the caller opened, over integer and text keys."""

import itertools
import warnings

import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Float, Integer, String

# (code, group, weight, value); each group takes at most CAP of weight.
ITEMS = [(1, 1, 4, 9), (2, 1, 3, 7), (3, 1, 2, 4), (4, 2, 5, 10), (5, 2, 2, 3), (6, 2, 4, 8),
         (7, 3, 1, 2), (8, 3, 5, 11), (9, 3, 3, 5)]
CAP = 6


def _brute_force(items):
    """The best total value over every choice of items that keeps each group within CAP."""
    best = 0
    for choice in itertools.product((0, 1), repeat=len(items)):
        weights = {}
        for x, (_code, grp, w, _v) in zip(choice, items):
            weights[grp] = weights.get(grp, 0) + x * w
        if all(total <= CAP for total in weights.values()):
            best = max(best, sum(x * v for x, (*_head, v) in zip(choice, items)))
    return best


def _read_back(m, table, items):
    """(constraint table keys, total value of the written decisions, whether each group keeps CAP)."""
    keys = sorted(row[0] for row in m.con.execute(
        "SELECT id FROM " + table + " WHERE in_conflict IS NULL").fetchall())
    chosen = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    assert set(chosen.values()) <= {0.0, 1.0}
    weights = {}
    for code, grp, w, _v in items:
        weights[grp] = weights.get(grp, 0) + chosen[code] * w
    value = sum(chosen[code] * v for code, _g, _w, v in items)
    return keys, value, all(total <= CAP for total in weights.values())


@pytest.mark.parametrize("key_type", [Integer, String], ids=["integer keys", "text keys"])
@pytest.mark.parametrize("view", [False, True], ids=["", "incremental view over the constraint table"])
@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "caller's transaction"])
def test_next_statement_reads_this_solves_rows_after_a_write_through_con(sovra_model, in_transaction, view, key_type):
    m = sovra_model
    all_items = ITEMS if key_type is Integer else [("item " + str(c), g, w, v) for c, g, w, v in ITEMS]
    Item = m.Concept("Item", identify_by={"code": key_type})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)", all_items)
    p = Problem(m)
    x = p.solve_for(Item.x, type="bin")
    limit = p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
    p.maximize(agg.sum(Item.v * Item.x))
    if view:
        # A view fed from the constraint table: its rows follow every refill.
        m.con.execute("SELECT sovra_create_incremental_view('limits', 'SELECT id FROM " + limit.table_name
                      + "', 'boolean')").fetchall()

    def solve():
        if in_transaction:
            m.con.execute("BEGIN TRANSACTION")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p.solve()
        seen = _read_back(m, limit.table_name, items)
        assert x.solved_values == {str(c): v for c, v in m.con.execute("SELECT code, x FROM item").fetchall()}
        if view:
            assert sorted(r[0] for r in m.con.execute("SELECT id FROM sovra_fivm_view('limits')").fetchall()) \
                == seen[0]
        if in_transaction:
            m.con.execute("COMMIT")
            # Committed as read inside the transaction.
            assert _read_back(m, limit.table_name, items) == seen
        return seen

    items = all_items
    assert solve() == (["1", "2", "3"], _brute_force(items), True)
    # A group leaves through a write on the model's connection: its constraint row goes with it.
    m.con.execute("DELETE FROM item WHERE grp = 2")
    items = [item for item in all_items if item[1] != 2]
    assert solve() == (["1", "3"], _brute_force(items), True)
    assert m.con.execute("SELECT count(*) FROM " + limit.table_name).fetchone()[0] == 2
