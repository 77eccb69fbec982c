"""sovra_graph_algorithm called from SQL by hand: every column is read by its DuckDB type or
refused with a message naming it; NULL keys, nested calls and any mix of column types end in
rows or an error, never a crash or a hang (probes run in a child process)."""

import json
import os
import subprocess
import sys
import textwrap

import duckdb
import networkx as nx
import pandas as pd
import pytest

SETTINGS = "directed=1;weighted=1;aggregator=;full=0"
EDGES = [(1, 2, 3), (2, 3, 1), (1, 3, 4), (3, 1, 2), (3, 3, 5)]


def call(con, node_sql, edge_sql, algorithm="weighted_outdegree", settings=SETTINGS):
    return con.execute(
        "SELECT * FROM sovra_graph_algorithm(?, ?, ?, ?, '', '')", [algorithm, settings, node_sql, edge_sql]
    ).fetchall()


def values_sql(rows, types):
    cells = ", ".join("(" + ", ".join("CAST(%r AS %s)" % (v, t) for v, t in zip(row, types)) + ")" for row in rows)
    return "SELECT * FROM (VALUES " + cells + ")"


def weighted_out(edges):
    g = nx.MultiDiGraph()
    g.add_nodes_from({1, 2, 3})
    g.add_weighted_edges_from(edges)
    return {str(n): float(d) for n, d in g.out_degree(weight="weight")}


@pytest.mark.parametrize("key_type, weight_type", [
    ("BIGINT", "INTEGER"),
    ("INTEGER", "TINYINT"),
    ("SMALLINT", "SMALLINT"),
    ("UTINYINT", "BIGINT"),
    ("UBIGINT", "HUGEINT"),
    ("VARCHAR", "FLOAT"),
    ("USMALLINT", "DECIMAL(4,1)"),
    ("UINTEGER", "DECIMAL(18,3)"),
    ("TINYINT", "DECIMAL(30,2)"),
    ("BIGINT", "UBIGINT"),
])
def test_keys_and_weights_are_read_by_their_type(sovra_con, key_type, weight_type):
    nodes = values_sql([(1,), (2,), (3,)], [key_type])
    edges = values_sql(EDGES, [key_type, key_type, weight_type])
    answer = {k: w for k, w in call(sovra_con, nodes, edges)}
    expected = weighted_out([(u, v, float(w)) for u, v, w in EDGES])
    if key_type != "VARCHAR":
        # Integer keys come back as integers, in the node keys' own type.
        expected = {int(k): w for k, w in expected.items()}
    assert answer == pytest.approx(expected)
    described = sovra_con.execute(
        "DESCRIBE SELECT * FROM sovra_graph_algorithm(?, ?, ?, ?, '', '')",
        ["weighted_outdegree", SETTINGS, nodes, edges]).fetchall()
    assert described[0][1] == key_type


@pytest.mark.parametrize("node_type, end_type, ends, expected", [
    # Integer nodes meet text ends that spell them in decimal, and come back as integers.
    ("BIGINT", "VARCHAR", ("1000", "2000"), [(1000, 2.5), (2000, 0.0)]),
    ("INTEGER", "VARCHAR", ("-7", "1000"), [(-7, 2.5), (1000, 0.0)]),
    # Text nodes meet integer ends through the same decimal text.
    ("VARCHAR", "BIGINT", (1000, 2000), [("1000", 2.5), ("2000", 0.0)]),
])
def test_integer_nodes_meet_text_edge_ends(sovra_con, node_type, end_type, ends, expected):
    keys = sorted({int(e) for e in ends})
    nodes = values_sql([(k,) for k in keys], [node_type])
    edges = values_sql([ends + (2.5,)], [end_type, end_type, "DOUBLE"])
    assert sorted(call(sovra_con, nodes, edges)) == expected


@pytest.mark.parametrize("end", ["007", "+7", " 7", "7.0"])
def test_a_text_end_that_is_not_the_decimal_of_an_integer_node_names_no_node(sovra_con, end):
    nodes = values_sql([(7,), (8,)], ["BIGINT"])
    edges = values_sql([(end, "8", 1.0)], ["VARCHAR", "VARCHAR", "DOUBLE"])
    import duckdb

    with pytest.raises(duckdb.Error, match="name a node that is not an entity of the node concept"):
        call(sovra_con, nodes, edges)


