"""Every answer the extension keeps between calls (a kept graph and its answers, a key verdict that let a
compile or the rules drop a join, a requirement check that passed, a bridged view's rows) follows a write
made where neither the model's connection wrapper nor the extension sees it: another process between two
opens of the file, and another connection's transaction open across the model's calls and committed
between two of them.

Each road is warmed first (two calls, so its kept answer is the one that answers), then the outside write,
then the road's answer against an oracle read with plain SQL on a cursor of the raw connection (NetworkX
for the graph).
"""

import os
import subprocess
import sys

import duckdb
import networkx as nx
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph


def _plain(m, sql):
    return m.con.raw_connection.cursor().execute(sql).fetchall()


class GraphRoad:
    """PageRank and the edge count over people and their links (a kept graph with kept answers)."""

    write = "INSERT INTO link (src_handle, dst_handle, src_id, dst_id) VALUES ('c', 'd', 'c', 'd')"

    def declare(self, m):
        Person = m.Concept("Person", identify_by={"handle": String})
        Link = m.Concept("Link", identify_by={"src_handle": String, "dst_handle": String})
        m.Property(f"{Link} has source {Person:src}")
        m.Property(f"{Link} has target {Person:dst}")
        self.graph = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
                           edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        return Person, Link

    def load(self, m, declared):
        Person, Link = declared
        m.define(*[Person.new(handle=h) for h in "abcde"])
        m.define(*[Link.new(src_handle=s, dst_handle=d, src=Person.lookup(handle=s), dst=Person.lookup(handle=d))
                   for s, d in [("a", "b"), ("b", "c")]])

    def answer(self, m, declared):
        ranks = {k: round(float(v), 9) for k, v in self.graph.pagerank().to_df().values.tolist()}
        return int(self.graph.num_edges().to_df().iloc[0, 0]), ranks

    def oracle(self, m):
        edges = _plain(m, "SELECT src_id, dst_id FROM link")
        g = nx.DiGraph(edges)
        g.add_nodes_from("abcde")
        return len(edges), {k: round(v, 9) for k, v in nx.pagerank(g).items()}


class KeyJoinRoad:
    """Employees of a stored department: every department row has its entity, so the compile may drop the
    join by a key verdict it keeps; the write takes a department away."""

    write = "DELETE FROM dept WHERE id = 2"

    def declare(self, m):
        Dept = m.Concept("Dept", identify_by={"id": Integer})
        Emp = m.Concept("Emp", identify_by={"id": Integer})
        m.Property(f"{Emp} works in {Dept:dept}")
        return Dept, Emp

    def load(self, m, declared):
        Dept, Emp = declared
        m.define(*[Dept.new(id=i) for i in (1, 2, 3)])
        m.define(*[Emp.new(id=10 + i, dept=Dept.lookup(id=1 + i)) for i in range(3)])

    def answer(self, m, declared):
        Dept, Emp = declared
        e, d = Emp.ref(), Dept.ref()
        return sorted(int(v) for v in m.where(e.dept == d).select(e.id).to_df()["id"].tolist())

    def oracle(self, m):
        return sorted(r[0] for r in _plain(m, "SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id"))


class RuleKeyJoinRoad(KeyJoinRoad):
    """The same join in a rule's body, which reads nothing of the department: the rules' evaluation may drop
    the join by a key verdict of its own, kept between evaluations."""

    def declare(self, m):
        Dept, Emp = super().declare(m)
        staffed = m.Relationship(f"{Emp} is staffed")
        e, d = Emp.ref(), Dept.ref()
        m.where(e.dept == d).define(staffed(e))
        return Dept, Emp, staffed

    def load(self, m, declared):
        super().load(m, declared[:2])

    def answer(self, m, declared):
        _Dept, Emp, staffed = declared
        e = Emp.ref()
        return sorted(int(v) for v in m.where(staffed(e)).select(e.id).to_df()["id"].tolist())


class RequirementRoad:
    """A requirement that passed, checked again."""

    write = "INSERT INTO item (sku, qty) VALUES (9, -5)"

    def declare(self, m):
        Item = m.Concept("Item", identify_by={"sku": Integer})
        m.Property(f"{Item} has {Integer:qty}")
        m.require(Item.qty >= 0, name="non_negative_qty")
        return Item

    def load(self, m, Item):
        m.define(*[Item.new(sku=i, qty=i) for i in range(1, 4)])

    def answer(self, m, declared):
        try:
            m.check_requirements()
        except Exception as exc:
            assert "non_negative_qty" in str(exc)
            return "violated"
        return "holds"

    def oracle(self, m):
        return "violated" if _plain(m, "SELECT count(*) FROM item WHERE qty < 0")[0][0] else "holds"


