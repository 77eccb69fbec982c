"""The extension's incremental views, fed only by propagated rows.

After every insert or delete of a random sequence, a view must equal what
hand-written SQL (WITH RECURSIVE, GROUP BY) or a hand computation derives
from the base tables as they stand.
"""

import decimal
import math
import random
from collections import Counter

import pytest

from kelvo_duckdb import fivm_bulk_load


def _texts(row):
    return [None if v is None else str(v) for v in row]


def view_rows(con, view):
    return sorted(tuple(r[:-1]) for r in con.execute("SELECT * FROM sovra_fivm_view(?)", [view]).fetchall())


def view_payloads(con, view):
    return {r[0]: r[1] for r in con.execute("SELECT * FROM sovra_fivm_view(?)", [view]).fetchall()}


def write(con, view, table, weight, row, payload="true"):
    """The base table and the view receive the same write."""
    cols = len(row)
    if weight > 0:
        con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * cols)})", list(row))
    else:
        conds = " AND ".join(f"{c} IS NOT DISTINCT FROM ?" for c in con.execute(
            f"SELECT column_name FROM duckdb_columns() WHERE table_name = '{table}' ORDER BY column_index"
        ).fetchnumpy()["column_name"])
        con.execute(f"DELETE FROM {table} WHERE rowid = (SELECT min(rowid) FROM {table} WHERE {conds})", list(row))
    for v in [view] if isinstance(view, str) else view:
        con.execute("SELECT sovra_fivm_propagate(?, ?, ?, ?, ?, false)", [v, table, weight, _texts(row), payload]).fetchall()


def sql_rows(con, sql):
    return sorted(tuple(r) for r in con.execute(sql).fetchall())


# --- Boolean recursive views -------------------------------------------------------

CLOSURE = ('SELECT e.s, r.t FROM e JOIN "__fivm__r" AS r ON e.t = r.s', ["SELECT s, t FROM e"],
           "WITH RECURSIVE r(s, t) AS (SELECT s, t FROM e UNION SELECT e.s, r.t FROM e JOIN r ON e.t = r.s) "
           "SELECT s, t FROM r")
# Right-linear and reading the view twice.
DOUBLING = ('SELECT "a"."s", "b"."t" FROM "__fivm__r" AS "a" CROSS JOIN "__fivm__r" AS "b" WHERE "a"."t" = "b"."s"',
            ["SELECT s, t FROM e"], CLOSURE[2])
# Same generation: the base rule reads one table twice, the recursive one three relations.
SAME_GENERATION = (
    'SELECT c1.s, c2.s FROM e AS c1 JOIN "__fivm__r" AS g ON c1.t = g.s JOIN e AS c2 ON c2.t = g.t',
    ["SELECT c1.s, c2.s FROM e c1, e c2 WHERE c1.t = c2.t"],
    "WITH RECURSIVE g(x, y) AS (SELECT c1.s, c2.s FROM e c1 JOIN e c2 ON c1.t = c2.t "
    "UNION SELECT c1.s, c2.s FROM e c1 JOIN g ON c1.t = g.x JOIN e c2 ON c2.t = g.y) SELECT x, y FROM g")
# Joins through a node table and filters on a constant, as compiled rule bodies do.
THROUGH_NODES = (
    'SELECT "x"."id", "z"."id" FROM "node" AS "x" CROSS JOIN "node" AS "y" CROSS JOIN "node" AS "z" '
    'CROSS JOIN "e" AS "j1" CROSS JOIN "__fivm__r" AS "j2" WHERE "j1"."s" = "x"."id" AND "j1"."t" = "y"."id" '
    'AND "j2"."s" = "y"."id" AND "j2"."t" = "z"."id"',
    ['SELECT "x"."id", "y"."id" FROM "node" AS "x" CROSS JOIN "node" AS "y" CROSS JOIN "e" AS "j" '
     'WHERE "j"."s" = "x"."id" AND "j"."t" = "y"."id" AND "x"."active" = TRUE'],
    "WITH RECURSIVE r(s, t) AS (SELECT e.s, e.t FROM e JOIN node x ON x.id = e.s JOIN node y ON y.id = e.t "
    "WHERE x.active UNION SELECT e.s, r.t FROM e JOIN node x ON x.id = e.s JOIN node y ON y.id = e.t "
    "JOIN r ON e.t = r.s JOIN node z ON z.id = r.t) SELECT s, t FROM r")


def apply_changes(con, view, table, acknowledged):
    """Bring `table` (s, t) up to the view from the rows it lists as changed, then acknowledge them."""
    con.execute(f"CREATE TABLE IF NOT EXISTS {table}(s INTEGER, t INTEGER)")
    version = con.execute("SELECT sovra_fivm_change_version(?)", [view]).fetchone()[0]
    changed = "(SELECT s, t, present FROM sovra_fivm_view_changes(?))"
    con.execute(f"DELETE FROM {table} USING {changed} AS c WHERE {table}.s = c.s AND {table}.t = c.t", [view])
    con.execute(f"INSERT INTO {table} SELECT s, t FROM {changed} AS c WHERE present", [view])
    con.execute("SELECT sovra_fivm_acknowledge_changes(?, ?)", [view, version]).fetchall()
    assert con.execute("SELECT count(*) FROM sovra_fivm_view_changes(?)", [view]).fetchone()[0] == 0