@pytest.mark.parametrize("node_sql, edge_sql, message", [
    ("SELECT DATE '2020-01-01'", "SELECT 1, 1, 1.0", "node query's key column is of type DATE"),
    ("SELECT [1]", "SELECT 1, 1, 1.0", "node query's key column is of type a LIST"),
    ("SELECT 1.5::DOUBLE", "SELECT 1, 1, 1.0", "node query's key column is of type DOUBLE"),
    ("SELECT 1", "SELECT 1, 1, 'heavy'", "edge query's weight column is of type VARCHAR; weights must be numbers"),
    ("SELECT 1", "SELECT 1, 1, true", "edge query's weight column is of type BOOLEAN"),
    ("SELECT 1", "SELECT 1, {'a': 1}, 1.0", "edge query's destination column is of type a STRUCT"),
    ("SELECT 1", "SELECT 'x'::BLOB, 1, 1.0", "edge query's source column is of type BLOB"),
    ("SELECT NULL::BIGINT", "SELECT 1, 1, 1.0", "node query gave a NULL key"),
    ("SELECT 1 UNION ALL SELECT NULL", "SELECT 1, 1, 1.0", "node query gave a NULL key"),
    ("SELECT 1", "SELECT 1, NULL, 1.0", "edge query gave a NULL end"),
    ("SELECT 1", "SELECT 1, 1, NULL", "weight is missing"),
    ("SELECT 1, 2", "SELECT 1, 1, 1.0", "node query must give one key per row"),
    ("SELECT 1", "SELECT 1, 1", "edge query must give \\(source key, destination key, weight\\)"),
])
def test_mistyped_and_null_columns_are_refused(sovra_con, node_sql, edge_sql, message):
    import duckdb

    with pytest.raises(duckdb.Error, match="sovra_graph_algorithm: .*" + message):
        call(sovra_con, node_sql, edge_sql)


PROBE = textwrap.dedent("""
    import json, random, sys
    import duckdb
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
    con.execute("SET threads = " + sys.argv[3])
    rng = random.Random(int(sys.argv[2]))
    TYPES = ["BIGINT", "INTEGER", "TINYINT", "UTINYINT", "UBIGINT", "HUGEINT", "VARCHAR", "DOUBLE", "FLOAT",
             "DECIMAL(5,2)", "DATE", "BOOLEAN", "BLOB", "UUID", "INTEGER[]", "SQLNULL"]
    ALGORITHMS = ["degree", "weighted_degree", "pagerank", "weakly_connected_component", "triangle_count",
                  "betweenness_centrality", "louvain", "num_edges", "eigenvector_centrality", "distance"]

    def cell(value, type_):
        if value is None or type_ == "SQLNULL":
            return "NULL"
        if type_ == "INTEGER[]":
            return "[%d]" % value
        if type_ == "DATE":
            return "DATE '2020-01-%02d'" % (value % 28 + 1)
        if type_ == "UUID":
            return "'00000000-0000-0000-0000-%012d'::UUID" % value
        return "CAST(%d AS %s)" % (value, type_)

    def table(rows, types):
        return "SELECT * FROM (VALUES " + ", ".join(
            "(" + ", ".join(cell(v, t) for v, t in zip(row, types)) + ")" for row in rows) + ")"

    outcomes = {"rows": 0, "refused": 0}
    for _ in range(int(sys.argv[4])):
        n = rng.randint(1, 6)
        # Half the rounds well typed, the others with any type anywhere.
        pick = (lambda: rng.choice(TYPES[:7])) if rng.random() < 0.5 else (lambda: rng.choice(TYPES))
        key_type, end_type, weight_type = pick(), pick(), pick()
        nodes = [(k if rng.random() > 0.02 else None,) for k in range(n)]
        edges = [(rng.randrange(n) if rng.random() > 0.02 else None, rng.randrange(n + (rng.random() < 0.05)),
                  rng.choice([0, 1, 2, 7, None, -1])) for _ in range(rng.randint(1, 10))]
        node_sql = table(nodes, [key_type])
        edge_sql = table(edges, [end_type, end_type, weight_type])
        if rng.random() < 0.15:
            node_sql = ("SELECT node FROM sovra_graph_algorithm('degree', 'directed=1;weighted=0;aggregator=;full=0', "
                        + "'" + node_sql.replace("'", "''") + "', 'SELECT 1, 1, NULL', '', '')")
        settings = "directed=%d;weighted=%d;aggregator=%s;full=1" % (
            rng.randint(0, 1), rng.randint(0, 1), rng.choice(["", "sum", "max"]))
        try:
            con.execute("SELECT * FROM sovra_graph_algorithm(?, ?, ?, ?, '', '')",
                        [rng.choice(ALGORITHMS), settings, node_sql, edge_sql]).fetchall()
            outcomes["rows"] += 1
        except duckdb.Error:
            outcomes["refused"] += 1
    print(json.dumps(outcomes))
""")


