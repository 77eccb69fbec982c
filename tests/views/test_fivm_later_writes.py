"""Writes after a bridged relation was first evaluated: what the next query reads.

Once every relation the rules derive lives in an incremental view, a later
pass only copies the views' changes back and keeps the catalog, the rule
engine's state and the compiled queries it had. Each case below changes
something that pass must not take as it stands (the rules, the tables, the
transaction's fate, the route the rows came by, the bridge itself) and checks
the next queries against recursive SQL over the tables as they are.
"""

import random
import threading
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

LINKS = "rel_node_links_to_node"
CHILD = "rel_node_child_of_node"
REACHES = "rel_node_reaches_node"

COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2


@pytest.fixture
def g(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("fivm_later_writes")
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    rels = {name: m.Relationship(f"{Node} {name.replace('_', ' ')} {Node}") for name in ("links_to", "reaches",
                                                                                        "child_of")}
    rng = random.Random(41)
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(24))})).id))
    for name, count in (("links_to", 22), ("child_of", 6)):
        pairs = sorted({(rng.randrange(24), rng.randrange(24)) for _ in range(count)})
        f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
        m.define(rels[name](Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SELECT 1").fetchall()
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    yield m, Node, rels["links_to"]
    m.con.close()


def rows(m, sql):
    return sorted(tuple(r) for r in m.con.execute(sql).fetchall())


def plain_rows(m, sql):
    """An oracle's rows: plain SQL over the base tables on DuckDB's own connection, past the model's."""
    return sorted(tuple(r) for r in m.con.raw_connection.execute(sql).fetchall())


def closure(m, *bases):
    base = " UNION ".join(f"SELECT source_id, target_id FROM {t}" for t in bases)
    return plain_rows(m, f"WITH RECURSIVE r(s, t) AS ({base} UNION SELECT l.source_id, r.t FROM {LINKS} l "
                         f"JOIN r ON l.target_id = r.s) SELECT s, t FROM r")


def answers(m, Node):
    """Every pair, and the pairs from node 3 (a pinned query, compiled once per literal)."""
    a, b = Node.ref("a"), Node.ref("b")
    every = sorted(m.where(a.reaches(b)).select(a.id, b.id).to_df().itertuples(index=False, name=None))
    from_three = sorted(m.where(a.reaches(b), a.id == 3).select(b.id).to_df().iloc[:, 0].tolist())
    return every, from_three


def expected(pairs):
    return pairs, sorted(t for s, t in pairs if s == 3)


def add_a_base_rule(m, Node, links):
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.child_of(y)).define(x.reaches(y))
    return (LINKS, CHILD)


def drop_the_recursive_rule(m, Node, links):
    m.drop_rule(m.datalog_rules[-1])
    return "base only"


def rolled_back_insert(m, Node, links):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 20), (20, 21), (21, 22)")
    m.con.execute("ROLLBACK")
    return (LINKS,)


def rolled_back_delete(m, Node, links):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id < 12")
    m.con.execute("ROLLBACK")
    return (LINKS,)


def table_replaced(m, Node, links):
    m.con.execute(f"CREATE OR REPLACE TABLE {LINKS} AS SELECT * FROM {LINKS} WHERE source_id % 2 = 0 "
                  "UNION ALL SELECT 3, 23")
    return (LINKS,)


def table_truncated(m, Node, links):
    m.con.execute(f"TRUNCATE {LINKS}")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (3, 4), (4, 5)")
    return (LINKS,)


def column_added(m, Node, links):
    m.con.execute(f"ALTER TABLE {LINKS} ADD COLUMN note VARCHAR")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (3, 19, 'x')")
    return (LINKS,)


# The relation turned round by names alone: each column keeps its place and its values.
SWAP_COLUMNS = [f"ALTER TABLE {LINKS} RENAME {old} TO {new}"
                for old, new in (("source_id", "tmp_id"), ("target_id", "source_id"), ("tmp_id", "target_id"))]