def apply_net_changes(con, view, table, acknowledged):
    """Bring `table` up to the view writing only the rows that joined or left it since the last copy.

    The table's key refuses a row inserted twice; the copy is acknowledged only at
    the next one, so writes made in between count against the copied version.
    """
    con.execute(f"CREATE TABLE IF NOT EXISTS {table}(s INTEGER, t INTEGER, PRIMARY KEY (s, t))")
    version, joined, left = con.execute("SELECT sovra_fivm_net_changes(?, ?)",
                                        [view, acknowledged.get(view, 0)]).fetchone()[0]
    changed = "(SELECT s, t, present, was_present FROM sovra_fivm_view_changes(?))"
    assert con.execute(f"SELECT count(*) FILTER (WHERE present AND NOT was_present), "
                       f"count(*) FILTER (WHERE was_present AND NOT present) FROM {changed}", [view]).fetchone() == (
        joined, left)
    con.execute(f"DELETE FROM {table} USING {changed} AS c WHERE c.was_present AND NOT c.present "
                f"AND {table}.s = c.s AND {table}.t = c.t", [view])
    con.execute(f"INSERT INTO {table} SELECT s, t FROM {changed} AS c WHERE present AND NOT was_present", [view])
    acknowledged[view] = version


@pytest.mark.parametrize("program", [CLOSURE, DOUBLING, SAME_GENERATION, THROUGH_NODES],
                         ids=["closure", "doubling", "same-generation", "through-nodes"])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("copy", [apply_changes, apply_net_changes], ids=["every-change", "net-change"])
def test_boolean_view_equals_recursive_sql_across_inserts_and_deletes(sovra_con, program, seed, copy):
    con = sovra_con
    recursive, base_rules, oracle = program
    con.execute("CREATE TABLE e(s INTEGER, t INTEGER)")
    con.execute("CREATE TABLE node(id INTEGER, active BOOLEAN)")
    con.execute("SELECT sovra_create_incremental_view_recursive('__fivm__r', '\"s\" INTEGER, \"t\" INTEGER', ?, "
                "'boolean')", [recursive]).fetchall()
    for sql in base_rules:
        con.execute("SELECT sovra_add_incremental_view_rule('__fivm__r', ?)", [sql]).fetchall()
    rng = random.Random(seed)
    nodes = 12
    if "node" in recursive:
        for i in range(nodes):
            write(con, "__fivm__r", "node", 1, (i, i % 3 != 0))
    edges = []
    acknowledged = {}
    # By the hundredth write either seed has deleted an edge on a cycle a dozen times or more, and the pairs
    # cover most of the 144 the nodes allow.
    for _ in range(100):
        if edges and rng.random() < 0.4:
            write(con, "__fivm__r", "e", -1, edges.pop(rng.randrange(len(edges))))
        else:
            edge = (rng.randrange(nodes), rng.randrange(nodes))
            edges.append(edge)  # duplicates allowed: the view keeps multiplicities
            write(con, "__fivm__r", "e", 1, edge)
        assert view_rows(con, "__fivm__r") == sql_rows(con, oracle)
        if rng.random() < 0.3:
            copy(con, "__fivm__r", "mirror", acknowledged)
            # A table kept only from the listed changes holds the view's rows, each once.
            assert sql_rows(con, "SELECT s, t FROM mirror") == sql_rows(con, oracle)
    assert len(view_rows(con, "__fivm__r")) > 10



def test_a_deleted_node_retracts_the_pairs_through_it(sovra_con):
    con = sovra_con
    recursive, base_rules, oracle = THROUGH_NODES
    con.execute("CREATE TABLE e(s INTEGER, t INTEGER)")
    con.execute("CREATE TABLE node(id INTEGER, active BOOLEAN)")
    con.execute("SELECT sovra_create_incremental_view_recursive('__fivm__r', '\"s\" INTEGER, \"t\" INTEGER', ?, "
                "'boolean')", [recursive]).fetchall()
    con.execute("SELECT sovra_add_incremental_view_rule('__fivm__r', ?)", [base_rules[0]]).fetchall()
    for i in range(5):
        write(con, "__fivm__r", "node", 1, (i, True))
    for i in range(4):
        write(con, "__fivm__r", "e", 1, (i, i + 1))
    assert len(view_rows(con, "__fivm__r")) == 10
    write(con, "__fivm__r", "node", -1, (2, True))
    assert view_rows(con, "__fivm__r") == sql_rows(con, oracle) == [(0, 1), (3, 4)]