def probe(sovra_extension_path, seed, threads, rounds, timeout=120):
    """Runs the fuzz rounds in a child: a crash or hang fails the test instead of pytest."""
    try:
        done = subprocess.run([sys.executable, "-c", PROBE, sovra_extension_path, str(seed), str(threads), str(rounds)],
                              capture_output=True, text=True, timeout=timeout, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail("the graph table function hung (seed %d, threads %d)" % (seed, threads))
    assert done.returncode == 0, "the child ended with %d:\n%s" % (done.returncode, done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("seed, threads", [(1, 1), (2, 4), (3, 1)])
def test_fuzzed_columns_never_crash_or_hang(sovra_extension_path, seed, threads):
    outcomes = probe(sovra_extension_path, seed, threads, rounds=300)
    # Both roads are taken: well-typed graphs give rows, the rest are refused.
    assert outcomes["rows"] > 0 and outcomes["refused"] > 0


NESTED = textwrap.dedent("""
    import sys
    import duckdb
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
    con.execute("SET threads = 1")
    inner = ("SELECT node FROM sovra_graph_algorithm('degree', 'directed=1;weighted=0;aggregator=;full=0', "
             "'SELECT 1', 'SELECT 1, 1, NULL', '', '')")
    try:
        con.execute("SELECT * FROM sovra_graph_algorithm('degree', 'directed=1;weighted=0;aggregator=;full=0', ?, "
                    "'SELECT 1, 1, NULL', '', '')", [inner]).fetchall()
        print("rows")
    except duckdb.Error as error:
        print(str(error).splitlines()[0])
""")


def test_a_nested_call_is_refused_without_hanging(sovra_extension_path):
    try:
        done = subprocess.run([sys.executable, "-c", NESTED, sovra_extension_path], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a nested sovra_graph_algorithm call hung")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "nested calls are not supported" in done.stdout


@pytest.mark.parametrize("node_type, end_type, outcome", [
    ("DATE", "DATE", "DATE"),
    ("DECIMAL(18,3)", "DECIMAL(18,3)", "DECIMAL(18,3)"),
    ("UUID", "UUID", "UUID"),
    # Same storage, other values: refused rather than matched by their bytes.
    ("DECIMAL(18,3)", "DECIMAL(18,2)", "give it the node keys' type"),
    ("DATE", "VARCHAR", "give it the node keys' type"),
])
def test_compiled_calls_take_keys_of_any_fixed_width_type(sovra_con, node_type, end_type, outcome):
    import duckdb

    values = {"DATE": ["2024-01-01", "2024-01-02"], "UUID": ["00000000-0000-0000-0000-000000000001",
                                                             "00000000-0000-0000-0000-000000000002"]}
    keys = values.get(node_type.split("(")[0], ["1.5", "2.5"])
    ends = values.get(end_type.split("(")[0], keys)
    nodes = "SELECT CAST(k AS %s) FROM (VALUES ('%s'), ('%s')) t(k)" % (node_type, keys[0], keys[1])
    edges = "SELECT CAST(s AS %s), CAST(d AS %s), 1.0 FROM (VALUES ('%s', '%s')) t(s, d)" % (
        end_type, end_type, ends[0], ends[1])
    settings = SETTINGS + ";keys=any"
    if outcome.startswith("give"):
        with pytest.raises(duckdb.Error, match=outcome):
            call(sovra_con, nodes, edges, settings=settings)
        return
    described = sovra_con.execute(
        "DESCRIBE SELECT * FROM sovra_graph_algorithm(?, ?, ?, ?, '', '')",
        ["weighted_outdegree", settings, nodes, edges]).fetchall()
    assert described[0][1] == outcome
    rows = sovra_con.execute(
        "SELECT CAST(node AS VARCHAR), node_weighted_outdegree FROM sovra_graph_algorithm(?, ?, ?, ?, '', '') "
        "ORDER BY 1", ["weighted_outdegree", settings, nodes, edges]).fetchall()
    expected = sovra_con.execute("SELECT CAST(k AS VARCHAR) FROM (%s) t(k) ORDER BY 1" % nodes).fetchall()
    assert rows == [(expected[0][0], 1.0), (expected[1][0], 0.0)]


# A node set read for a call with a stamp is reused by a later call on the same graph only while nothing it
# reads can have changed: (what the database holds besides the tables, the set's query, a change, what the
# caller tells the data version after it, the stamp a caller that tells nobody states after it instead).
# Each change makes the set pick node c as well.
SET_CHANGES = {
    "a table the set names was written": (
        "", "SELECT k FROM nodes WHERE rank < 2", "UPDATE nodes SET rank = 0 WHERE k = 'c'",
        "SELECT sovra_tables_moved('nodes')", "1/nodes:2"),
    "every table moved": (
        "", "SELECT k FROM nodes WHERE rank < 2", "UPDATE nodes SET rank = 0 WHERE k = 'c'",
        "SELECT sovra_forget_key_checks()", "2"),
    "a view's table was written": (
        "CREATE VIEW low AS SELECT k FROM nodes WHERE rank < 2", "SELECT k FROM low",
        "UPDATE nodes SET rank = 0 WHERE k = 'c'", "SELECT sovra_tables_moved('nodes')", "1/nodes:2"),
    "a file it reads was rewritten": (
        "COPY (SELECT k FROM nodes WHERE rank < 2) TO '{file}' (HEADER)", "SELECT k FROM read_csv('{file}')",
        "COPY (SELECT k FROM nodes WHERE rank < 3) TO '{file}' (HEADER)", "", "1"),
}


@pytest.mark.parametrize("road", ["the data version told", "the stamp changed"])
@pytest.mark.parametrize("case", list(SET_CHANGES))
def test_a_kept_node_set_follows_what_its_query_reads(sovra_con, tmp_path, case, road):
    file = str(tmp_path / "set.csv").replace("'", "''")
    setup, set_sql, change, told, stamp_after = (part.replace("{file}", file) for part in SET_CHANGES[case])
    if road == "the stamp changed":
        told = ""
    else:
        stamp_after = "1"
    con = sovra_con
    con.execute("CREATE TABLE nodes (k VARCHAR, rank INTEGER)")
    con.execute("INSERT INTO nodes VALUES ('a', 0), ('b', 1), ('c', 2), ('d', 3)")
    con.execute("CREATE TABLE edges (s VARCHAR, d VARCHAR)")
    edges = [("a", "b"), ("b", "c"), ("c", "d"), ("c", "a"), ("d", "d")]
    con.executemany("INSERT INTO edges VALUES (?, ?)", [list(e) for e in edges])
    if setup:
        con.execute(setup)
    graph = nx.MultiDiGraph()
    graph.add_nodes_from("abcd")
    graph.add_edges_from(edges)

    def degrees(stamp):
        return dict(con.execute(
            "SELECT * FROM sovra_graph_algorithm('degree', ?, 'SELECT k FROM nodes ORDER BY k', "
            "'SELECT s, d, NULL::DOUBLE FROM edges', ?, '')",
            ["directed=1;weighted=0;aggregator=;full=0;stamp=" + stamp, set_sql]).fetchall())

    for _ in range(2):  # read, then reused
        assert degrees("1") == {k: graph.degree(k) for k in "ab"}
    con.execute(change)
    if told:
        con.execute(told)
    for _ in range(2):
        assert degrees(stamp_after) == {k: graph.degree(k) for k in "abc"}


# A caller by hand, as docs/graph.md shows it, writes an edge and then either states another stamp (any
# text: the old form "<g>/<table>:<n>" as well), which reads the graph again, or states the same one
# and tells nobody: the graph kept at that stamp then answers, until the data version is told
# (sovra_tables_moved). (first stamp, stamp after the write, whether that call sees the write).
BY_HAND_STAMPS = {
    "another stamp": ("1", "2", True),
    "the old form, the table's number moved": ("3/edges:1", "3/edges:2", True),
    "the old form, another table's part added": ("3/edges:1", "3/edges:1/nodes:1", True),
    "the same stamp, nobody told": ("1", "1", False),
}


@pytest.mark.parametrize("case", list(BY_HAND_STAMPS))
@pytest.mark.parametrize("algorithm", ["outdegree", "pagerank"])
def test_a_caller_by_hand_has_a_graph_read_again_by_changing_its_stamp(sovra_con, case, algorithm):
    con = sovra_con
    first, after, sees_write = BY_HAND_STAMPS[case]
    con.execute("CREATE TABLE nodes (k VARCHAR)")
    con.execute("INSERT INTO nodes VALUES ('a'), ('b'), ('c'), ('d')")
    con.execute("CREATE TABLE edges (s VARCHAR, d VARCHAR)")
    con.execute("INSERT INTO edges VALUES ('a', 'b'), ('b', 'c'), ('c', 'a')")

    def answer(stamp):
        rows = con.execute(
            "SELECT * FROM sovra_graph_algorithm(?, ?, 'SELECT k FROM nodes ORDER BY k', "
            "'SELECT s, d, NULL::DOUBLE FROM edges', '', '')",
            [algorithm, "directed=1;weighted=0;aggregator=;full=0;stamp=" + stamp]).fetchall()
        return dict(rows)

    def oracle():
        graph = nx.DiGraph()
        graph.add_nodes_from(row[0] for row in con.execute("SELECT k FROM nodes").fetchall())
        graph.add_edges_from(con.execute("SELECT s, d FROM edges").fetchall())
        found = dict(graph.out_degree()) if algorithm == "outdegree" else nx.pagerank(graph, tol=1e-10, max_iter=1000)
        return pytest.approx(found, abs=1e-5)

    before = oracle()
    assert answer(first) == before
    assert answer(first) == before  # kept
    con.execute("INSERT INTO edges VALUES ('d', 'a')")
    written = oracle()
    assert written != before.expected
    assert answer(after) == (written if sees_write else before)
    con.execute("SELECT sovra_tables_moved('edges')")
    assert answer(after) == written


def _writer_second_connection(con, path):
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    other.execute("UPDATE edges SET s = 'd' WHERE s = 'a'")
    other.close()


def _writer_of_a_column_the_node_set_reads(con, path):
    # The node keys stay as they were: the graph is reused, and the set read for it must not be.
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    other.execute("UPDATE nodes SET rank = 0 WHERE k = 'c'")
    other.close()


def _writer_appender(con, path):
    cursor = con.cursor()
    cursor.append("edges", pd.DataFrame({"s": ["d", "d"], "d": ["a", "b"]}))
    cursor.close()


def _writer_table_made_again(con, path):
    con.execute("CREATE TABLE kept AS SELECT * FROM edges")
    con.execute("DROP TABLE edges")
    con.execute("CREATE TABLE edges AS SELECT CASE WHEN s = 'b' THEN 'd' ELSE s END AS s, d FROM kept")
    con.execute("DROP TABLE kept")


OUTSIDE_WRITERS = {"a second connection": _writer_second_connection, "DuckDB's appender": _writer_appender,
                   "a table dropped and made again": _writer_table_made_again,
                   "a second connection writing what a node set reads": _writer_of_a_column_the_node_set_reads}


@pytest.mark.parametrize("writer", list(OUTSIDE_WRITERS))
def test_a_kept_graph_rests_on_the_database_s_data_version(sovra_extension_path, tmp_path, writer):
    # A call that states the same stamp after the data version moved (sovra_forget_key_checks(), which the
    # package calls once it found any writer's change) reads the graph, its answers and its node sets afresh.
    path = str(tmp_path / "graph.db")
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
    con.execute("CREATE TABLE nodes (k VARCHAR, rank INTEGER)")
    con.execute("INSERT INTO nodes VALUES ('a', 0), ('b', 1), ('c', 2), ('d', 3)")
    con.execute("CREATE TABLE edges (s VARCHAR, d VARCHAR)")
    con.execute("INSERT INTO edges VALUES ('a', 'b'), ('b', 'c'), ('c', 'd'), ('c', 'a')")

    NODE_SETS = ["SELECT s FROM edges WHERE d = 'a'", "SELECT k FROM nodes WHERE rank < 2"]

    def calls():
        settings = "directed=1;weighted=0;aggregator=;full=0;stamp=1"
        nodes, edges = "SELECT k FROM nodes ORDER BY k", "SELECT s, d, NULL::DOUBLE FROM edges"
        whole = con.execute("SELECT * FROM sovra_graph_algorithm('outdegree', ?, ?, ?, '', '')",
                            [settings, nodes, edges]).fetchall()
        picked = [dict(con.execute("SELECT * FROM sovra_graph_algorithm('outdegree', ?, ?, ?, ?, '')",
                                   [settings, nodes, edges, node_set]).fetchall()) for node_set in NODE_SETS]
        return dict(whole), picked

    def oracle():
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(row[0] for row in con.execute("SELECT k FROM nodes").fetchall())
        graph.add_edges_from(con.execute("SELECT s, d FROM edges").fetchall())
        picked = [{row[0] for row in con.execute(node_set).fetchall()} for node_set in NODE_SETS]
        return dict(graph.out_degree()), [{k: graph.out_degree(k) for k in keys} for keys in picked]

    before = calls()
    assert calls() == before == oracle()
    OUTSIDE_WRITERS[writer](con, path)
    con.execute("SELECT sovra_forget_key_checks()")
    after = calls()
    assert after == oracle()
    assert after != before
    assert calls() == after
    con.close()