def columns_swapped(m, Node, links):
    for statement in SWAP_COLUMNS:
        m.con.execute(statement)
    return (LINKS,)


def written_by_sql_method(m, Node, links):
    m.con.sql(f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 18), (18, 17)")
    return (LINKS,)


def written_from_another_thread(m, Node, links):
    done = []
    worker = threading.Thread(target=lambda: done.append(
        m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 16), (16, 15)")))
    worker.start()
    worker.join()
    assert done
    return (LINKS,)


def written_into_the_relation(m, Node, links):
    m.con.execute(f"DELETE FROM {REACHES} WHERE source_id = 3")
    m.con.execute(f"INSERT INTO {REACHES} VALUES (3, 3)")
    return (LINKS,)


def loaded_through_define(m, Node, links):
    f = m.data(pd.DataFrame({"s": [3, 22, 22], "t": [22, 23, 0]}))
    m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    return (LINKS,)


def _outside(m, sql):
    """``sql`` on a cursor of DuckDB's own connection: a writer the model's connection does not see."""
    cursor = m.con.raw_connection.cursor()
    try:
        cursor.execute(sql)
    finally:
        cursor.close()


def columns_swapped_outside(m, Node, links):
    for statement in SWAP_COLUMNS:
        _outside(m, statement)
    return (LINKS,)


def inserted_here_then_outside(m, Node, links):
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 12)")
    _outside(m, f"INSERT OR IGNORE INTO {LINKS} VALUES (12, 11), (11, 10)")
    return (LINKS,)


def deleted_here_then_inserted_outside(m, Node, links):
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id < ?", [6])
    _outside(m, f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 9)")
    return (LINKS,)


def updated_here_then_deleted_outside(m, Node, links):
    source, target = m.con.execute(f"SELECT source_id, target_id FROM {LINKS} ORDER BY ALL LIMIT 1").fetchone()
    m.con.execute(f"UPDATE {LINKS} SET target_id = 3 WHERE source_id = ? AND target_id = ?", [source, target])
    _outside(m, f"DELETE FROM {LINKS} WHERE source_id = (SELECT max(source_id) FROM {LINKS})")
    return (LINKS,)


def inserted_outside_then_here(m, Node, links):
    _outside(m, f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 8)")
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (8, 7)")
    return (LINKS,)


def bridge_turned_off(m, Node, links):
    m.enable_fivm_bridge = False
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 14)")
    return (LINKS,)


@pytest.mark.parametrize("change", [
    add_a_base_rule, drop_the_recursive_rule, rolled_back_insert, rolled_back_delete, table_replaced,
    table_truncated, column_added, columns_swapped, columns_swapped_outside, written_by_sql_method,
    written_from_another_thread, written_into_the_relation, loaded_through_define, bridge_turned_off, inserted_here_then_outside,
    deleted_here_then_inserted_outside, updated_here_then_deleted_outside, inserted_outside_then_here,
])
@pytest.mark.parametrize("writes_before", [0, 3], ids=["after-the-first-query", "after-later-writes"])
def test_the_next_query_after_a_change_equals_recursive_sql(g, change, writes_before):
    m, Node, links = g
    rng = random.Random(42)
    assert answers(m, Node) == expected(closure(m, LINKS))
    for _ in range(writes_before):
        m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(24), rng.randrange(24)])
        assert answers(m, Node) == expected(closure(m, LINKS))
    # The next pass may copy the views back and do nothing else: already after the first one, whose
    # registration made the relation's table again before the catalog was registered.
    assert "_views_only_pass" in m.__dict__
    bases = change(m, Node, links)
    want = (rows(m, f"SELECT source_id, target_id FROM {LINKS}") if bases == "base only"
            else closure(m, *bases))
    assert answers(m, Node) == expected(want)
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == want
    for _ in range(2):
        pair = [rng.randrange(24), rng.randrange(24)]
        m.con.execute(f"INSERT INTO {LINKS} (source_id, target_id) SELECT ?, ? WHERE NOT EXISTS "
                      f"(SELECT 1 FROM {LINKS} WHERE source_id = ? AND target_id = ?)", pair + pair)
        want = (rows(m, f"SELECT source_id, target_id FROM {LINKS}") if bases == "base only"
                else closure(m, *bases))
        assert answers(m, Node) == expected(want)
        assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == want