# Head columns from the edge table, not the node table: the recursive step's node join checks something.
EDGE_HEADS = (
    'SELECT "j1"."s", "j2"."t" FROM "e" AS "j1" CROSS JOIN "__fivm__r" AS "j2" CROSS JOIN "node" AS "z" '
    'WHERE "j1"."t" = "j2"."s" AND "j2"."t" = "z"."id"',
    ['SELECT "j"."s", "j"."t" FROM "e" AS "j"'],
    "WITH RECURSIVE r(s, t) AS (SELECT s, t FROM e UNION SELECT e.s, r.t FROM e JOIN r ON e.t = r.s "
    "JOIN node z ON z.id = r.t) SELECT s, t FROM r")
# The recursive step reads a second column of a node: its join filters.
ACTIVE_TARGETS = (
    'SELECT "x"."id", "z"."id" FROM "node" AS "x" CROSS JOIN "node" AS "y" CROSS JOIN "node" AS "z" '
    'CROSS JOIN "e" AS "j1" CROSS JOIN "__fivm__r" AS "j2" WHERE "j1"."s" = "x"."id" AND "j1"."t" = "y"."id" '
    'AND "j2"."s" = "y"."id" AND "j2"."t" = "z"."id" AND "z"."active" = TRUE',
    ['SELECT "x"."id", "y"."id" FROM "node" AS "x" CROSS JOIN "node" AS "y" CROSS JOIN "e" AS "j" '
     'WHERE "j"."s" = "x"."id" AND "j"."t" = "y"."id"'],
    "WITH RECURSIVE r(s, t) AS (SELECT e.s, e.t FROM e JOIN node x ON x.id = e.s JOIN node y ON y.id = e.t "
    "UNION SELECT e.s, r.t FROM e JOIN node x ON x.id = e.s JOIN node y ON y.id = e.t "
    "JOIN r ON e.t = r.s JOIN node z ON z.id = r.t WHERE z.active) SELECT s, t FROM r")


@pytest.mark.parametrize("program", [THROUGH_NODES, EDGE_HEADS, ACTIVE_TARGETS, CLOSURE, SAME_GENERATION],
                         ids=["through-nodes", "edge-heads", "active-targets", "closure", "same-generation"])
@pytest.mark.parametrize("seed", [5, 6])
@pytest.mark.parametrize("prepared", [False, True], ids=["lookups-on-first-write", "lookups-prepared"])
def test_the_fill_query_equals_recursive_sql_with_edges_to_missing_nodes(sovra_con, program, seed, prepared):
    """The view filled by one recursive query over the rules' bodies, its recursive step written
    by sovra_fivm_body_as_joins with the other rules (joins that only check a key the view's row
    holds are left out), and then kept by random writes: equal to hand-written recursive SQL as
    multisets, with edges to node ids the node table lacks and to inactive nodes. The indexes the
    writes look rows up by are built by the first write, or before it by sovra_fivm_prepare_lookups."""
    con = sovra_con
    recursive, base_rules, oracle = program
    schema = '"s" INTEGER, "t" INTEGER'
    con.execute("CREATE TABLE e(s INTEGER, t INTEGER)")
    con.execute("CREATE TABLE node(id INTEGER, active BOOLEAN)")
    rng = random.Random(seed)
    con.executemany("INSERT INTO node VALUES (?, ?)", [(i, rng.random() < 0.7) for i in range(12)])
    edges = [(rng.randrange(15), rng.randrange(15)) for _ in range(30)]
    con.executemany("INSERT INTO e VALUES (?, ?)", edges)
    step = con.execute("SELECT sovra_fivm_body_as_joins(?, '__fivm__r', ?, ?)",
                       [recursive, schema, base_rules]).fetchone()[0]
    anchor = " UNION ".join(f"SELECT * FROM ({con.execute('SELECT sovra_fivm_body_as_joins(?, NULL)', [sql]).fetchone()[0]})"
                            for sql in base_rules)
    fill = (f'WITH RECURSIVE "__fivm__r"(s, t) AS (SELECT * FROM ({anchor}) UNION SELECT * FROM ({step})) '
            'SELECT s, t FROM "__fivm__r"')
    filled = Counter(con.execute(fill).fetchall())
    assert filled == Counter(con.execute(oracle).fetchall())
    assert len(filled) > 5
    con.execute(f"CREATE TABLE fixpoint AS {fill}")
    con.execute("SELECT sovra_create_incremental_view_recursive('__fivm__r', ?, ?, 'boolean')",
                [schema, recursive]).fetchall()
    for sql in base_rules:
        con.execute("SELECT sovra_add_incremental_view_rule('__fivm__r', ?)", [sql]).fetchall()
    con.execute("SELECT count(sovra_fivm_load_columns('__fivm__r', 'e', s, t)) FROM e").fetchall()
    if "node" in recursive:
        con.execute("SELECT count(sovra_fivm_load_columns('__fivm__r', 'node', id, active)) FROM node").fetchall()
    con.execute("SELECT count(sovra_fivm_load_columns('__fivm__r', '__fivm__r', s, t)) FROM fixpoint").fetchall()
    if prepared:
        assert con.execute("SELECT sovra_fivm_prepare_lookups('__fivm__r')").fetchone()[0] > 0
    for _ in range(25):
        if rng.random() < 0.4:
            write(con, "__fivm__r", "e", -1, edges.pop(rng.randrange(len(edges))))
        else:
            edge = (rng.randrange(15), rng.randrange(15))
            edges.append(edge)
            write(con, "__fivm__r", "e", 1, edge)
        assert Counter(view_rows(con, "__fivm__r")) == Counter(con.execute(oracle).fetchall())