class BridgedViewRoad:
    """The closure of roads between towns, kept by the incremental views the rules are bridged to."""

    write = "INSERT INTO rel_town_dest_town VALUES (6, 7), (7, 8), (8, 1)"

    def declare(self, m):
        m.enable_fivm_bridge = True
        Town = m.Concept("Town", identify_by={"id": Integer})
        road = m.Relationship(f"{Town} road to {Town:dest}")
        reaches = m.Relationship(f"{Town} reaches {Town:target}")
        x, y, z = Town.ref(), Town.ref(), Town.ref()
        m.where(road(x, y)).define(reaches(x, y))
        m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
        return Town, road, reaches

    def load(self, m, declared):
        Town, road, _reaches = declared
        m.define(*[Town.new(id=i) for i in range(1, 9)])
        m.define(*[road(Town.lookup(id=s), Town.lookup(id=t)) for s, t in [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)]])

    def answer(self, m, declared):
        Town, _road, reaches = declared
        a, b = Town.ref(), Town.ref()
        return sorted((int(s), int(t)) for s, t in m.where(reaches(a, b)).select(a.id, b.id).to_df().values.tolist())

    def oracle(self, m):
        g = nx.DiGraph(_plain(m, "SELECT source_id, target_id FROM rel_town_dest_town"))
        # A road back to a town makes it reach itself.
        return sorted({(s, t) for s in g for v in g.successors(s) for t in nx.descendants(g, v) | {v}})


ROADS = {"graph call": GraphRoad, "foreign-key join": KeyJoinRoad, "rule over a foreign-key join": RuleKeyJoinRoad,
         "requirement check": RequirementRoad, "bridged view": BridgedViewRoad}

_OTHER_PROCESS = """
import duckdb, sys
con = duckdb.connect(sys.argv[1])
con.execute(sys.argv[2])
con.close()
"""


def _warm(road, m, declared):
    first = road.answer(m, declared)
    assert road.answer(m, declared) == first == road.oracle(m)
    return first


@pytest.mark.parametrize("name", list(ROADS))
def test_a_kept_answer_follows_another_process_between_opens(name, tmp_path):
    road = ROADS[name]()
    path = str(tmp_path / "between.db")
    m = Model(db_path=path)
    declared = road.declare(m)
    road.load(m, declared)
    before = _warm(road, m, declared)
    m.close()
    subprocess.run([sys.executable, "-c", _OTHER_PROCESS, path, road.write], check=True, env=dict(os.environ))
    m = Model(db_path=path)
    declared = road.declare(m)
    answer = road.answer(m, declared)
    assert answer == road.oracle(m)
    assert answer != before
    m.close()


@pytest.mark.parametrize("place", ["memory", "file"])
@pytest.mark.parametrize("name", list(ROADS))
def test_a_kept_answer_follows_a_transaction_open_across_calls_and_committed_between_them(name, place, tmp_path):
    road = ROADS[name]()
    path = str(tmp_path / "open.db") if place == "file" else None
    m = Model(db_path=path) if path else Model()
    declared = road.declare(m)
    road.load(m, declared)
    before = _warm(road, m, declared)
    # Begun before the calls that keep the answers, written in, committed after them.
    outside = (duckdb.connect(path, config={"allow_unsigned_extensions": "true"}) if path
               else m.con.raw_connection.cursor())
    outside.execute("BEGIN TRANSACTION")
    outside.execute(road.write)
    for _ in range(2):
        assert road.answer(m, declared) == before
    outside.execute("COMMIT")
    outside.close()
    # The answer first: the oracle's read takes a transaction number of its own.
    answer = road.answer(m, declared)
    assert answer == road.oracle(m)
    assert answer != before


# --- a write reaches only the kept answers that read its table ------------------------------------------

# The rows each road's own table takes from a writer that appends a frame: a write its kept answer must
# follow (a link more; an employee of no stored department, so the join can no longer be dropped; an item
# that breaks the requirement; a road more).
APPENDED = {
    "graph call": ("link", {"src_handle": ["c"], "dst_handle": ["d"], "src_id": ["c"], "dst_id": ["d"]}),
    "foreign-key join": ("emp", {"id": [99], "dept_id": [7]}),
    "rule over a foreign-key join": ("emp", {"id": [99], "dept_id": [7], "is_staffed": [False]}),
    "requirement check": ("item", {"sku": [9], "qty": [-5]}),
    "bridged view": ("rel_town_dest_town", {"source_id": [6], "target_id": [1]}),
}


def _count(m, sql, part=None):
    text = m.con.execute(sql).fetchall()[0][0]
    return text if part is None else int(dict(p.split("=") for p in text.split(";"))[part])


def _checks_counted(monkeypatch):
    """How many statements the requirement checks ran (a count kept around the package's own function)."""
    import kelvo_duckdb.model_requirements as requirements

    ran = []
    real = requirements.read_rows_json

    def counted(*args, **kwargs):
        ran.append(args[1] if len(args) > 1 else None)
        return real(*args, **kwargs)

    monkeypatch.setattr(requirements, "read_rows_json", counted)
    return lambda m: len(ran)