@pytest.mark.parametrize("opens", [
    lambda m: m.con.execute("BEGIN TRANSACTION"),
    lambda m: m.con.begin(),
    lambda m: m.con.sql("START TRANSACTION"),
    lambda m: m.con.execute(f"BEGIN; INSERT OR IGNORE INTO {LINKS} VALUES (3, 13)"),
], ids=["execute", "begin-method", "sql-method", "in-a-script"])
def test_a_transaction_opened_after_later_passes_is_refused_then_rolled_back(g, opens):
    """Later passes ask DuckDB whether a transaction is open only after a statement that could
    have opened one; every way of opening one is still seen, and the rollback is reflected."""
    m, Node, links = g
    rng = random.Random(43)
    for _ in range(3):
        m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(24), rng.randrange(24)])
        assert answers(m, Node) == expected(closure(m, LINKS))
    opens(m)
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (3, 12), (12, 11)")
    with pytest.raises((RuntimeError, ValueError), match="inside an open transaction"):
        answers(m, Node)
    m.con.execute("ROLLBACK")
    assert answers(m, Node) == expected(closure(m, LINKS))
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == closure(m, LINKS)


@pytest.mark.parametrize("statement, params", [
    (f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?), (?, ?), (?, ?)", [3, 9, 9, 10, 3, 9]),
    (f"INSERT INTO {LINKS} SELECT 20 + i, 21 + i FROM range(3) t(i)", []),
    (f"DELETE FROM {LINKS} WHERE source_id < ?", [12]),
    (f"DELETE FROM {LINKS} WHERE source_id = -1", []),
    (f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [5, 17]),
    (f"INSERT INTO {LINKS} VALUES (?, ?)", [23, 0]),
    (f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", "one existing edge"),
], ids=["insert-or-ignore", "insert-select", "delete", "delete-nothing", "one-row-insert-or-ignore", "one-row-insert",
        "one-row-delete"])
def test_a_captured_write_answers_with_duckdbs_row_count(g, statement, params):
    """The statement that propagates a captured write also answers it: the caller reads the
    row count DuckDB gives for the same statement on a copy of the table, and the next query
    equals recursive SQL."""
    m, Node, links = g
    assert answers(m, Node) == expected(closure(m, LINKS))
    if params == "one existing edge":
        params = _existing_edge(m, random.Random(7))
    raw = m.con.raw_connection
    raw.execute(f"CREATE TABLE links_copy (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    raw.execute(f"INSERT INTO links_copy SELECT * FROM {LINKS}")
    want = raw.execute(statement.replace(LINKS, "links_copy"), params).fetchall()
    got = m.con.execute(statement, params)
    assert got.description[0][0] == "Count"
    assert got.fetchall() == want
    assert answers(m, Node) == expected(closure(m, LINKS))
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == closure(m, LINKS)


@pytest.mark.skipif(int(duckdb.__version__.split(".")[0]) < 2,
                    reason="DuckDB 1.x refuses a write inside a WITH clause (A CTE needs a SELECT)")
@pytest.mark.parametrize("statement", [
    f"WITH w AS (INSERT OR IGNORE INTO {LINKS} VALUES (3, 9), (9, 10) RETURNING source_id) SELECT count(*) FROM w",
    f"WITH w AS (DELETE FROM {LINKS} WHERE source_id < 12 RETURNING source_id) SELECT count(*) FROM w",
    f"WITH w AS (UPDATE {LINKS} SET target_id = 23 - target_id WHERE source_id % 2 = 0 RETURNING *) "
    f"SELECT count(*) FROM w",
], ids=["insert", "delete", "update"])
def test_a_write_in_a_with_clause_reaches_the_views(g, statement):
    """A write that a SELECT's WITH clause holds reaches the relation the views keep as any other
    write does. Oracle: recursive SQL over the tables as they are after it."""
    m, Node, links = g
    assert answers(m, Node) == expected(closure(m, LINKS))
    m.con.execute(statement).fetchall()
    assert answers(m, Node) == expected(closure(m, LINKS))
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == closure(m, LINKS)


def multiset(m, sql):
    return Counter(tuple(r) for r in m.con.raw_connection.execute(sql).fetchall())


def _existing_edge(m, rng):
    return list(rng.choice(plain_rows(m, f"SELECT source_id, target_id FROM {LINKS}")))


def insert_then_delete_it(m, rng):
    pair = [rng.randrange(24), rng.randrange(24)]
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", pair)
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", pair)


def delete_then_insert_it(m, rng):
    pair = _existing_edge(m, rng)
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", pair)
    m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", pair)


def delete_and_insert_others(m, rng):
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", _existing_edge(m, rng))
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?), (?, ?)",
                  [rng.randrange(24), rng.randrange(24), rng.randrange(24), rng.randrange(24)])