# --- weighted recursive views ---------------------------------------------------------

def weighted_oracle(semiring, seeds, edges):
    """Shortest distances (tropical) or path-weight sums (real, acyclic edges) by hand."""
    if semiring == "tropical":
        dist = dict(seeds)
        for _ in range(len(edges) + len(seeds) + 1):
            for (s, t), w in edges.items():
                if s in dist and dist[s] + w < dist.get(t, math.inf):
                    dist[t] = dist[s] + w
        return dist
    value = {}
    for _ in range(40):  # edges go from lower to higher numbers: 40 rounds settle every path
        nxt = dict(seeds)
        for (s, t), w in edges.items():
            if s in value:
                nxt[t] = nxt.get(t, 0.0) + value[s] * w
        value = nxt
    return value


@pytest.mark.parametrize("semiring", ["tropical", "real"])
@pytest.mark.parametrize("seed", [3, 4])
def test_weighted_view_equals_recomputation_across_inserts_and_deletes(sovra_con, semiring, seed):
    con = sovra_con
    con.execute("CREATE TABLE edges(src VARCHAR, dst VARCHAR, w DOUBLE)")
    view = "__fivm__node__d"
    body = 'SELECT e."dst" FROM "__fivm__node__d" AS p1 JOIN "edges" AS e ON e."src" = p1."id"'
    con.execute("SELECT sovra_create_incremental_view_recursive(?, ?, ?, ?);",
                [view, '"id" VARCHAR', body, semiring]).fetchall()
    rng = random.Random(seed)
    seeds = {"n0": 0.0 if semiring == "tropical" else 1.0}
    con.execute("SELECT sovra_fivm_propagate(?, ?, 1, ?, ?);", [view, view, ["n0"], str(seeds["n0"])]).fetchall()
    edges = {}
    for step in range(120):
        if step == 60:
            seeds["n3"] = 0.5
            con.execute("SELECT sovra_fivm_propagate(?, ?, 1, ?, ?)", [view, view, ["n3"], "0.5"]).fetchall()
        if edges and rng.random() < 0.35:
            key = rng.choice(sorted(edges))
            w = edges.pop(key)
            write(con, view, "edges", -1, (*key, w), str(w))
        else:
            a, b = sorted(rng.sample(range(10), 2)) if semiring == "real" else rng.sample(range(10), 2)
            key = ("n%d" % a, "n%d" % b)
            if key in edges:
                continue
            edges[key] = w = round(rng.uniform(0.1, 1.5), 2)
            write(con, view, "edges", 1, (*key, w), str(w))
        got, expected = view_payloads(con, view), weighted_oracle(semiring, seeds, edges)
        assert got.keys() == expected.keys()
        assert all(got[k] == pytest.approx(expected[k], rel=1e-6) for k in got)


def test_tropical_retraction_recomputes_what_a_minimum_cannot_undo(sovra_con):
    con = sovra_con
    con.execute("CREATE TABLE edges(src INTEGER, dst INTEGER, w DOUBLE)")
    body = 'SELECT e.dst FROM "v" AS p1 JOIN edges AS e ON e.src = p1.k'
    con.execute("SELECT sovra_create_incremental_view_recursive('v', '\"k\" INTEGER', ?, 'tropical')", [body]).fetchall()
    con.execute("SELECT sovra_fivm_propagate('v', 'v', 1, ['1'], '0')").fetchall()
    for row in [(1, 2, 1.0), (2, 3, 1.0), (1, 3, 5.0)]:
        write(con, "v", "edges", 1, row, str(row[2]))
    assert view_payloads(con, "v") == {1: 0.0, 2: 1.0, 3: 2.0}
    write(con, "v", "edges", -1, (2, 3, 1.0), "1.0")
    assert view_payloads(con, "v") == {1: 0.0, 2: 1.0, 3: 5.0}
    write(con, "v", "edges", -1, (1, 3, 5.0), "5.0")
    assert view_payloads(con, "v") == {1: 0.0, 2: 1.0}


# --- non-recursive views ----------------------------------------------------------------

