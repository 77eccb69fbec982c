"""Writes sent through the model's connection keep the bridged views current.

Random INSERT, UPDATE and DELETE statements on the base tables of bridged
relations; after each one the relation must equal a recomputation from the
base tables (recursive SQL, or a hand computation for weighted properties).
"""

import math
import random
import warnings

import pytest

from kelvo_duckdb import Float
from kelvo_duckdb.std import aggregates as agg
from test_fivm_bridge import (LINKS, ROAD, by_hand, closure_rules, closure_sql, distances, g, load, plain_rows,  # noqa: F401
                              reaches_rows, shortest_distance_rules, sql_rows)


@pytest.mark.parametrize("seed", [1, 2])
def test_random_writes_keep_bridged_reachability_current(g, seed):
    m, Node, rels = g
    load(m, Node, rels, 10, links=[(0, 1), (1, 2)])
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
    rng = random.Random(seed)
    for _ in range(40):
        edges = plain_rows(m, f"SELECT source_id, target_id FROM {LINKS}")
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
        assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))


@pytest.mark.parametrize("semiring, rule, seeds", [
    ("tropical", lambda p, w: agg.min(p.dist + w), {0: 0.0, 12: 0.5}),
    ("real", lambda p, w: agg.sum(p.dist * w), {0: 1.0, 12: 2.0}),
])
@pytest.mark.parametrize("declined", [False, True], ids=["captured", "text"])
def test_random_writes_keep_a_bridged_weighted_property_current(g, semiring, rule, seeds, declined):
    """Captured writes, or (declined) writes behind a comment the capture cannot carry, read off their text."""
    import warnings

    m, Node, rels = g
    load(m, Node, rels, 12, roads=[(0, 1, 0.5), (1, 2, 0.25)])
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    for key, constant in seeds.items():
        m.where(n.id == key).define(n.dist(constant))
    m.where(rels["road"](p, n, w)).define(n.dist(rule(p, w)))
    q = Node.ref("q")
    tail = " -- by hand" if declined else ""

    def check():
        frame = m.where(q.id >= 0).select(q.id, q.dist).to_df()
        got = {i: d for i, d in frame.itertuples(index=False, name=None) if not (d is None or math.isnan(d))}
        nodes = {r[0] for r in m.con.raw_connection.execute("SELECT id FROM node").fetchall()}
        roads = plain_rows(m, f"SELECT source_id, target_id, length FROM {ROAD}")
        expected = by_hand(semiring, roads, {k: v for k, v in seeds.items() if k in nodes}, 20)
        expected = {k: v for k, v in expected.items() if k in nodes}  # a road may lead to no node yet
        assert got.keys() == expected.keys()
        assert all(got[k] == pytest.approx(expected[k], rel=1e-6) for k in got)

    check()
    rng = random.Random(9)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # every write reaches the view: nothing to report
        # Twenty writes hit every kind twice (an update only where captured), on either side of the pinned
        # node's insert, with roads into it before and after.
        for step in range(20):
            if step == 10:  # a node a constant base rule pins, every column given
                width = len(m.con.execute("DESCRIBE node").fetchall())
                m.con.execute("INSERT INTO node VALUES (12" + ", NULL" * (width - 1) + ")" + tail)
            roads = plain_rows(m, f"SELECT source_id, target_id, length FROM {ROAD}")
            roll = rng.random()
            if roads and roll < 0.25:
                s, t, length = rng.choice(roads)
                m.con.execute(f"DELETE FROM {ROAD} WHERE source_id = ? AND target_id = ? AND length = ?" + tail,
                              [s, t, length])
            elif roads and roll < 0.45 and not declined:
                s, t, _ = rng.choice(roads)
                m.con.execute(f"UPDATE {ROAD} SET length = ? WHERE source_id = ? AND target_id = ?",
                              [round(rng.uniform(0.1, 0.9), 2), s, t])
            else:
                present = {(s, t) for s, t, _ in roads}
                fresh = {tuple(sorted(rng.sample(range(13), 2))) for _ in range(2)} - present
                values = ", ".join(f"({a}, {b}, {round(rng.uniform(0.1, 0.9), 2)})" for a, b in sorted(fresh))
                if values:
                    m.con.execute(f"INSERT INTO {ROAD} VALUES {values}" + tail)
            check()
        m.con.execute(f"DELETE FROM {ROAD}")  # captured: every row leaves the view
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