def committed_transaction(m, rng):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(24), rng.randrange(24)])
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", _existing_edge(m, rng))
    m.con.execute("COMMIT")


def rolled_back_transaction(m, rng):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", _existing_edge(m, rng))
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(24), rng.randrange(24)])
    m.con.execute("ROLLBACK")


@pytest.mark.parametrize("writes", [
    insert_then_delete_it, delete_then_insert_it, delete_and_insert_others, committed_transaction,
    rolled_back_transaction,
])
def test_the_relation_holds_the_closure_once_after_each_round_of_writes(g, writes):
    """Only the pairs that joined or left the view since the last query reach the relation's
    table; writes that undo each other between two queries, in or out of a transaction, leave
    it holding every pair of the recursive closure exactly once."""
    m, Node, links = g
    rng = random.Random(44)
    assert answers(m, Node) == expected(closure(m, LINKS))
    for _ in range(6):
        writes(m, rng)
        want = closure(m, LINKS)
        assert answers(m, Node) == expected(want)
        assert multiset(m, f"SELECT source_id, target_id FROM {REACHES}") == Counter(want)


def _cursor_write(m, sql, params=()):
    """``sql`` on a second connection to the model's database (a cursor of DuckDB's own connection)."""
    cursor = m.con.raw_connection.cursor()
    try:
        cursor.execute(sql, list(params))
    finally:
        cursor.close()


def _absent_pairs(m, rng, count):
    present = set(plain_rows(m, f"SELECT source_id, target_id FROM {LINKS}"))
    found = []
    while len(found) < count:
        pair = (rng.randrange(24), rng.randrange(24))
        if pair not in present and pair not in found:
            found.append(pair)
    return found


def here_insert(m, rng):
    m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(_absent_pairs(m, rng, 1)[0]))


def here_insert_two(m, rng):
    (a, b), (c, d) = _absent_pairs(m, rng, 2)
    m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?), (?, ?)", [a, b, c, d])


def here_insert_existing(m, rng):
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", _existing_edge(m, rng))


def here_delete(m, rng):
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", _existing_edge(m, rng))


def second_connection_insert(m, rng):
    _cursor_write(m, f"INSERT INTO {LINKS} VALUES (?, ?)", _absent_pairs(m, rng, 1)[0])


