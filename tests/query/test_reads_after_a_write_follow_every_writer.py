"""A query read after a write through ``m.con``, and again after someone else's write.

Each step writes one road through ``m.con`` (an INSERT, then a DELETE), reads the rules' closure and a
plain total of the roads, then lets another writer add a road without going through ``m.con``'s
statement road and reads both again. Nothing runs between those statements but the model's own, so
what the model knows of the database at each read rests on its own account of the statements since
the last one. Oracles: NetworkX over the roads the test wrote, and DuckDB's own connection (a
recursive CTE and a GROUP BY) once every write is in.
"""


import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.model_requirements import RequirementViolation
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.numbers import raw_source
from pause_for_writer import pause_for_writer

ROADS = [(1, 2), (2, 3), (3, 4), (4, 5)]
# Per step: the road written through m.con, the road deleted through m.con, the road the other writer adds.
STEPS = [((5, 6), (2, 3), (6, 7)), ((7, 8), (5, 6), (8, 1)), ((2, 3), (7, 8), (3, 9))]
TABLE = "rel_town_dest_town"

CLOSURE_SQL = f"""
WITH RECURSIVE r(s, t) AS (
    SELECT source_id, target_id FROM {TABLE}
    UNION
    SELECT r.s, d.target_id FROM r JOIN {TABLE} AS d ON r.t = d.source_id
)
SELECT s, t FROM r
"""
TOTALS_SQL = f"SELECT source_id, count(*) FROM {TABLE} GROUP BY source_id"


def _write_outside(kind, m, path, road):
    frame = pd.DataFrame([road], columns=["source_id", "target_id"])
    if kind == "second connection":
        con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        con.execute(f"INSERT INTO {TABLE} VALUES (?, ?)", list(road))
        con.close()
    elif kind == "raw cursor":
        cursor = m.con.raw_connection.cursor()
        cursor.execute(f"INSERT INTO {TABLE} SELECT * FROM frame")
        cursor.close()
    elif kind == "DuckDB's appender":
        m.con.raw_connection.append(TABLE, frame)
    elif kind == "appender through m.con":
        m.con.append(TABLE, frame)
    else:
        raise AssertionError(kind)


def _closure(edges):
    g = nx.DiGraph(list(edges))
    return sorted({(s, e) for s in g for v in g.successors(s) for e in nx.descendants(g, v) | {v}})


def _totals(edges):
    out = {}
    for s, _t in edges:
        out[s] = out.get(s, 0) + 1
    return sorted(out.items())


def _rows(df):
    return sorted(tuple(int(v) for v in row) for row in df.values.tolist())


def _from_one_or_entered(edges):
    reached = {t for s, t in _closure(edges) if s == 1}
    return sorted((t,) for t in reached | {t for _s, t in edges})


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "DuckDB's appender", "appender through m.con"])
def test_each_read_after_a_write_answers_every_write_before_it(kind, tmp_path):
    path = str(tmp_path / "roads.db")
    m = Model(db_path=path)
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    m.define(*[Town.new(id=i) for i in range(1, 10)])
    legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y)).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))

    def closure():
        a, b = Town.ref(), Town.ref()
        return m.where(reaches(a, b)).select(a.id, b.id)

    def totals():
        c, d = Town.ref(), Town.ref()
        return m.where(road(c, d)).select(c.id, agg.count(d).per(c))

    def from_one_or_entered():
        a, b, c, d = Town.ref(), Town.ref(), Town.ref(), Town.ref()
        return m.union(m.where(reaches(a, b), a.id == 1).select(b.id), m.where(road(c, d)).select(d.id))

    # (the query kept and run again, how an equal one is built afresh, the answer over the roads)
    queries = [(closure(), closure, _closure), (totals(), totals, _totals),
               (from_one_or_entered(), from_one_or_entered, _from_one_or_entered)]

    def answers_follow(edges):
        for kept, build, oracle in queries:
            assert _rows(kept.to_df()) == oracle(edges)
            assert _rows(build().to_df()) == oracle(edges)

    edges = list(ROADS)
    answers_follow(edges)
    for written, deleted, outside in STEPS:
        m.con.execute(f"INSERT INTO {TABLE} VALUES (?, ?)", list(written))
        edges.append(written)
        answers_follow(edges)
        m.con.execute(f"DELETE FROM {TABLE} WHERE source_id = ? AND target_id = ?", list(deleted))
        edges.remove(deleted)
        answers_follow(edges)
        _write_outside(kind, m, path, outside)
        edges.append(outside)
        answers_follow(edges)

    raw = m.con.raw_connection.cursor()
    assert _rows(queries[0][0].to_df()) == _rows(raw.execute(CLOSURE_SQL).df())
    assert _rows(queries[1][0].to_df()) == _rows(raw.execute(TOTALS_SQL).df())
    raw.close()
    m.close()


@pytest.mark.parametrize("rules", [False, True], ids=["no rules", "rules"])
@pytest.mark.parametrize("place, writer", [("memory", "raw cursor"), ("file", "raw cursor"),
                                           ("file", "second connection")])
def test_a_commit_landing_while_the_read_after_a_write_runs_is_seen_by_the_next_call(place, writer, rules,
                                                                                      tmp_path):
    path = None if place == "memory" else str(tmp_path / "items.db")
    m = Model(db_path=path) if path else Model()
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.define(*[Item.new(sku=s, qty=s) for s in range(1, 4)])
    m.require(Item.qty >= 0, name="non_negative_qty")
    if rules:
        Stocked = m.Concept("Stocked", extends=[Item])
        s = Item.ref()
        m.where(s.qty > 0).define(Stocked(s))
        i = Stocked.ref()
    else:
        i = Item.ref()
    armed = pause_for_writer(m)
    q = m.where(i.qty > 0).select(i.sku, (i.qty + raw_source("sql", "pause_for_writer()")).alias("qty"))
    for _ in range(2):
        assert _rows(q.to_df()) == [(1, 1), (2, 2), (3, 3)]

    def commit_outside():
        con = (m.con.raw_connection.cursor() if writer == "raw cursor"
               else duckdb.connect(path, config={"allow_unsigned_extensions": "true"}))
        con.execute("INSERT INTO item (sku, qty) VALUES (9, -5), (4, 4)")
        con.close()

    m.con.execute("UPDATE item SET qty = 5 WHERE sku = 3")
    armed.append(commit_outside)
    # The write lands while the read runs: its answer is the rows its snapshot held, or, where the call
    # can tell only after its read that a number not its own came meanwhile, the requirement checked on
    # the rows the write left.
    try:
        assert _rows(q.to_df()) == [(1, 1), (2, 2), (3, 5)]
    except RequirementViolation as exc:
        assert "non_negative_qty" in str(exc)
    assert not armed
    # The next call checks the requirement on the rows the write left.
    with pytest.raises(RequirementViolation, match="non_negative_qty"):
        q.to_df()
    raw = m.con.raw_connection.cursor()
    raw.execute("DELETE FROM item WHERE sku = 9")
    hand = _rows(raw.execute("SELECT sku, qty FROM item WHERE qty > 0").df())
    raw.close()
    assert hand == [(1, 1), (2, 2), (3, 5), (4, 4)]
    assert _rows(q.to_df()) == hand
    m.close()
