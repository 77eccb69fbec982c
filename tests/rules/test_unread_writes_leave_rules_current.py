"""A write to a table no rule reads leaves the rules' answers current: the next query evaluates nothing.

The rules here read the links between nodes (and the nodes, whose rows include a subtype's own table);
a table of another concept is written through ``m.con`` and through a second connection, and the next
query must run no evaluation (counted from DuckDB's own query log, read once at the end) while its answer
stays the hand recursive query's. A write to a table the rules read, the subtype's table among them,
must make the next query evaluate and answer the new closure.
"""

import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.model_requirements import RequirementViolation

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


def _others(m):
    o = m.concept_index["Other"].ref()
    return sorted(map(tuple, m.where(o.id > 0).select(o.id, o.v).to_df().values.tolist()))


def _run(con, write):
    sql, params = (write, None) if isinstance(write, str) else write
    return con.execute(sql) if params is None else con.execute(sql, params)


def _outside(raw, write):
    cursor = raw.cursor()
    try:
        _run(cursor, write)
    finally:
        cursor.close()


# Writes through m.con to a table no rule reads, one after another; then what another connection does.
# (the writes through m.con, the outside writes that follow them).
SEQUENCES = {
    "inserts": (["INSERT INTO other VALUES (2, 5)", "INSERT INTO other VALUES (3, 6)",
                 ("INSERT INTO other VALUES (?, ?)", [4, 7])], []),
    "an update and a delete": (["UPDATE other SET v = v + 1", ("DELETE FROM other WHERE id = ?", [1]),
                                "INSERT INTO other VALUES (1, 9)"], []),
    "a second connection undoes the last write": (["INSERT INTO other VALUES (2, 5)",
                                                    "INSERT INTO other VALUES (3, 6)"],
                                                   ["DELETE FROM other WHERE id = 3"]),
    "a second connection puts the rows back as they were": (["UPDATE other SET v = v + 1"],
                                                             ["UPDATE other SET v = v - 1"]),
}


@pytest.mark.parametrize("case", list(SEQUENCES), ids=list(SEQUENCES))
def test_writes_beside_rules_read_the_database_no_more_and_answers_follow(chain, case):
    """Each write through m.con to a table no rule reads is the chain's own: the statements after it, a
    query among them, read the database whole no more; a write another connection makes afterwards, one
    that puts the rows back as the last whole read found them included, is still seen. The oracle is a
    copy of the table in a database of its own that every write is made to as well (reading the model's
    database on another connection would be a writer the chain cannot vouch for)."""
    m, Node, Hub = chain
    writes, outside = SEQUENCES[case]
    raw = m.con._con
    copy = duckdb.connect()
    copy.execute("CREATE TABLE other AS SELECT * FROM (VALUES (1, 1)) t(id, v)")
    oracle = lambda: sorted(copy.execute("SELECT id, v FROM other WHERE id > 0").fetchall())
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    assert _others(m) == oracle()
    version = m.con.data_version()
    reads = version.reads
    for write in writes:
        _run(m.con, write)
        _run(copy, write)
        assert _others(m) == oracle()
    if int(duckdb.__version__.split(".")[0]) >= 2:
        # Every number the writes took is claimed (DuckDB 2: each statement takes one when it begins).
        assert version.reads == reads
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    for write in outside:
        _outside(raw, write)
        _run(copy, write)
        assert _others(m) == oracle()
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())


def test_a_check_passed_after_such_a_write_follows_rows_put_back_as_the_last_read_found_them(chain):
    """The rows the last whole read found violate a requirement; a write through m.con mends them, the
    check passes and is kept; another connection then puts the rows back as that read found them. The
    next check must see the violation again, though the rows equal what the read found."""
    m, Node, Hub = chain
    raw = m.con._con
    o = m.concept_index["Other"].ref()
    m.require(o.v != 1, name="v_is_not_one")
    with pytest.raises(RequirementViolation, match="v_is_not_one"):
        m.check_requirements()
    m.con.execute("UPDATE other SET v = 2")
    m.check_requirements()
    _outside(raw, "UPDATE other SET v = 1")
    with pytest.raises(RequirementViolation, match="v_is_not_one"):
        m.check_requirements()