# --- writes the RETURNING capture declines: rows read off the statement text --------------

def lit(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


@pytest.fixture
def text_views(sovra_model):
    m = sovra_model
    m.con.execute("CREATE TABLE e (s INTEGER, t VARCHAR, w DOUBLE)")
    m.con.execute("CREATE TABLE f (s INTEGER, u VARCHAR)")
    m.con.execute("SELECT sovra_create_incremental_view('v', 'SELECT s, t, w FROM e', 'boolean')").fetchall()
    m.con.execute("SELECT sovra_create_incremental_view('j', "
                  "'SELECT e.s, e.t, f.u FROM e JOIN f ON e.s = f.s', 'boolean')").fetchall()
    return m


def rows_of(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)  # NULLs sort too


def text_views_match(m):
    plain = m.con.raw_connection  # the oracle's side: DuckDB's own connection
    assert rows_of(m.con, "SELECT s, t, w FROM sovra_fivm_view('v')") == rows_of(
        plain, "SELECT DISTINCT s, t, w FROM e")
    assert rows_of(m.con, "SELECT s, t, u FROM sovra_fivm_view('j')") == rows_of(
        plain, "SELECT DISTINCT e.s, e.t, f.u FROM e JOIN f ON e.s = f.s")


@pytest.mark.parametrize("seed", [3, 4])
def test_random_declined_inserts_and_pinned_deletes_keep_views_current(text_views, seed):
    import warnings

    m = text_views
    rng = random.Random(seed)
    texts = ["a", "it's", "a,b", "x)y", None]
    row = lambda: (rng.randrange(4), rng.choice(texts), rng.choice([0.5, 2.0, 1.25]))  # noqa: E731
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for _ in range(36):  # every kind of write at least twice for either seed
            roll = rng.random()
            e_rows = m.con.raw_connection.execute("SELECT s, t, w FROM e").fetchall()
            f_rows = m.con.raw_connection.execute("SELECT s, u FROM f").fetchall()
            if roll < 0.25:  # several tuples of literals, behind a comment the capture cannot carry
                tuples = ", ".join("(" + ", ".join(map(lit, row())) + ")" for _ in range(rng.randint(1, 3)))
                m.con.execute(f"INSERT INTO e VALUES {tuples} -- by hand")
            elif roll < 0.4:  # its own RETURNING, columns in another order, placeholders
                s, t, w = row()
                got = m.con.execute("INSERT INTO e (w, S, \"t\") VALUES (?, ?, ?) RETURNING s", [w, s, t]).fetchall()
                assert got == [(s,)]
            elif roll < 0.55:
                m.con.sql(f"INSERT INTO f VALUES ({rng.randrange(4)}, {lit(rng.choice(['p', 'q']))}) RETURNING *")
            elif roll < 0.65:
                m.con.executemany("INSERT INTO f VALUES (?, ?) /* batch */",
                                  [[rng.randrange(4), rng.choice(["p", "q"])] for _ in range(2)])
            elif roll < 0.85 and e_rows:  # every column pinned; duplicates leave together
                s, t, w = rng.choice(e_rows)
                m.con.execute("DELETE FROM e WHERE w = ? AND s = ? AND t = ? -- pinned", [w, s, t])
            elif f_rows:
                s, u = rng.choice(f_rows)
                m.con.execute(f"DELETE FROM f WHERE u = {lit(u)} and s = {s} RETURNING s").fetchall()
            text_views_match(m)
    assert not getattr(m, "fivm_propagation_failures", None)


@pytest.mark.parametrize("statement, params", [
    ("UPDATE e SET w = 9 WHERE s = 1 -- new weight", None),
    ("INSERT OR IGNORE INTO e VALUES (1, 'a', 0.5) RETURNING s", None),
    ("INSERT INTO e (s, t, w) VALUES (1, 'a', 0.5) ON CONFLICT DO NOTHING", None),
    ("INSERT INTO e SELECT 5, 'z', 1.0 -- copied", None),
    ("INSERT INTO e (s, t) VALUES (5, 'z') -- w left to its default", None),
    ("INSERT INTO e VALUES (2 + 3, 'z', 1.0) -- an expression", None),
    ("INSERT INTO main.e VALUES (5, 'z', 1.0) RETURNING s", None),
    ("WITH x AS (SELECT 1) INSERT INTO e VALUES (5, 'z', 1.0)", None),
    ("INSERT INTO e VALUES (5, 'z', 1.0); INSERT INTO e VALUES (?, 'y', 2.0)", [6]),
    ("DELETE FROM e WHERE s = 1 -- one column pinned", None),
    ("DELETE FROM e WHERE s = 1 AND t = 'a' AND w > 0 -- not an equality", None),
    ("DELETE FROM e WHERE s = 1 AND t = 'a' AND w = 0.5 OR s = 2 -- a disjunction", None),
])
def test_a_declined_write_the_text_cannot_name_is_warned_and_left_out(sovra_model, statement, params):
    m = sovra_model
    m.con.execute("CREATE TABLE e (s INTEGER PRIMARY KEY, t VARCHAR, w DOUBLE)")
    m.con.execute("SELECT sovra_create_incremental_view('v', 'SELECT s, t, w FROM e', 'boolean')").fetchall()
    m.con.execute("INSERT INTO e VALUES (1, 'a', 0.5), (2, 'b', 1.5)")
    before = sql_rows(m, "SELECT s, t, w FROM sovra_fivm_view('v')")
    with pytest.warns(RuntimeWarning, match="could not determine which rows this statement wrote"):
        if params is None:
            m.con.execute(statement)
        else:
            m.con.execute(statement, params)
    assert sql_rows(m, "SELECT s, t, w FROM sovra_fivm_view('v')") == before
    assert [f["view"] for f in m.fivm_propagation_failures] == ["v"]


@pytest.mark.parametrize("statement, expected", [
    ("INSERT INTO e VALUES (1, 'a'), (2, 'b')", [(2,)]),  # captured: the row count, as DuckDB gives it
    ("DELETE FROM e WHERE s > 0", [(0,)]),
    ("INSERT INTO e VALUES (1, 'a'), (2, 'b') RETURNING t", [("a",), ("b",)]),  # text path: its own rows
    ("INSERT INTO e VALUES (3, 'c') -- c", [(1,)]),
])
def test_an_intercepted_write_returns_what_duckdb_returns(sovra_model, statement, expected):
    m = sovra_model
    m.con.execute("CREATE TABLE e (s INTEGER, t VARCHAR)")
    m.con.execute("SELECT sovra_create_incremental_view('v', 'SELECT s, t FROM e', 'boolean')").fetchall()
    assert m.con.execute(statement).fetchall() == expected
    assert sql_rows(m, "SELECT s, t FROM sovra_fivm_view('v')") == plain_rows(m, "SELECT DISTINCT s, t FROM e")


@pytest.mark.parametrize("nodes, write", [
    (3, "INSERT INTO node (id) VALUES (7) -- the other columns left to their defaults"),
    (8, "UPDATE {road} SET length = (SELECT min(length) FROM {road} WHERE source_id = 7) WHERE target_id = 2"),
], ids=["declined-insert-of-a-seeded-node", "update-from-a-sub-query"])
def test_a_write_a_bridged_view_cannot_follow_row_by_row_is_followed_without_a_warning(g, nodes, write):
    """The rules' own views are built again before their next read where a write's rows cannot be fed to
    them: the next answer follows the write, as the recursive query over the tables does, and nothing is
    reported as out of step."""
    m, Node, rels = g
    load(m, Node, rels, nodes, roads=[(0, 1, 0.5)])
    m.con.execute(f"INSERT INTO {ROAD} VALUES (7, 1, 0.5), (1, 2, 0.75), (7, 2, 2.0)")
    oracle = shortest_distance_rules(m, Node, rels, start=7)
    before = distances(m, Node)
    assert before == pytest.approx(dict(plain_rows(m, oracle)))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        m.con.execute(write.format(road=ROAD))
        after = distances(m, Node)
    assert after == pytest.approx(dict(plain_rows(m, oracle))) and after != before
    assert not getattr(m, "fivm_propagation_failures", None)


# --- rollbacks, truncates, seed deletes, duplicates and transactions -----------------------


def _tropical(rows, seeds, nodes):
    value = dict(seeds)
    for _ in range(nodes + 1):
        for a, b, w in rows:
            if a in value and value[a] + w < value.get(b, math.inf):
                value[b] = value[a] + w
    return value


def _real(rows, seeds, nodes):
    # Every stored row counts, duplicates included: the sum runs over the rows of the road table.
    value = {}
    for _ in range(nodes + 2):
        nxt = dict(seeds)
        for a, b, w in rows:
            if a in value:
                nxt[b] = nxt.get(b, 0.0) + value[a] * w
        value = nxt
    return value


def _random_step(m, rng, table, row, existing, seeded_node=None):
    """One random write sequence on ``table``; returns a label for the failure message."""
    import duckdb

    rows = existing()
    taken = {r[:2] for r in rows}

    def fresh():
        for _ in range(100):
            candidate = row()
            if candidate[:2] not in taken:
                taken.add(candidate[:2])
                return list(candidate)
        return None

    def insert(values):
        if values is not None:
            m.con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(values))})", values)

    def delete_one():
        if rows:
            m.con.execute(f"DELETE FROM {table} WHERE source_id = ? AND target_id = ?", list(rng.choice(rows))[:2])

    roll = rng.random()
    if roll < 0.1 and rows:
        # The bridge keys its pairs: a duplicate is refused and changes nothing.
        with pytest.raises(duckdb.ConstraintException):
            insert(list(rng.choice(rows)))
        return "duplicate"
    if roll < 0.15 and rows:
        # A duplicate inside a transaction aborts it, after a write that reached the views.
        m.con.execute("BEGIN TRANSACTION")
        insert(fresh())
        with pytest.raises(duckdb.ConstraintException):
            insert(list(rng.choice(rows)))
        m.con.execute("ROLLBACK")
        return "failed transaction"
    if roll < 0.3:
        delete_one()
        return "delete"
    if roll < 0.45:
        m.con.execute("BEGIN TRANSACTION")
        insert(fresh())
        delete_one()
        m.con.execute("ROLLBACK")
        return "rollback"
    if roll < 0.6:
        m.con.execute("BEGIN TRANSACTION")
        for _ in range(rng.randint(2, 4)):
            insert(fresh())
        delete_one()
        m.con.execute("COMMIT")
        return "transaction"
    if roll < 0.67:
        m.con.execute(f"TRUNCATE {table}")
        return "truncate"
    if roll < 0.8 and seeded_node is not None:
        present = m.con.raw_connection.execute("SELECT count(*) FROM node WHERE id = ?", [seeded_node]).fetchone()[0]
        if present:
            m.con.execute("DELETE FROM node WHERE id = ?", [seeded_node])
            return "seed delete"
        width = len(m.con.execute("DESCRIBE node").fetchall())
        m.con.execute("INSERT INTO node VALUES (?" + ", NULL" * (width - 1) + ")", [seeded_node])
        return "seed insert"
    insert(fresh())
    return "insert"


