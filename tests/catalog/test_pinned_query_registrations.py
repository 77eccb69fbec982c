"""A query that pins one node of a recursion evaluates its rules narrowed to that node, then gives them back
whole. The narrowing registers what it adds beside the catalog the model holds, and the restore forgets it
again: neither clears the catalog, which holds what the model holds before and after, and the answers are
those of a recursive CTE over the links as written, whoever wrote them.
"""

import json

import pandas as pd
import pytest

from kelvo_duckdb.compiler.catalog_sync import catalog_differences
from closure_rules import closure_model

CLOSURE = """WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_links_to_node
                 UNION SELECT k.source_id, r.t FROM rel_node_links_to_node k JOIN r ON k.target_id = r.s)
             SELECT s, t FROM r ORDER BY s, t"""


def closure(m, Node, pinned=None):
    a, b = Node.ref("a"), Node.ref("b")
    where = [a.reaches(b)] + ([a.id == pinned] if pinned is not None else [])
    df = m.where(*where).select(a.id.alias("s"), b.id.alias("t")).to_df()
    return sorted(tuple(int(v) for v in row) for row in df.itertuples(index=False))


def hand_closure(m, pinned=None):
    cursor = m.con.raw_connection.cursor()
    try:
        rows = cursor.execute(CLOSURE).fetchall()
    finally:
        cursor.close()
    return [tuple(r) for r in rows if pinned is None or r[0] == pinned]


def engine_rules(m):
    """The names of the rules the extension's engine holds."""
    rows = m.con.execute("SELECT DISTINCT rule_name FROM sovra_datalog_dependencies()").fetchall()
    return sorted(row[0] for row in rows)


def clears(m):
    """How many times the catalog was cleared since the query log was switched on (the name is spelt in two
    parts: a statement naming the function whole is taken for one that clears the catalog)."""
    return m.con.execute("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' "
                         "AND contains(message, 'sovra' || '_clear_catalog(') "
                         "AND NOT contains(message, 'duckdb_logs')").fetchall()[0][0]


def through_the_proxy(m, pair):
    m.con.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", list(pair))


def second_connection(m, pair):
    other = m.con.raw_connection.cursor()
    try:
        other.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", list(pair))
    finally:
        other.close()


def appender(m, pair):
    other = m.con.raw_connection.cursor()
    try:
        other.append("rel_node_links_to_node", pd.DataFrame({"source_id": [pair[0]], "target_id": [pair[1]]}))
    finally:
        other.close()


WRITERS = {"m.con": through_the_proxy, "a second connection": second_connection, "the appender": appender}


@pytest.mark.parametrize("write", list(WRITERS.values()), ids=list(WRITERS))
def test_a_pinned_query_after_a_write_registers_and_forgets_only_its_own(sovra_extension_path, tmp_path, write):
    m, Node = closure_model(str(tmp_path / "pinned.duckdb"), "pinned_registrations")
    try:
        assert closure(m, Node) == hand_closure(m)
        rules = engine_rules(m)
        assert len(rules) == 2
        assert catalog_differences(m) == []
        m.con.execute("CALL enable_logging('QueryLog')")
        for pair, pinned in (((3, 8), 7), ((8, 11), 7), ((11, 4), 0)):
            write(m, pair)
            assert closure(m, Node, pinned=pinned) == hand_closure(m, pinned=pinned)
            assert catalog_differences(m) == []
            assert engine_rules(m) == rules
            assert clears(m) == 0
        # The rules given back whole answer every node.
        assert closure(m, Node) == hand_closure(m)
        assert catalog_differences(m) == []
        assert engine_rules(m) == rules
        assert clears(m) == 0
    finally:
        m.close()


def test_a_dropped_rule_is_forgotten_by_the_engine(sovra_extension_path, tmp_path):
    m, Node = closure_model(str(tmp_path / "pinned.duckdb"), "pinned_registrations")
    try:
        x, y = Node.ref("x"), Node.ref("y")
        m.where(x.links_to(y), y.id == 0).define(x.reaches(x))
        assert closure(m, Node) == sorted(set(hand_closure(m)) | {(7, 7)})
        assert len(engine_rules(m)) == 3
        m.con.execute("CALL enable_logging('QueryLog')")
        m.drop_rule(m.datalog_rules[-1])
        assert closure(m, Node) == hand_closure(m)
        assert len(engine_rules(m)) == 2
        assert catalog_differences(m) == []
        assert clears(m) == 0
    finally:
        m.close()


def catalog_of(con):
    return json.loads(con.execute("SELECT sovra_debug_catalog()").fetchone()[0])


FORGETS = [
    ("a concept", "SELECT sovra_unregister_concept('Seed')",
     lambda listing: "Seed" not in listing["concepts"] and "Node" in listing["concepts"]),
    ("a property", "SELECT sovra_unregister_property('Seed', 'id')",
     lambda listing: [p["member"] for p in listing["properties"] if p["concept"] == "Seed"] == ["size"]),
    ("a relationship", "SELECT sovra_unregister_relationship('Node', 'links')",
     lambda listing: [r["member"] for r in listing["relationships"]] == ["reaches"]),
    ("what is not held", "SELECT sovra_unregister_concept('Missing'), sovra_unregister_property('Node', 'x'), "
                         "sovra_unregister_relationship('Seed', 'links')",
     lambda listing: len(listing["concepts"]) == 2 and len(listing["relationships"]) == 2),
]


@pytest.mark.parametrize("sql, holds", [case[1:] for case in FORGETS], ids=[case[0] for case in FORGETS])
def test_the_extension_forgets_one_registration(sovra_con, sql, holds):
    con = sovra_con
    con.execute("SELECT sovra_register_concept('Node', 'node', 'id', '')")
    con.execute("SELECT sovra_register_concept('Seed', 'seed', 'id', '')")
    con.execute("SELECT sovra_register_property('Seed', 'id', 'id')")
    con.execute("SELECT sovra_register_property('Seed', 'size', 'size')")
    con.execute("SELECT sovra_register_relationship('Node', 'links', 'Node', 'JT:links:source_id:target_id')")
    con.execute("SELECT sovra_register_relationship('Node', 'reaches', 'Node', 'JT:reach:source_id:target_id')")
    assert con.execute(sql).fetchall()[0][0] is True
    assert holds(catalog_of(con))


@pytest.mark.parametrize("sql, named", [
    ("SELECT sovra_unregister_concept(NULL)", "sovra_unregister_concept"),
    ("SELECT sovra_unregister_property('Node', NULL)", "sovra_unregister_property"),
    ("SELECT sovra_unregister_datalog_rule(NULL)", "sovra_unregister_datalog_rule"),
])
def test_a_forget_without_a_name_is_refused_by_name(sovra_con, sql, named):
    with pytest.raises(Exception, match=named):
        sovra_con.execute(sql).fetchall()
