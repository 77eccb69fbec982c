"""A bridge row whose target is NULL relates its source to nothing.

A bridge table the user made before declaring the relationship may hold rows with no target, written
through ``m.con`` or by a second connection to the database file. Every form that reads the relationship
answers alike for such a row: as for an entity without any row. Each case's rows are checked against
hand-written SQL over the bridge table on a plain DuckDB connection (a path query against a walk over the
pairs in Python), first before the rows without a target exist and then after they were written.
"""

import warnings
from collections import deque

import duckdb
import pytest

from kelvo_duckdb import Integer, Model, String, rpq
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.rpq import Selector
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LIKES = "SELECT pid, sku FROM likes_b WHERE sku IS NOT NULL"
KNOWS = "SELECT src, dst FROM knows_b WHERE dst IS NOT NULL"


def _model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path)
    Person = m.Concept("Person", identify_by={"id": Integer})
    Thing = m.Concept("Thing", identify_by={"sku": String})
    m.Relationship(f"{Person} is liker")
    m.Relationship(f"{Person} is loner")
    # Bridges of the user's own, made before the declarations: nothing keeps their columns from NULL.
    m.con.execute("CREATE TABLE likes_b (pid BIGINT, sku VARCHAR)")
    m.con.execute("CREATE TABLE knows_b (src BIGINT, dst BIGINT)")
    m.Relationship(f"{Person} likes {Thing}", mapped_to=JoinTable("likes_b", "pid", "sku"))
    knows = m.Relationship(f"{Person} knows {Person:friend}", mapped_to=JoinTable("knows_b", "src", "dst"))
    m.define(*[Person.new(id=i) for i in range(1, 6)])
    m.define(Thing.new(sku="x"), Thing.new(sku="y"))
    m.con.execute("INSERT INTO likes_b VALUES (1, 'x'), (1, 'y'), (3, 'y')")
    m.con.execute("INSERT INTO knows_b VALUES (1, 2), (2, 3), (4, 1)")
    x, y = Person.ref(), Person.ref()
    m.where(x.likes).define(x.is_liker())
    m.where(not_(y.likes)).define(y.is_loner())
    return m, Person, knows


def _rows(frame):
    return sorted(tuple(None if v != v else v for v in row) for row in frame.itertuples(index=False))


def _walks(pairs):
    """(start, end, fewest hops) for every end reached from a start by one hop or more."""
    out = set()
    starts = {a for a, _ in pairs}
    for start in starts:
        seen, todo = {}, deque([(start, 0)])
        while todo:
            node, hops = todo.popleft()
            for a, b in pairs:
                if a == node and b not in seen:
                    seen[b] = hops + 1
                    todo.append((b, hops + 1))
        out |= {(start, end, hops) for end, hops in seen.items()}
    return sorted(out)


# (name, the query over p = Person.ref(), the hand SQL of its rows)
CASES = [
    ("presence", lambda m, P, p: m.where(p.likes).select(p.id),
     f"SELECT id FROM person WHERE id IN (SELECT pid FROM ({LIKES}))"),
    ("negated presence", lambda m, P, p: m.where(not_(p.likes)).select(p.id),
     f"SELECT id FROM person WHERE id NOT IN (SELECT pid FROM ({LIKES}))"),
    ("arm of a disjunction", lambda m, P, p: m.where(p.likes | (p.id == 5)).select(p.id),
     f"SELECT id FROM person WHERE id IN (SELECT pid FROM ({LIKES})) OR id = 5"),
    ("negated disjunction", lambda m, P, p: m.where(not_(p.likes | (p.id == 5))).select(p.id),
     f"SELECT id FROM person WHERE id NOT IN (SELECT pid FROM ({LIKES})) AND id <> 5"),
    ("count of the member per entity", lambda m, P, p: m.select(p.id, agg.count(p.likes).per(p).alias("n")),
     f"SELECT p.id, count(l.sku) FROM person p LEFT JOIN ({LIKES}) l ON l.pid = p.id GROUP BY p.id"),
    ("count of the entities that have it", lambda m, P, p: m.select(agg.count(p).where(p.likes).alias("n")),
     f"SELECT count(DISTINCT pid) FROM ({LIKES})"),
    ("the member selected", lambda m, P, p: m.select(p.id, p.likes),
     f"SELECT pid, sku FROM ({LIKES})"),
    ("rule body: presence", lambda m, P, p: m.where(p.is_liker()).select(p.id),
     f"SELECT id FROM person WHERE id IN (SELECT pid FROM ({LIKES}))"),
    ("rule body: negated presence", lambda m, P, p: m.where(p.is_loner()).select(p.id),
     f"SELECT id FROM person WHERE id NOT IN (SELECT pid FROM ({LIKES}))"),
    ("negated presence of a relationship to the same concept", lambda m, P, p: m.where(not_(p.friend)).select(p.id),
     f"SELECT id FROM person WHERE id NOT IN (SELECT src FROM ({KNOWS}))"),
    ("the related entity's key", lambda m, P, p: m.select(p.id, p.friend.id), KNOWS),
]


def _write_rows_without_target(road, m, path):
    statements = ["INSERT INTO likes_b VALUES (2, NULL), (1, NULL)", "INSERT INTO knows_b VALUES (3, NULL), (2, NULL)"]
    if road == "m.con":
        for sql in statements:
            m.con.execute(sql)
        return
    con = duckdb.connect(path, config=SAME_CONFIG)
    try:
        for sql in statements:
            con.execute(sql)
    finally:
        con.close()


@pytest.fixture
def people(sovra_extension_path, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "people.db")
    m, Person, knows = _model(path)
    yield m, Person, knows, path
    m.con.close()


@pytest.mark.parametrize("road", ["m.con", "second connection"])
def test_every_form_reads_a_row_without_target_as_no_fact(people, road):
    m, Person, knows, path = people
    oracle = duckdb.connect(path, config=SAME_CONFIG)

    def check(stage):
        for name, build, hand in CASES:
            got = _rows(build(m, Person, Person.ref()).to_df())
            assert got == sorted(oracle.execute(hand).fetchall()), (stage, name)
        r = m.rpq(Person, rpq.plus(knows), selector=Selector.ANY_SHORTEST).paths()
        got = _rows(m.select(r.src, r.dst, r.length).to_df())
        assert got == _walks(oracle.execute(KNOWS).fetchall()), (stage, "path query")

    try:
        check("before")
        _write_rows_without_target(road, m, path)
        assert oracle.execute("SELECT count(*) FROM likes_b WHERE sku IS NULL").fetchone() == (2,)
        check("after")
    finally:
        oracle.close()