def test_natural_view_counts_equal_group_by(sovra_con):
    con = sovra_con
    con.execute("CREATE TABLE a(k INTEGER, x VARCHAR)")
    con.execute("CREATE TABLE b(k INTEGER, y VARCHAR)")
    con.execute("SELECT sovra_create_incremental_view('j', 'SELECT a.x, b.y FROM a JOIN b ON a.k = b.k WHERE "
                "b.y <> ''z''', 'natural')").fetchall()
    rng = random.Random(7)
    rows = {"a": [], "b": []}
    for _ in range(120):
        table = rng.choice("ab")
        if rows[table] and rng.random() < 0.3:
            write(con, "j", table, -1, rows[table].pop(rng.randrange(len(rows[table]))))
        else:
            row = (rng.randrange(4), rng.choice("xyz"))
            rows[table].append(row)
            write(con, "j", table, 1, row)
        got = sorted(tuple(r) for r in con.execute("SELECT * FROM sovra_fivm_view('j')").fetchall())
        assert got == sql_rows(con, "SELECT a.x, b.y, count(*) FROM a JOIN b ON a.k = b.k WHERE b.y <> 'z' GROUP BY ALL")


# --- multiplicities, listings, lifecycle --------------------------------------------------

@pytest.fixture
def closure(sovra_con):
    sovra_con.execute("CREATE TABLE e(s INTEGER, t INTEGER)")
    sovra_con.execute("CREATE TABLE wt(s INTEGER, t INTEGER, x DOUBLE)")
    sovra_con.execute("SELECT sovra_create_incremental_view_recursive('R', '\"s\" INTEGER, \"t\" INTEGER', "
                      "'SELECT e.s, r.t FROM e JOIN \"R\" AS r ON e.t = r.s', 'boolean')").fetchall()
    sovra_con.execute("SELECT sovra_add_incremental_view_rule('R', 'SELECT s, t FROM e')").fetchall()
    sovra_con.execute("SELECT sovra_create_incremental_view_recursive('W', '\"s\" INTEGER', "
                      "'SELECT w.t FROM \"W\" AS p JOIN wt AS w ON w.s = p.s', 'tropical')").fetchall()
    return sovra_con


def propagate(con, weight, row, payload="true", view="R", table="e"):
    return con.execute("SELECT sovra_fivm_propagate(?, ?, ?, ?, ?)", [view, table, weight, row, payload]).fetchall()


@pytest.mark.parametrize("writes, present", [
    ([(-1, ["1", "2"]), (1, ["1", "2"])], True),             # retracted before held, then inserted
    ([(1, ["1", "2"]), (-1, ["1", "2"]), (1, ["1", "2"])], True),  # an unchanged UPDATE: -1 then +1
    ([(1, ["1", "2"]), (1, ["1.0", "2"]), (-1, ["1", "2"])], True),  # one of two equal rows deleted
    ([(1, ["1", "2"]), (-1, ["1", "2"]), (-1, ["1", "2"])], False),
])
def test_multiplicities_are_clamped_at_zero(closure, writes, present):
    for weight, row in writes:
        propagate(closure, weight, row)
    assert (view_rows(closure, "R") == [(1, 2)]) is present


def test_listings_are_case_insensitive_and_views_survive_a_catalog_clear(closure):
    con = closure
    propagate(con, 1, ["1", "2"])
    assert con.execute("SELECT sovra_fivm_views_for_table('E'), sovra_fivm_boolean_views_for_table('e'), "
                       "sovra_fivm_views_for_table('WT'), sovra_fivm_boolean_views_for_table('wt'), "
                       "sovra_fivm_views_for_table('nothing')").fetchall() == [(["R"], ["R"], ["W"], [], [])]
    con.execute("SELECT sovra_clear_catalog()").fetchall()
    propagate(con, 1, ["2", "3"])
    assert view_rows(con, "R") == [(1, 2), (1, 3), (2, 3)]
    con.execute("SELECT sovra_create_incremental_view_recursive('R', '\"s\" INTEGER, \"t\" INTEGER', "
                "'SELECT e.s, r.t FROM e JOIN \"R\" AS r ON e.t = r.s', 'boolean')").fetchall()
    assert view_rows(con, "R") == []


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT sovra_fivm_propagate('nope', 'e', 1, ['1', '2'], 'true')", [], "no incremental view named 'nope'"),
    ("SELECT sovra_fivm_prepare_lookups('nope')", [], "no incremental view named 'nope'"),
    ("SELECT sovra_fivm_propagate('R', 'other', 1, ['1', '2'], 'true')", [], "reads no table named 'other'"),
    ("SELECT sovra_fivm_propagate('R', 'e', 1, ['1'], 'true')", [], "has 1 value(s) but 2 are expected"),
    ("SELECT sovra_fivm_propagate('R', 'e', 1, ['1', '2'], NULL)", [], "payload for view 'R' is NULL"),
    ("SELECT sovra_fivm_propagate('W', 'wt', 1, ['1', '2', '3'], 'heavy')", [], "is not a number"),
    ("SELECT sovra_fivm_propagate('W', 'wt', 1, ['1', '2', '3'], 'None')", [], "is NULL"),
    ("SELECT sovra_create_incremental_view_recursive('X', '\"s\" INTEGER', 'SELECT s FROM (SELECT s FROM e)', "
     "'boolean')", [], "sub-queries are not supported"),
    ("SELECT sovra_create_incremental_view_recursive('X', '\"s\" INTEGER', 'SELECT s FROM e', 'counting')", [],
     "unknown semiring 'counting'"),
    ("SELECT sovra_create_incremental_view_recursive('X', '\"s\" INTEGER', 'SELECT s FROM missing', 'boolean')", [],
     "reads table 'missing', which does not exist"),
    ("SELECT sovra_create_incremental_view_recursive('X', '\"s\" INTEGER', 'SELECT s, t FROM e', 'boolean')", [],
     "selects 2 column(s) but view 'X' has 1"),
    ("SELECT sovra_create_incremental_view('X', 'SELECT a.s FROM e a JOIN e b ON a.t = b.s')", [],
     "names table 'e' twice"),
    ("SELECT sovra_create_incremental_view('X', 'SELECT upper(s) FROM e')", [], "function calls are not supported"),
    ("SELECT sovra_add_incremental_view_rule('R', 'SELECT s, t FROM e WHERE s = 1 OR t = 2')", [],
     "'OR' is not supported"),
    ("SELECT sovra_fivm_load_columns('R', 'e', DATE '2020-01-02', 1)", [], "CAST(column AS VARCHAR)"),
    ("SELECT sovra_fivm_load_columns('R', 'e', 1)", [], "has 1 value(s) but 2 are expected"),
])
def test_refusals_name_the_function_and_the_value(closure, sql, params, message):
    import duckdb

    with pytest.raises(duckdb.Error, match="sovra_") as caught:
        closure.execute(sql, params).fetchall()
    assert message in str(caught.value)


