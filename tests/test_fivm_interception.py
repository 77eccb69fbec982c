"""Writes sent through the model's connection keep the bridged views current.

Random INSERT, UPDATE and DELETE statements on the base tables of bridged
relations; after each one the relation must equal a recomputation from the
base tables (recursive SQL, or a hand computation for weighted properties).
"""

import math
import random

import pytest

from kelvo_duckdb import Float
from kelvo_duckdb.std import aggregates as agg
from test_fivm_bridge import LINKS, ROAD, by_hand, closure_rules, closure_sql, g, load, reaches_rows, sql_rows  # noqa: F401


@pytest.mark.parametrize("seed", [1, 2])
def test_random_writes_keep_bridged_reachability_current(g, seed):
    m, Node, rels = g
    load(m, Node, rels, 10, links=[(0, 1), (1, 2)])
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == sql_rows(m, closure_sql(LINKS))
    rng = random.Random(seed)
    for _ in range(40):
        edges = sql_rows(m, f"SELECT source_id, target_id FROM {LINKS}")
        fresh = (rng.randrange(10), rng.randrange(10))
        roll = rng.random()
        if edges and roll < 0.3:
            m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", list(rng.choice(edges)))
        elif fresh in edges:
            continue
        elif edges and roll < 0.5:
            s, t = rng.choice(edges)
            m.con.execute(f"UPDATE {LINKS} SET source_id = ?, target_id = ? WHERE source_id = ? AND target_id = ?",
                          [*fresh, s, t])
        else:
            m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(fresh))
        assert reaches_rows(m, Node) == sql_rows(m, closure_sql(LINKS))


@pytest.mark.parametrize("semiring, rule, seeds", [
    ("tropical", lambda p, w: agg.min(p.dist + w), {0: 0.0, 12: 0.5}),
    ("real", lambda p, w: agg.sum(p.dist * w), {0: 1.0, 12: 2.0}),
])
def test_random_writes_keep_a_bridged_weighted_property_current(g, semiring, rule, seeds):
    m, Node, rels = g
    load(m, Node, rels, 12, roads=[(0, 1, 0.5), (1, 2, 0.25)])
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    for key, constant in seeds.items():
        m.where(n.id == key).define(n.dist(constant))
    m.where(rels["road"](p, n, w)).define(n.dist(rule(p, w)))
    q = Node.ref("q")

    def check():
        frame = m.where(q.id >= 0).select(q.id, q.dist).to_df()
        got = {i: d for i, d in frame.itertuples(index=False, name=None) if not (d is None or math.isnan(d))}
        nodes = {r[0] for r in m.con.execute("SELECT id FROM node").fetchall()}
        roads = sql_rows(m, f"SELECT source_id, target_id, length FROM {ROAD}")
        expected = by_hand(semiring, roads, {k: v for k, v in seeds.items() if k in nodes}, 20)
        assert got.keys() == expected.keys()
        assert all(got[k] == pytest.approx(expected[k], rel=1e-6) for k in got)

    check()
    rng = random.Random(9)
    for step in range(30):
        if step == 10:
            m.con.execute("INSERT INTO node (id) VALUES (12)")  # a node a constant base rule pins
        roads = sql_rows(m, f"SELECT source_id, target_id, length FROM {ROAD}")
        roll = rng.random()
        if roads and roll < 0.25:
            s, t, _ = rng.choice(roads)
            m.con.execute(f"DELETE FROM {ROAD} WHERE source_id = ? AND target_id = ?", [s, t])
        elif roads and roll < 0.45:
            s, t, _ = rng.choice(roads)
            m.con.execute(f"UPDATE {ROAD} SET length = ? WHERE source_id = ? AND target_id = ?",
                          [round(rng.uniform(0.1, 0.9), 2), s, t])
        else:
            a, b = sorted(rng.sample(range(13), 2))
            if (a, b) not in {(s, t) for s, t, _ in roads}:
                m.con.execute(f"INSERT INTO {ROAD} VALUES (?, ?, ?)", [a, b, round(rng.uniform(0.1, 0.9), 2)])
        check()


def test_a_write_whose_rows_cannot_be_recovered_is_recorded_and_warned_once(sovra_model):
    m = sovra_model
    m.con.execute("CREATE TABLE e (s INTEGER PRIMARY KEY, t INTEGER)")
    m.con.execute("SELECT sovra_create_incremental_view('v', 'SELECT s, t FROM e', 'boolean')").fetchall()
    upsert = "INSERT INTO e VALUES (1, 2) ON CONFLICT (s) DO UPDATE SET t = excluded.t"
    with pytest.warns(RuntimeWarning, match="F-IVM view 'v' was not maintained for a write to 'e'") as caught:
        m.con.execute(upsert)
    assert "could not determine which rows this statement wrote" in str(caught[0].message)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.con.execute(upsert)  # recorded again, not warned again
        m.con.execute("INSERT INTO e VALUES (3, 4)")  # captured: reaches the view
    assert [f["view"] for f in m.fivm_propagation_failures] == ["v", "v"]
    assert sorted(m.con.execute("SELECT s, t FROM sovra_fivm_view('v')").fetchall()) == [(3, 4)]


def test_creating_a_view_over_a_populated_table_warns_with_the_seeding_call(sovra_model):
    m = sovra_model
    m.con.execute("CREATE TABLE full_t (s INTEGER, t INTEGER)")
    m.con.execute("CREATE TABLE empty_t (s INTEGER, t INTEGER)")
    m.con.execute("INSERT INTO full_t VALUES (1, 2), (2, 3)")
    with pytest.warns(RuntimeWarning) as caught:
        m.con.execute("SELECT sovra_create_incremental_view('Full_View', 'SELECT s, t FROM full_t', 'boolean')")
    message = str(caught[0].message)
    assert "['full_view'] were created over base tables that already hold rows -- full_t (2 rows)" in message
    assert "fivm_bulk_load(con, 'full_view', 'full_t')" in message
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.con.execute("SELECT sovra_create_incremental_view('quiet', 'SELECT s, t FROM empty_t', 'boolean')")