@pytest.mark.parametrize("seed", [3, 4])
def test_rollbacks_truncates_and_transactions_keep_bridged_reachability_current(g, seed):
    m, Node, rels = g
    load(m, Node, rels, 8, links=[(0, 1), (1, 2)])
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
    rng = random.Random(seed)
    row = lambda: (rng.randrange(8), rng.randrange(8))  # noqa: E731
    existing = lambda: plain_rows(m, f"SELECT source_id, target_id FROM {LINKS}")  # noqa: E731
    for step in range(40):
        label = _random_step(m, rng, LINKS, row, existing)
        assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS)), (step, label)


@pytest.mark.parametrize("semiring, rule, oracle", [
    ("tropical", lambda p, w: agg.min(p.dist + w), _tropical),
    ("real", lambda p, w: agg.sum(p.dist * w), _real),
])
def test_rollbacks_truncates_and_seed_deletes_keep_a_bridged_weighted_property_current(g, semiring, rule, oracle):
    m, Node, rels = g
    seeds = {0: 1.0, 9: 0.5}
    load(m, Node, rels, 10, roads=[(0, 1, 0.5), (1, 2, 0.25), (9, 3, 0.5)])
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    for key, constant in seeds.items():
        m.where(n.id == key).define(n.dist(constant))
    m.where(rels["road"](p, n, w)).define(n.dist(rule(p, w)))
    q = Node.ref("q")
    rng = random.Random(11)
    # Acyclic roads (a < b), so that the sum converges; node 9 only starts roads.
    row = lambda: (lambda a, b: (a, b, round(rng.uniform(0.1, 0.9), 2)))(*sorted(rng.sample(range(9), 2)))  # noqa: E731
    existing = lambda: plain_rows(m, f"SELECT source_id, target_id, length FROM {ROAD}")  # noqa: E731

    def check(where):
        frame = m.where(q.id >= 0).select(q.id, q.dist).to_df()
        got = {i: d for i, d in frame.itertuples(index=False, name=None) if not (d is None or math.isnan(d))}
        nodes = {r[0] for r in m.con.raw_connection.execute("SELECT id FROM node").fetchall()}
        expected = oracle(existing(), {k: v for k, v in seeds.items() if k in nodes}, 12)
        expected = {k: v for k, v in expected.items() if k in nodes}
        assert got.keys() == expected.keys(), where
        assert all(got[k] == pytest.approx(expected[k], rel=1e-6) for k in got), where

    check("start")
    for step in range(34):  # every kind of write twice, the seeds' deletes and inserts included
        label = _random_step(m, rng, ROAD, row, existing, seeded_node=rng.choice([0, 9]))
        check((step, label))