# --- bulk load ----------------------------------------------------------------------------

def test_bulk_load_feeds_every_row_once(closure):
    con = closure
    assert fivm_bulk_load(con, "R", "e") == 0
    con.execute("INSERT INTO e VALUES (1, 2), (2, 3), (3, 4)")
    assert fivm_bulk_load(con, "R", "e") == 3
    assert view_rows(con, "R") == sql_rows(con, CLOSURE[2])
    con.execute("INSERT INTO wt VALUES (1, 2, 2.5), (2, 3, 1.0)")
    con.execute("SELECT sovra_fivm_propagate('W', 'W', 1, ['1'], '0')").fetchall()
    assert fivm_bulk_load(con, "W", "wt", payload_column="X") == 2
    assert view_payloads(con, "W") == {1: 0.0, 2: 2.5, 3: 3.5}


def test_bulk_load_quotes_names(sovra_con):
    con = sovra_con
    con.execute('CREATE TABLE "we""ird" (s INTEGER, t INTEGER)')
    con.execute('INSERT INTO "we""ird" VALUES (1, 2)')
    con.execute("SELECT sovra_create_incremental_view('it''s', 'SELECT s, t FROM \"we\"\"ird\"', 'boolean')").fetchall()
    assert fivm_bulk_load(con, "it's", 'we"ird') == 1
    assert view_rows(con, "it's") == [(1, 2)]


@pytest.mark.parametrize("table, payload, message", [
    ("absent", None, "fivm_bulk_load: table 'absent' not found or has no columns"),
    ("e", "weight", "fivm_bulk_load: payload_column 'weight' is not a column of 'e'"),
])
def test_bulk_load_refuses_before_propagating(closure, table, payload, message):
    import duckdb

    with pytest.raises((ValueError, duckdb.Error)) as caught:
        fivm_bulk_load(closure, "R", table, payload_column=payload)
    assert message in str(caught.value) or "absent" in str(caught.value)


def test_a_write_to_columns_no_rule_reads_changes_no_view_row(sovra_con):
    con = sovra_con
    con.execute("CREATE TABLE e(s INTEGER, t INTEGER)")
    con.execute("CREATE TABLE node(id INTEGER, label VARCHAR)")
    con.execute("SELECT sovra_create_incremental_view_recursive('v', '\"s\" INTEGER, \"t\" INTEGER', "
                "'SELECT e.s, v.t FROM e JOIN node ON node.id = e.s JOIN \"v\" AS v ON e.t = v.s', 'boolean')").fetchall()
    con.execute("SELECT sovra_add_incremental_view_rule('v', 'SELECT s, t FROM e')").fetchall()
    for row in [(1, "a"), (2, "b")]:
        write(con, "v", "node", 1, row)
    for row in [(1, 2), (2, 3)]:
        write(con, "v", "e", 1, row)
    assert view_rows(con, "v") == [(1, 2), (1, 3), (2, 3)]
    # An UPDATE of the label arrives as the new row, then the old one retracted.
    changed = [propagate(con, 1, ["1", "renamed"], view="v", table="node"),
               propagate(con, -1, ["1", "a"], view="v", table="node")]
    assert changed == [[(0,)], [(0,)]]
    assert view_rows(con, "v") == [(1, 2), (1, 3), (2, 3)]
    assert propagate(con, -1, ["1", "renamed"], view="v", table="node") == [(1,)]
    assert view_rows(con, "v") == [(1, 2), (2, 3)]


