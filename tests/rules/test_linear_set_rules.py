"""Sets of pairs derived by linear recursive rules (closures either way round, same
generation) over integer keys, against hand-written recursive SQL as multisets.

The engine runs such programs in memory and writes only the difference to the head's
table; shapes it does not take (a filter beside the calls, two reads of the relation)
go through SQL. Both roads must give the recursive CTE's rows, each row once, on graphs
with cycles, self-loops, duplicate and NULL edges, negative and very large keys, and
after writes through the connection (to the facts and to the head's own table).
"""

import random
import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CHILD = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"

# Keys far apart and on both sides of zero (no dense numbering), plus a run of small ones.
SPARSE_KEYS = [-(2**62), -(2**40), -7, -1, 0, 3, 2**31, 2**40 + 5, 2**62]


def keys(kind, count, rng):
    if kind == "dense":
        return list(range(count))
    return sorted(set(SPARSE_KEYS + [rng.randrange(-(2**50), 2**50) for _ in range(count - len(SPARSE_KEYS))]))


def random_edges(ids, edges, rng):
    """Cycles, self-loops and hubs: random pairs plus a ring and a few loops."""
    pairs = {(rng.choice(ids), rng.choice(ids)) for _ in range(edges)}
    ring = rng.sample(ids, min(6, len(ids)))
    pairs |= {(ring[i], ring[(i + 1) % len(ring)]) for i in range(len(ring))}
    pairs |= {(i, i) for i in rng.sample(ids, 3)}
    return sorted(pairs)


def random_forest(ids, rng):
    """(child, parent) pairs of a few random trees."""
    order = list(ids)
    rng.shuffle(order)
    return [(child, order[rng.randrange(max(0, i - 8), i)]) for i, child in enumerate(order) if i % 9]


CLOSURE_CTE = f"""
    WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""
SAME_GEN_CTE = f"""
    WITH RECURSIVE sg(x, y) AS (
        SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN {CHILD} c2 ON c1.target_id = c2.target_id
        UNION SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN sg ON c1.target_id = sg.x
            JOIN {CHILD} c2 ON c2.target_id = sg.y)
    SELECT x, y FROM sg"""
# Pairs joined by a path of at least two links whose last step leaves a node with a larger key.
FILTERED_CTE = f"""
    WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT r.s, l.target_id FROM r JOIN {LINKS} l ON l.source_id = r.t WHERE r.t > r.s)
    SELECT s, t FROM r"""


def define_program(m, Node, program):
    x, y, z, p, a, b = (Node.ref(n) for n in "xyzpab")
    if program == "same_generation":
        m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
        m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
        return SAME_GEN, SAME_GEN_CTE
    m.where(x.links_to(y)).define(x.reaches(y))
    if program == "closure_left":
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    elif program == "closure_right":
        m.where(x.reaches(y), y.links_to(z)).define(x.reaches(z))
    elif program == "closure_doubling":  # reads the relation twice: the SQL road
        m.where(x.reaches(y), y.reaches(z)).define(x.reaches(z))
    elif program == "closure_filtered":  # a comparison beside the calls: the SQL road
        m.where(x.reaches(y), y.links_to(z), y.id > x.id).define(x.reaches(z))
        return REACHES, FILTERED_CTE
    return REACHES, CLOSURE_CTE


@pytest.fixture
def graph_model(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("linear_sets")
    Node = m.Concept("Node", identify_by={"id": Integer})
    facts = {"links": m.Relationship(f"{Node} links to {Node}"), "child_of": m.Relationship(f"{Node} child of {Node}")}
    m.Relationship(f"{Node} reaches {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    yield m, Node, facts
    m.con.close()


def multiset(rows):
    return Counter(tuple(r) for r in rows)


def sorted_pairs(frame):
    """A frame of integer pairs as an array sorted by both columns: two hold the same multiset of
    pairs exactly when these arrays are equal (for the 150,000-pair sets, where a Counter of
    Python tuples would cost seconds per check)."""
    pairs = frame.to_numpy(dtype="int64")
    return pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]


def written_contents(con, table):
    """What the connection's last evaluation reported it left in ``table`` ("count:sum"), or None."""
    rows = con.execute("SELECT contents FROM sovra_datalog_written_contents() WHERE lower(table_name) = ?",
                       [table.lower()]).fetchall()
    return rows[0][0] if rows else None