# What each road's kept answer costs afresh: a graph read from its tables, a compile that rested on a key
# verdict, a requirement's statement. None: the road keeps its answer where the rules' relations and
# views stand (not counted here).
FRESH = {
    "graph call": lambda monkeypatch: lambda m: _count(m, "SELECT sovra_graph_reads()", "fresh"),
    "foreign-key join": lambda monkeypatch: lambda m: _count(m, "SELECT sovra_asserted_key_compile_count()"),
    "requirement check": _checks_counted,
}


def _frame(m, table, columns):
    """``columns`` as a frame in the table's own column order (the appender and a relation's insert go by
    position)."""
    import pandas as pd

    order = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall() if r[0] in columns]
    return pd.DataFrame({c: columns[c] for c in order})


def _write(kind, m, path, sql, table, columns):
    """The write ``sql`` (or, for the writers that append a frame, ``columns`` into ``table``) by ``kind``."""
    if kind == "m.con":
        m.con.execute(sql)
    elif kind == "second connection":
        con = (duckdb.connect(path, config={"allow_unsigned_extensions": "true"}) if path
               else m.con.raw_connection.cursor())
        con.execute(sql)
        con.close()
    elif kind == "appender":
        m.con.append(table, _frame(m, table, columns))
    elif kind == "relation insert":
        m.con.raw_connection.from_df(_frame(m, table, columns)).insert_into(table)
    else:
        raise AssertionError(kind)


def _insert_sql(table, columns):
    names = list(columns)
    values = ", ".join(repr(columns[c][0]) for c in names)
    return "INSERT INTO " + table + " (" + ", ".join(names) + ") VALUES (" + values + ")"


WRITERS = ["m.con", "second connection", "appender", "relation insert"]


@pytest.mark.parametrize("place", ["memory", "file"])
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("name", list(ROADS))
def test_a_write_of_a_table_nothing_reads_keeps_every_kept_answer_and_one_of_its_table_reaches_it(
        name, writer, place, tmp_path, monkeypatch):
    road = ROADS[name]()
    path = str(tmp_path / "reach.db") if place == "file" else None
    m = Model(db_path=path) if path else Model()
    declared = road.declare(m)
    road.load(m, declared)
    m.con.execute("CREATE TABLE other (x INTEGER)")
    fresh = FRESH[name](monkeypatch) if name in FRESH else None
    before = _warm(road, m, declared)
    version = m.con.data_version()
    cost, reads = fresh(m) if fresh else None, version.reads
    # A table no query, rule, requirement or graph of the model reads.
    _write(writer, m, path, "INSERT INTO other VALUES (1)", "other", {"x": [1]})
    answers = [road.answer(m, declared) for _ in range(2)]
    if fresh:
        assert fresh(m) == cost
        # At most the one read of the database that found which table the write changed.
        assert version.reads - reads <= 1
    # The oracle after the counts: its own reads take transaction numbers no probe accounts for.
    assert m.con.raw_connection.cursor().execute("SELECT x FROM other").fetchall() == [(1,)]
    assert answers == [before, before] and before == road.oracle(m)
    # The road's own table: its kept answer follows.
    table, columns = APPENDED[name]
    _write(writer, m, path, _insert_sql(table, columns), table, columns)
    answer = road.answer(m, declared)
    assert answer == road.oracle(m)
    assert road.answer(m, declared) == answer
    m.close()


@pytest.mark.parametrize("name", ["graph call", "foreign-key join", "requirement check"])
def test_a_write_to_one_database_keeps_the_answers_of_another_database_of_the_process(name, monkeypatch):
    road, other = ROADS[name](), ROADS[name]()
    m, n = Model(), Model()
    declared, declared_n = road.declare(m), other.declare(n)
    road.load(m, declared)
    other.load(n, declared_n)
    fresh = FRESH[name](monkeypatch)
    before = _warm(road, m, declared)
    before_n = _warm(other, n, declared_n)
    cost = fresh(n)
    # Once more: the oracle's read and the count took transaction numbers, which the next call reads past.
    assert other.answer(n, declared_n) == before_n
    reads = n.con.data_version().reads
    table, columns = APPENDED[name]
    m.con.execute(_insert_sql(table, columns))
    # The other database's kept answer stands and reads nothing afresh.
    answers = [other.answer(n, declared_n) for _ in range(2)]
    assert n.con.data_version().reads == reads and fresh(n) == cost
    assert answers == [before_n, before_n] and before_n == other.oracle(n)
    # The written database's answer follows its write.
    assert road.answer(m, declared) == road.oracle(m)
    assert before == before_n
    m.close()
    n.close()