@pytest.mark.parametrize("sql_type, value", [
    ("INTEGER", lambda n: n),
    ("BIGINT", lambda n: n * 1_000_003),
    ("SMALLINT", lambda n: -n),
    ("UTINYINT", lambda n: n + 200),
    ("UINTEGER", lambda n: n + 4_000_000_000),
    ("VARCHAR", lambda n: f"o'n \"{n}\""),
])
@pytest.mark.parametrize("first_use", ["read", "delete", "insert", "prepare"])
def test_a_fixpoint_loaded_from_typed_columns_is_maintained_like_a_derived_one(sovra_con, sql_type, value,
                                                                               first_use):
    """The edges (duplicates included) and their closure loaded by sovra_fivm_load_columns in the
    columns' own types; then random inserts and deletes of edges: the view equals recursive SQL.
    The loaded rows are in place whatever the view is asked first: its rows, a change, or to build the
    indexes its changes look rows up by."""
    con = sovra_con
    rng = random.Random(7)
    con.execute(f"CREATE TABLE e(s {sql_type}, t {sql_type})")
    edges = [(value(rng.randrange(10)), value(rng.randrange(10))) for _ in range(18)]
    con.executemany("INSERT INTO e VALUES (?, ?)", edges)
    closure_sql = ("WITH RECURSIVE r(s, t) AS (SELECT s, t FROM e UNION SELECT e.s, r.t FROM e JOIN r ON e.t = r.s) "
                   "SELECT s, t FROM r")
    con.execute(f"CREATE TABLE fixpoint AS {closure_sql}")
    con.execute(f"SELECT sovra_create_incremental_view_recursive('R', '\"s\" {sql_type}, \"t\" {sql_type}', "
                "'SELECT e.s, r.t FROM e JOIN \"R\" AS r ON e.t = r.s', 'boolean')").fetchall()
    con.execute("SELECT sovra_add_incremental_view_rule('R', 'SELECT s, t FROM e')").fetchall()
    assert con.execute("SELECT sum(sovra_fivm_load_columns('R', 'e', s, t)) FROM e").fetchone()[0] == len(edges)
    con.execute("SELECT count(sovra_fivm_load_columns('R', 'R', s, t)) FROM fixpoint").fetchall()
    if first_use == "read":
        assert view_rows(con, "R") == sql_rows(con, closure_sql)
    if first_use == "prepare":
        assert con.execute("SELECT sovra_fivm_prepare_lookups('R')").fetchone()[0] > 0
    for step in range(30):
        delete = rng.random() < 0.5
        if step == 0 and first_use != "read":
            delete = first_use == "delete"
        if delete:
            row = rng.choice(sql_rows(con, "SELECT s, t FROM e"))
            write(con, "R", "e", -1, row)
        else:
            write(con, "R", "e", 1, (value(rng.randrange(10)), value(rng.randrange(10))))
        assert view_rows(con, "R") == sql_rows(con, closure_sql), step


# --- bodies given as SQL text ----------------------------------------------------------------

def _cell(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (float, decimal.Decimal)):
        return repr(float(value))
    return None if value is None else str(value)


# Keys around 2**53 (a double cannot tell them apart), decimals at a filter's bounds, Booleans, texts
# with a quote and missing values.
_BODY_VALUES = {
    "k": [9007199254740992, 9007199254740993, 9007199254740994, -3, 0],
    "x": [None, "-0.500", "0.000", "1.499", "1.500", "2.250", "9.999", "10.000"],
    "b": [None, True, False],
    "s": [None, "o'b", "ob", "Z"],
}