def _end(m, how):
    if how == "commit()":
        m.con.commit()
    elif how == "rollback()":
        m.con.rollback()
    else:
        m.con.execute(how)


@pytest.mark.parametrize("how", ["COMMIT", "commit()", "ROLLBACK", "rollback()"])
@pytest.mark.parametrize("aborted", [False, True], ids=["clean", "aborted"])
def test_views_equal_their_tables_after_a_transaction_ends_however_it_ends(g, how, aborted):
    """A COMMIT of a transaction a failed statement aborted ends it as a ROLLBACK does: neither keeps
    in a view the rows the transaction wrote. A bridged relation and a view made through the
    connection, each against its tables, after two transactions in a row (the second truncates)."""
    import duckdb

    m, Node, rels = g
    load(m, Node, rels, 8, links=[(0, 1), (1, 2)])
    closure_rules(m, Node, rels)
    m.con.execute("CREATE TABLE e (s INTEGER, t INTEGER)")
    m.con.execute("SELECT sovra_create_incremental_view('v', 'SELECT s, t FROM e', 'boolean')").fetchall()
    m.con.execute("INSERT INTO e VALUES (1, 2), (1, 2), (3, 4)")

    def views_match():
        assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
        assert sql_rows(m, "SELECT s, t FROM sovra_fivm_view('v')") == plain_rows(m, "SELECT DISTINCT s, t FROM e")

    views_match()
    for turn in range(2):
        links, e = plain_rows(m, f"SELECT * FROM {LINKS}"), plain_rows(m, "SELECT * FROM e")
        m.con.execute("BEGIN TRANSACTION")
        m.con.execute(f"INSERT INTO {LINKS} VALUES (2, {3 + turn}), ({4 + turn}, 0)")
        m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 0")
        m.con.execute(f"UPDATE {LINKS} SET target_id = 6 WHERE source_id = 1")
        m.con.execute("INSERT INTO e VALUES (5, 6)")
        if turn:
            assert m.con.execute("TRUNCATE e").fetchall() == [(len(e) + 1,)]  # as DuckDB counts it
        m.con.execute("INSERT INTO e VALUES (3, 4), (7, 8)")
        if aborted:
            with pytest.raises(duckdb.ConstraintException):
                m.con.execute(f"INSERT INTO {LINKS} VALUES (2, {3 + turn})")  # the key is taken
        _end(m, how)
        if aborted or how.lower().startswith("rollback"):
            assert (plain_rows(m, f"SELECT * FROM {LINKS}"), plain_rows(m, "SELECT * FROM e")) == (links, e)
        views_match()
    assert not getattr(m, "fivm_propagation_failures", None)
