"""A write to a table no rule reads leaves the rules' answers current: the next query evaluates nothing.

The rules here read the links between nodes (and the nodes, whose rows include a subtype's own table);
a table of another concept is written through ``m.con`` and through a second connection, and the next
query must run no evaluation (counted from DuckDB's own query log, read once at the end) while its answer
stays the hand recursive query's. A write to a table the rules read, the subtype's table among them,
must make the next query evaluate and answer the new closure.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

LINKS = "rel_node_links_to_node"
CLOSURE = f"""
    WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""


@pytest.fixture
def chain(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("unread_writes")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Hub = m.Concept("Hub", extends=[Node])
    Other = m.Concept("Other", identify_by={"id": Integer})
    m.Property(f"{Other} has {Integer:v}")
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(30)})).id), Hub.new(id=30), Other.new(id=1, v=1))
    pairs = m.data(pd.DataFrame({"a": range(29), "b": range(1, 30)}))
    m.define(links(Node.lookup(id=pairs.a), Node.lookup(id=pairs.b)))
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    yield m, Node, Hub
    m.close()


def _answer(m, Node):
    a, b = Node.ref(), Node.ref()
    return sorted(map(tuple, m.where(a.reaches(b)).select(a.id, b.id).to_df().values.tolist()))


def _evaluations(raw):
    """How many evaluations of the rules DuckDB's query log holds (the needle is spelt in two parts, so
    that this statement's own text, which the log holds too, does not count)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND "
                       "contains(coalesce(message, ''), 'sovra_evaluate_' || 'datalog_rules')").fetchall()[0][0]


# (the write, whether a rule reads the table it writes). "second" writes on a second connection.
WRITES = {
    "another concept's table through m.con": ("m.con", "UPDATE other SET v = v + 1", False),
    "another concept's table on a second connection": ("second", "UPDATE other SET v = v + 1", False),
    "a row of another concept": ("m.con", "INSERT INTO other VALUES (2, 5)", False),
    "the links through m.con": ("m.con", f"INSERT INTO {LINKS} VALUES (29, 0)", True),
    "the links on a second connection": ("second", f"INSERT INTO {LINKS} VALUES (29, 0)", True),
    "the subtype's own table": ("m.con", "DELETE FROM hub", True),
}


@pytest.mark.parametrize("case", list(WRITES), ids=list(WRITES))
def test_a_write_evaluates_the_rules_again_only_when_they_read_its_table(chain, case):
    m, Node, Hub = chain
    writer, statement, read = WRITES[case]
    assert _answer(m, Node) == sorted(m.con._con.execute(CLOSURE).fetchall())
    raw = m.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    before = _evaluations(raw)
    if writer == "second":
        second = raw.cursor()
        second.execute(statement)
        second.close()
    else:
        m.con.execute(statement)
    got = _answer(m, Node)
    evaluations = _evaluations(raw) - before
    assert got == sorted(raw.execute(CLOSURE).fetchall())
    assert (evaluations > 0) == read, evaluations