@pytest.mark.parametrize("body", [
    "SELECT t.k, t.s FROM t WHERE t.k = 9007199254740993",
    "SELECT k FROM t WHERE k <> -3 AND k >= 9007199254740993",
    "SELECT k, x FROM t WHERE x >= 1.5 AND x < 2.25",
    "SELECT k FROM t WHERE x < 1e1 AND x > -0.5",
    "SELECT k FROM t WHERE x <= 1_0 AND k > -1_0",
    "SELECT k, s FROM t WHERE b = true AND s <> 'o''b'",
    "SELECT k FROM t WHERE b = FALSE",
    "SELECT k, s FROM t WHERE s IS NULL AND x IS NOT NULL",
    "SELECT t.k, u.y FROM t, u WHERE t.k = u.k AND u.y <> 'Z'",
    "SELECT DISTINCT t.k, \"U\".y AS \"Odd \"\"y\"\"\" FROM main.t INNER JOIN u AS \"U\" ON (t.k = \"U\".k AND t.s = \"U\".y)",
    "SELECT t.k, u.k AS uk FROM t CROSS JOIN u WHERE t.s = u.y",
])
def test_a_body_given_as_sql_holds_the_rows_duckdb_selects(sovra_con, body):
    con = sovra_con
    con.execute("CREATE TABLE t(k BIGINT, x DECIMAL(9, 3), b BOOLEAN, s VARCHAR)")
    con.execute("CREATE TABLE u(k BIGINT, y VARCHAR)")
    con.execute("SELECT sovra_create_incremental_view('v', ?, 'boolean')", [body]).fetchall()
    rng = random.Random(body)
    read = [t for t in "tu" if "v" in con.execute("SELECT sovra_fivm_views_for_table(?)", [t]).fetchone()[0]]
    assert read == (["t", "u"] if " u" in body else ["t"])
    rows = {"t": [], "u": []}
    for step in range(160):
        table = rng.choice(read)
        if rows[table] and rng.random() < 0.3:
            row, weight = rows[table].pop(rng.randrange(len(rows[table]))), -1
        else:
            names = ["k", "x", "b", "s"] if table == "t" else ["k", "s"]
            row, weight = tuple(rng.choice(_BODY_VALUES[n]) for n in names), 1
            row = tuple(decimal.Decimal(v) if n == "x" and v is not None else v for n, v in zip(names, row))
            rows[table].append(row)
        write(con, "v", table, weight, [_cell(v) for v in row])
        if step % 20 == 19:
            got = {tuple(_cell(v) for v in r[:-1]) for r in con.execute("SELECT * FROM sovra_fivm_view('v')").fetchall()}
            want = {tuple(_cell(v) for v in r) for r in con.execute(body).fetchall()}
            assert got == want, step


@pytest.mark.parametrize("body, message", [
    ("SELECT s FROM e GROUP BY s", "GROUP BY is not supported"),
    ("SELECT *, s FROM e", "SELECT * is not supported; name the columns"),
    ("SELECT e.s FROM e LEFT JOIN wt ON e.s = wt.s", "'LEFT' is not supported here"),
    ("SELECT e.s FROM e JOIN wt USING (s)", "write the equalities after ON"),
    ("SELECT s FROM e WHERE s = 1 OR s = 2", "'OR' is not supported here"),
    ("SELECT s FROM e WHERE s IN (1)", "'IN' is not supported here"),
    ("SELECT s FROM (SELECT s FROM e) AS q", "sub-queries are not supported"),
    ("WITH q AS (SELECT s FROM e) SELECT s FROM q", "WITH is not supported"),
    ("SELECT s FROM e UNION SELECT t FROM e", "add one rule per branch"),
    ("SELECT s FROM e ORDER BY s", "ORDER BY is not supported"),
    ("SELECT s + 1 FROM e", "the operator '+' is not supported"),
    ("SELECT CAST(s AS VARCHAR) FROM e", "casts are not supported"),
    ("SELECT main.e.s FROM e", "write alias.column"),
    ("SELECT s FROM e; SELECT t FROM e", "holds 2 statements; pass one SELECT"),
    ("DELETE FROM e", "only one SELECT can be a view's body"),
    ("SELECT s FROM e WHERE s IS 1", "cannot read the body SQL (syntax error"),
    ("SELECT s FROM e WHERE s = 'x", "cannot read the body SQL (unterminated"),
])
def test_a_body_the_views_cannot_maintain_is_refused_naming_the_call(closure, body, message):
    import duckdb

    with pytest.raises(duckdb.Error) as caught:
        closure.execute("SELECT sovra_create_incremental_view('X', ?)", [body]).fetchall()
    assert "sovra_create_incremental_view: " in str(caught.value)
    assert message in str(caught.value)
    # Nothing was made: the name is free for a body the views can maintain.
    closure.execute("SELECT sovra_create_incremental_view('X', 'SELECT s FROM e')").fetchall()


@pytest.mark.parametrize("call, fn", [
    ("SELECT sovra_create_incremental_view_recursive('X', '\"s\" INTEGER', ?, 'boolean')",
     "sovra_create_incremental_view_recursive"),
    ("SELECT sovra_add_incremental_view_rule('R', ?)", "sovra_add_incremental_view_rule"),
    ("SELECT sovra_fivm_body_as_joins(?, 'e')", "sovra_fivm_body_as_joins"),
    ("SELECT sovra_fivm_body_as_joins(?, 'X', '\"s\" INTEGER', [])", "sovra_fivm_body_as_joins"),
])
def test_every_entry_taking_sql_text_names_itself_in_its_refusal(closure, call, fn):
    import duckdb

    for body, message in [("SELECT count(s) FROM e", "function calls are not supported"),
                          ("SELECT s FROM e WHERE", "cannot read the body SQL (syntax error")]:
        with pytest.raises(duckdb.Error) as caught:
            closure.execute(call, [body]).fetchall()
        assert f"{fn}: " in str(caught.value) and message in str(caught.value)