def second_connection_delete(m, rng):
    _cursor_write(m, f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", _existing_edge(m, rng))


def second_connection_into_the_relation(m, rng):
    _cursor_write(m, f"INSERT OR IGNORE INTO {REACHES} VALUES (?, ?)", [rng.randrange(24), rng.randrange(24)])


def appended(m, rng):
    """Rows appended by DuckDB's appender on a second connection."""
    cursor = m.con.raw_connection.cursor()
    try:
        cursor.append(LINKS, pd.DataFrame(_absent_pairs(m, rng, 2), columns=["source_id", "target_id"]))
    finally:
        cursor.close()


@pytest.mark.parametrize("writes", [
    [here_insert, second_connection_insert],
    [second_connection_insert, here_insert],
    [here_insert, appended, here_delete],
    [here_delete, second_connection_delete],
    [here_insert_two, second_connection_into_the_relation],
    [here_insert_existing, appended],
    [appended, here_insert_two, second_connection_delete, here_delete],
], ids=lambda writes: "+".join(w.__name__ for w in writes))
def test_writes_here_and_past_m_con_before_the_next_query_equal_recursive_sql(g, writes):
    """A write through ``m.con`` that the view follows, and the copy of its changes into the
    relation's table, leave the next call to probe without reading the tables; a write from a
    second connection or DuckDB's appender between any two of them is still seen by the next
    query, round after round."""
    m, Node, links = g
    rng = random.Random(45)
    assert answers(m, Node) == expected(closure(m, LINKS))
    for _ in range(4):
        for write in writes:
            write(m, rng)
        want = closure(m, LINKS)
        assert answers(m, Node) == expected(want)
        assert multiset(m, f"SELECT source_id, target_id FROM {REACHES}") == Counter(want)


def _python_closure(edges):
    """Every pair one or more edges apart, by a walk from each source."""
    out = {}
    for s, t in edges:
        out.setdefault(s, set()).add(t)
    pairs = set()
    for source in out:
        seen, todo = set(), list(out[source])
        while todo:
            node = todo.pop()
            if node not in seen:
                seen.add(node)
                todo.extend(out.get(node, ()))
        pairs.update((source, node) for node in seen)
    return sorted(pairs)


@pytest.mark.parametrize("rows, deleted", [(1, False), (2, False), (1, True)],
                         ids=["insert-one", "insert-two", "delete-one"])
def test_a_write_the_view_follows_and_the_next_query_read_no_table(g, rows, deleted):
    """The write's numbers and the copy-back's are the package's own: the probes follow them, and the
    tables are read again only once someone else wrote."""
    m, Node, links = g
    rng = random.Random(46)
    edges = set(plain_rows(m, f"SELECT source_id, target_id FROM {LINKS}"))
    # Every statement of an oracle takes a transaction number too: the writes are chosen first.
    if deleted:
        rounds = [[pair] for pair in rng.sample(sorted(edges), 10)]
    else:
        absent = sorted({(a, b) for a in range(24) for b in range(24)} - edges)
        rounds = [chunk for chunk in zip(*[iter(rng.sample(absent, 10 * rows))] * rows)]
    answers(m, Node)
    version = m.con.data_version()
    reads = version.reads
    got, want = [], []
    for pairs in rounds:
        if deleted:
            m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", list(pairs[0]))
            edges -= set(pairs)
        else:
            m.con.execute(f"INSERT INTO {LINKS} VALUES " + ", ".join("(?, ?)" for _ in pairs),
                          [value for pair in pairs for value in pair])
            edges |= set(pairs)
        got.append(answers(m, Node))
        want.append(expected(_python_closure(edges)))
    assert got == want
    # From DuckDB 2 on a commit takes no transaction number, so the numbers a write and its copy-back take
    # are theirs alone (on 1.x the probes cannot tell them from another writer's and read the tables). The
    # extension's idle watcher may run a transaction of its own now and then.
    if COMMITS_UNNUMBERED:
        assert version.reads - reads < 4
    reads = version.reads
    second_connection_insert(m, rng)
    assert answers(m, Node) == expected(closure(m, LINKS))
    assert version.reads > reads