def written_text_rows(con):
    """The rows of ``sovra_datalog_written_text()``, one line per table and its fields apart by tabs (these
    tables' names need no escape), as ``sovra_datalog_written_contents()`` gives them (NULL where the
    evaluation did more than take rows away and add rows)."""
    text = con.execute("SELECT sovra_datalog_written_text()").fetchone()[0]
    rows = [tuple(line.split("\t")) for line in text.split("\n")] if text else []
    return sorted(row if len(row) == 7 else row + (None,) * 5 for row in rows)


def table_contents(con, table):
    """The committed table's row count and sum of its rows' hashes, by hand."""
    return con.execute(f"SELECT count(*) || ':' || coalesce(CAST(sum(hash(r)) AS VARCHAR), '') "
                       f"FROM {table} AS r").fetchone()[0]


PROGRAMS = ["closure_left", "closure_right", "same_generation", "closure_doubling", "closure_filtered"]


@pytest.mark.parametrize("key_kind", ["dense", "sparse"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_rules_then_to_df_equal_the_recursive_cte_before_and_after_writes(graph_model, program, key_kind):
    m, Node, facts = graph_model
    rng = random.Random(f"{program}-{key_kind}")
    ids = keys(key_kind, 40, rng)
    frame = m.data(pd.DataFrame({"id": ids}))
    m.define(Node.new(id=frame.id))
    edges = random_forest(ids, rng) if program == "same_generation" else random_edges(ids, 60, rng)
    fact_table = CHILD if program == "same_generation" else LINKS
    f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
    m.define(facts["child_of" if program == "same_generation" else "links"](Node.lookup(id=f.s), Node.lookup(id=f.t)))
    u, v = Node.ref("u"), Node.ref("v")
    head, cte = define_program(m, Node, program)
    relation = "same_generation" if program == "same_generation" else "reaches"

    def check():
        expected = multiset(m.con.raw_connection.execute(cte).fetchall())  # the oracle, on DuckDB's own connection
        got = m.where(getattr(u, relation)(v)).select(u.id, v.id).to_df()
        assert multiset(got.itertuples(index=False, name=None)) == expected
        assert multiset(m.con.execute(f"SELECT source_id, target_id FROM {head}").fetchall()) == expected
        # What the evaluation says it left in the head's table is what the committed table holds, by
        # DuckDB's own count and hash of its rows (the package takes any difference for another writer).
        assert written_contents(m.con.raw_connection, head) == table_contents(m.con.raw_connection, head)
        return expected

    def insert(con=m.con):
        con.execute(f"INSERT OR IGNORE INTO {fact_table} VALUES (?, ?)", [rng.choice(ids), rng.choice(ids)])

    def delete():
        m.con.execute(f"DELETE FROM {fact_table} WHERE rowid = (SELECT min(rowid) FROM {fact_table})")

    def insert_new():
        # A plain INSERT (the model knows which table it writes) of a pair the table lacks.
        held = set(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {fact_table}").fetchall())
        pair = next(p for p in ((rng.choice(ids), rng.choice(ids)) for _ in iter(int, 1)) if p not in held)
        m.con.execute(f"INSERT INTO {fact_table} VALUES (?, ?)", list(pair))

    def hand_rows(con=m.con):
        # Rows put into the head's table by hand: the next evaluation takes them out again.
        con.execute(f"INSERT OR IGNORE INTO {head} VALUES (?, ?), (?, ?)", [ids[0], ids[-1], ids[-1], ids[-1]])

    def insert_at_a_node_without_edges():
        held = {k for (k,) in m.con.execute(f"SELECT source_id FROM {fact_table} UNION "
                                             f"SELECT target_id FROM {fact_table}").fetchall()}
        lone = [k for k in ids if k not in held] or [ids[1]]
        m.con.execute(f"INSERT OR IGNORE INTO {fact_table} VALUES (?, ?), (?, ?)",
                      [lone[0], rng.choice(ids), rng.choice(ids), lone[-1]])

    def new_node_and_its_edges():
        new = max(ids) + 1000 + len(ids)
        ids.append(new)
        m.con.execute(f"INSERT INTO {Node.table_name} (id) VALUES (?)", [new])
        m.con.execute(f"INSERT INTO {fact_table} VALUES (?, ?), (?, ?)", [new, ids[2], ids[3], new])

    def update_an_end():
        m.con.execute(f"UPDATE {fact_table} SET target_id = ? WHERE rowid = (SELECT max(rowid) FROM {fact_table}) "
                      f"AND NOT EXISTS (SELECT 1 FROM {fact_table} WHERE source_id = "
                      f"(SELECT source_id FROM {fact_table} ORDER BY rowid DESC LIMIT 1) AND target_id = ?)",
                      [rng.choice(ids)] * 2)

    def committed():
        # The model's own writes in a transaction of the caller's, one of a form whose table it does not
        # name (rows put into the head's table): the rules read that table again after the COMMIT.
        m.con.execute("BEGIN")
        insert_new()
        hand_rows()
        m.con.execute("COMMIT")

    def rolled_back():
        m.con.execute("BEGIN")
        insert()
        delete()
        m.con.execute("ROLLBACK")

    other = m.con.raw_connection.cursor()  # another connection to the same database, outside the wrapper
    writes = [
        insert, delete, lambda: (hand_rows(), insert()), delete, insert, delete,
        insert, insert, lambda: (insert(), insert()), insert_at_a_node_without_edges, new_node_and_its_edges,
        update_an_end, insert,
        lambda: insert(other), insert, lambda: hand_rows(other), insert, rolled_back, insert, delete, insert,
        # Another connection's rows in the head's table, then a write of the model's own: the rules
        # read the table again though the model's write named only the facts' table.
        lambda: (hand_rows(other), insert_new()), insert_new, lambda: (hand_rows(), insert_new()), committed,
        insert_new,
    ]
    assert len(check()) > len(edges)
    for write in writes:
        write()
        check()


# (the memory limit, the query before which it is set: 0 before the rules, 1 once the rounds were kept)
MEMORY_LIMITS = [(None, None), ("64MB", 0), ("64MB", 1)]


@pytest.mark.parametrize("memory_limit,limit_at", MEMORY_LIMITS,
                         ids=["no limit", "limit before the rules", "limit lowered once the rounds were kept"])
def test_a_memory_limit_the_rounds_would_outgrow_sends_them_to_the_database_with_the_cte_rows(
        graph_model, memory_limit, limit_at):
    """The rounds' sets live outside the database's memory limit: at a limit their sets would
    outgrow, the stratum runs as a recursive statement in the database instead (which counts and
    spills what it holds), with the same rows, before and after writes through the connection.
    A limit lowered after an evaluation kept its rounds holds for the next one: kept rounds are not
    extended under the room found at the old limit."""
    m, Node, facts = graph_model
    # 150,000 parents of one child each (many rows to read, few pairs) and a small random forest;
    # keys 7 apart, which the rounds number through a map.
    lone = 150_000
    ids = [7 * i for i in range(2 * lone + 40)]
    rng = random.Random("memory")
    edges = [(ids[2 * i + 1], ids[2 * i]) for i in range(lone)] + random_forest(ids[2 * lone:], rng)
    m.define(Node.new(id=m.data(pd.DataFrame({"id": ids})).id))
    f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
    m.define(facts["child_of"](Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SET threads = 1")
    unlimited = m.con.execute("SELECT current_setting('memory_limit')").fetchone()[0]
    limited = limit_at == 0
    if limited:
        m.con.execute(f"SET memory_limit = '{memory_limit}'")
    # The statements the database runs, the engine's included, from the rules on. The log is the database's
    # and may be kept elsewhere already (a recorder of every statement, in files): it is read, never
    # truncated, each step's statements told apart by the time they were logged (the log's latest entry
    # when the step begins). It is the test's instrument, not the engine's work: it is read with the limit
    # lifted for the read alone (DuckDB 1.x reads a log kept in files through a 32 MB buffer, which a 64 MB
    # limit leaves no room for), and set again before the engine's next evaluation.
    m.con.execute("CALL enable_logging('QueryLog')")

    def read_log(sql, parameters=()):
        if limited:
            # (RESET would not do: DuckDB 1.x resets the setting's text but leaves the buffer pool's limit.)
            m.con.execute(f"SET memory_limit = '{unlimited}'")
        try:
            return m.con.execute(sql, parameters).fetchone()[0]
        finally:
            if limited:
                m.con.execute(f"SET memory_limit = '{memory_limit}'")

    def logged_now():
        return read_log("SELECT coalesce(epoch_us(max(timestamp)), 0) FROM duckdb_logs WHERE type = 'QueryLog'")

    def recursive_statements_since(mark):
        # The text looked for is a parameter: this read's own entry does not hold it.
        return read_log("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' AND epoch_us(timestamp) > ? "
                        "AND contains(message, ?)", [mark, "WITH RECURSIVE"])

    mark = logged_now()
    head, cte = define_program(m, Node, "same_generation")
    u, v = Node.ref("u"), Node.ref("v")
    # Each write gives one of the forest's nodes a second parent: new pairs each time.
    writes = [None, [ids[-1], ids[2 * lone]], [ids[-2], ids[-1]]]
    previous = None
    for at, write in enumerate(writes):
        if at and at == limit_at:
            limited = True
            m.con.execute(f"SET memory_limit = '{memory_limit}'")
        if write:
            m.con.execute(f"INSERT OR IGNORE INTO {CHILD} VALUES (?, ?)", write)
        got = m.where(u.same_generation(v)).select(u.id, v.id).to_df()
        recursive = recursive_statements_since(mark)
        expected = sorted_pairs(m.con.execute(cte).df())
        mark = logged_now()
        assert len(expected) > lone and (previous is None or not np.array_equal(expected, previous))
        previous = expected
        assert np.array_equal(sorted_pairs(got), expected)
        assert np.array_equal(sorted_pairs(m.con.execute(f"SELECT source_id, target_id FROM {head}").df()), expected)
        recursive_statement = limit_at is not None and at >= limit_at
        assert (recursive > 0) == recursive_statement, write


# --- the extension's own functions over tables without keys ---------------------------

from kelvo_duckdb.compiler.ast_serializer import escape  # noqa: E402


def sql_rule(name, head, sources, *calls):
    where = calls[0]
    for item in calls[1:]:
        where = f"[3,%26,,{where}{item}]"
    variables = "".join(f"[0,{alias},Node]" for alias in sources)
    return f"[22,{escape(name)},,{head}[9,,,[10,,,][11,,,{where}][12,,,][13,,,{variables}][15,,,]]]"


def rel_call(rel, src, tgt):
    return f"[14,{rel},{src},[5,,{tgt}]]"


# The rules' variables range over nodes: edges with an end that is no node's key take no part.
EDGES = "e AS (SELECT src, tgt FROM edge WHERE src IN (SELECT id FROM node) AND tgt IN (SELECT id FROM node))"
SQL_PROGRAMS = {
    "closure_left": ([
        sql_rule("base", rel_call("reaches", "x", "y"), "xy", rel_call("edge", "x", "y")),
        sql_rule("step", rel_call("reaches", "x", "z"), "xyz", rel_call("edge", "x", "y"), rel_call("reaches", "y", "z")),
    ], f"""WITH RECURSIVE {EDGES}, r(s, t) AS (SELECT src, tgt FROM e
               UNION SELECT e.src, r.t FROM e JOIN r ON e.tgt = r.s) SELECT s, t FROM r"""),
    "closure_right_reversed": ([
        sql_rule("base", rel_call("reaches", "y", "x"), "xy", rel_call("edge", "x", "y")),
        sql_rule("step", rel_call("reaches", "x", "z"), "xyz", rel_call("reaches", "x", "y"), rel_call("edge", "z", "y")),
    ], f"""WITH RECURSIVE {EDGES}, r(s, t) AS (SELECT tgt, src FROM e
               UNION SELECT r.s, e.src FROM r JOIN e ON e.tgt = r.t) SELECT s, t FROM r"""),
    "same_generation": ([
        sql_rule("base", rel_call("reaches", "x", "y"), "xyp", rel_call("edge", "x", "p"), rel_call("edge", "y", "p")),
        sql_rule("step", rel_call("reaches", "x", "y"), "xyab", rel_call("edge", "x", "a"), rel_call("edge", "y", "b"),
                 rel_call("reaches", "a", "b")),
    ], f"""WITH RECURSIVE {EDGES}, sg(x, y) AS (SELECT a.src, b.src FROM e a JOIN e b ON a.tgt = b.tgt
               UNION SELECT a.src, b.src FROM sg JOIN e a ON a.tgt = sg.x JOIN e b ON b.tgt = sg.y)
           SELECT x, y FROM sg"""),
}


def register_graph(con, key_type):
    con.execute(f"CREATE TABLE node (id {key_type} PRIMARY KEY)")
    con.execute(f"CREATE TABLE edge (src {key_type}, tgt {key_type})")
    con.execute(f"CREATE TABLE reaches (src {key_type}, tgt {key_type})")
    con.execute("SELECT sovra_register_concept(?, ?, ?, ?)", ["Node", "node", "id", ""]).fetchall()
    con.execute("SELECT sovra_register_property(?, ?, ?)", ["Node", "id", "id"]).fetchall()
    for name in ("edge", "reaches"):
        con.execute("SELECT sovra_register_relationship(?, ?, ?, ?)",
                    ["Node", name, "Node", f"JT:{name}:src:tgt"]).fetchall()


@pytest.mark.parametrize("key_type,key_kind", [("BIGINT", "sparse"), ("INTEGER", "dense"), ("BIGINT", "dense")])
@pytest.mark.parametrize("program", sorted(SQL_PROGRAMS))
def test_evaluation_over_tables_without_keys_writes_the_cte_rows_once(sovra_con, program, key_type, key_kind):
    """Duplicate edges, edges with a NULL end or to a key no node has, and a head table that
    already holds stray rows, rows twice and NULLs: afterwards it holds each derived row once."""
    con = sovra_con
    rules, cte = SQL_PROGRAMS[program]
    head = "reaches"
    rng = random.Random(f"{program}-{key_type}-{key_kind}")
    ids = keys(key_kind, 50, rng) if key_type == "BIGINT" else list(range(-20, 30))
    register_graph(con, key_type)
    con.executemany("INSERT INTO node VALUES (?)", [[i] for i in ids])
    edges = random_forest(ids, rng) if program == "same_generation" else random_edges(ids, 70, rng)
    edges = edges + edges[:5] + [(ids[1], None), (None, ids[2]), (ids[3], 999_999 if key_type == "INTEGER" else 2**61)]
    con.executemany("INSERT INTO edge VALUES (?, ?)", [list(e) for e in edges])
    for idx, text in enumerate(rules):
        con.execute("SELECT sovra_register_datalog_rule(?, ?)", [f"rule_{idx}", text]).fetchall()

    def evaluate_and_check():
        con.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
        got = multiset(con.execute(f"SELECT src, tgt FROM {head}").fetchall())
        assert got == multiset(con.execute(cte).fetchall())
        return got

    assert len(evaluate_and_check()) > 0
    first, second = next(iter(evaluate_and_check()))
    con.execute(f"INSERT INTO {head} VALUES (?, ?), (?, ?), (NULL, ?), (?, ?)",
                [first, second, ids[0], ids[0], ids[0], ids[-1], -12345])
    evaluate_and_check()
    con.execute("DELETE FROM edge WHERE rowid IN (SELECT rowid FROM edge LIMIT 7)")
    con.execute("INSERT INTO edge VALUES (?, ?), (?, ?)", [ids[0], ids[-1], ids[-1], ids[0]])
    evaluate_and_check()
    con.execute("DELETE FROM edge")
    assert evaluate_and_check() == Counter()


@pytest.mark.parametrize("word_in", ["its own statement", "the evaluation"])
@pytest.mark.parametrize("key_type", ["BIGINT", "INTEGER"])
def test_kept_rounds_rest_on_the_tables_a_caller_names_and_read_them_again_without_its_word(sovra_con, key_type,
                                                                                           word_in):
    """``sovra_tables_moved(names)`` is a caller's word that the tables named are all that moved since its
    word before: the kept rounds of a relation whose table is not named are extended as they stand.
    Rows written into the relation's table are taken out again when the word names the table, when
    the word is unreadable (every table moved) and when no word was given (a caller writing and
    evaluating by hand). After each write the table holds the recursive CTE's rows, and the contents
    the evaluation reports are the committed table's. The word given inside the evaluation's own
    statement (``sovra_evaluate_datalog_rules(count, names)``) is taken as the same word given just
    before it."""
    con = sovra_con
    rules, cte = SQL_PROGRAMS["same_generation"]
    rng = random.Random(f"word-{key_type}")
    ids = list(range(-20, 40))
    register_graph(con, key_type)
    con.executemany("INSERT INTO node VALUES (?)", [[i] for i in ids])
    edges = random_forest(ids, rng)
    con.executemany("INSERT INTO edge VALUES (?, ?)", [list(e) for e in edges])
    for idx, text in enumerate(rules):
        con.execute("SELECT sovra_register_datalog_rule(?, ?)", [f"rule_{idx}", text]).fetchall()

    def add_edges():
        con.executemany("INSERT INTO edge VALUES (?, ?)", [[rng.choice(ids), rng.choice(ids)] for _ in range(3)])

    def stray_rows():
        con.execute("INSERT INTO reaches VALUES (?, ?), (?, ?)", [ids[0], ids[-1], ids[-1], ids[-1]])

    def delete_edges():
        con.execute("DELETE FROM edge WHERE rowid IN (SELECT rowid FROM edge LIMIT 2)")

    def move_an_edge():
        con.execute("UPDATE edge SET tgt = ? WHERE rowid = (SELECT max(rowid) FROM edge)", [rng.choice(ids)])

    cases = [  # (write, the caller's word after it: None for no word)
        (add_edges, "edge"),
        (add_edges, "edge"),
        (stray_rows, "reaches"),
        (add_edges, "edge,reaches"),
        (stray_rows, None),
        (lambda: (stray_rows(), add_edges()), "edge, reaches"),  # not a plain list: every table
        (stray_rows, "edge,"),                                   # an empty name: every table
        (delete_edges, "edge"),
        (move_an_edge, "edge"),
        (add_edges, "edge"),
    ]
    con.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
    for write, word in cases:
        write()
        held = multiset(con.execute("SELECT src, tgt FROM reaches").fetchall())
        held_contents = table_contents(con, "reaches")
        if word is None:
            con.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
        elif word_in == "its own statement":
            con.execute("SELECT sovra_tables_moved(?)", [word]).fetchall()
            con.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
        else:
            # No count of the catalog's changes to stand behind (NULL): evaluated as it stands.
            con.execute("SELECT sovra_evaluate_datalog_rules(NULL::BIGINT, ?)", [word]).fetchall()
        assert multiset(con.execute("SELECT src, tgt FROM reaches").fetchall()) == \
            multiset(con.execute(cte).fetchall()), (write, word)
        assert written_contents(con, "reaches") == table_contents(con, "reaches"), (write, word)
        # The same rows as one text, for a statement that asks them beside its numbers.
        assert written_text_rows(con) == sorted(con.execute(
            "SELECT table_name, contents, added_before, added_first, added_second, added_rows, taken_rows "
            "FROM sovra_datalog_written_contents()").fetchall()), (write, word)
        # Where the evaluation says it only took rows away and added rows, those rows take the table from
        # what it held before the evaluation to what it holds now.
        for _table, _contents, before, first, second, added, taken in written_text_rows(con):
            if before is not None:
                assert (first, second) == ("src", "tgt") and before == held_contents, (write, word)
                pairs = [Counter(zip(*[iter(int(n) for n in text.split())] * 2)) for text in (taken, added)]
                assert pairs[0] <= held, (write, word)
                assert held - pairs[0] + pairs[1] == multiset(
                    con.execute("SELECT src, tgt FROM reaches").fetchall()), (write, word)
