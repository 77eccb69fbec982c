"""Some of the package's own registrations go to the extension's catalog outside a declaration's flush: the concept
a set operation's rows become, a requirement's violation query, a declaration whose foreign key the extension
refuses. A registration sent past the connection right after one of them (a cursor of DuckDB's own connection, that
connection itself, another connection of the file) changes the catalog behind the model all the same: whatever
asks next (a new query, the rules, a requirement check, a graph call) answers what hand SQL answers over the
tables, and the catalog holds the model's registrations again."""

import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb import Integer, JoinTable, Model, String, union
from kelvo_duckdb.compiler.catalog_sync import catalog_differences
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.model_requirements import RequirementViolation

PAST = [
    ("a property mapped to another column", "SELECT sovra_register_property('Person', 'name', 'elsewhere')"),
    ("a concept mapped to another table", "SELECT sovra_register_concept('Person', 'nowhere', 'id', '')"),
]


class Built:
    """People (a name and a rank each, a rule giving the rank where asked) and the links between them (a graph)."""

    def __init__(self, with_rule, path):
        m = self.m = Model("registrations_after_own", db_path=path)
        Person = self.Person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{Person} has {String:name}")
        m.Property(f"{Person} has {Integer:rank}")
        Link = m.Concept("Link", identify_by={"src_key": Integer, "dst_key": Integer})
        m.Property(f"{Link} has source {Person:src}")
        m.Property(f"{Link} has target {Person:dst}")
        people = m.data(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}))
        m.define(Person.new(id=people.id, name=people.name))
        m.define(*[Link.new(src_key=s, dst_key=d, src=Person.lookup(id=s), dst=Person.lookup(id=d))
                   for s, d in [(1, 2), (2, 3)]])
        self.graph = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
                           edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        p = self.p = Person.ref()
        m.require(p.name != "zz", name="no_zz")
        if with_rule:
            m.where(p.id > 1).define(p.rank(p.id * 10))

    def hand(self, sql):
        return sorted(tuple(r) for r in self.m.con.raw_connection.execute(sql).fetchall())


def _set_operation_concept(b):
    p = b.p
    union(b.m.where(p.id > 2).select(p.id, p.name), b.m.where(p.name == "b").select(p.id, p.name)).to_concept()


def _refused_foreign_key(b):
    # A bridge over rows whose people and places are not there yet: the extension refuses its keys.
    m = b.m
    m.con.execute("CREATE TABLE visits (person_id INTEGER, place_id VARCHAR)")
    m.con.execute("INSERT INTO visits VALUES (7, 'x1')")
    Place = m.Concept("Place", identify_by={"pid": String})
    m.Property(f"{b.Person} visited {Place:visited}", mapped_to=JoinTable("visits", "person_id", "place_id", False, False))
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]


def _requirement(b):
    b.m.require(b.p.id > 0, name="ids_are_positive")


OWN = {
    "a set operation's rows made a concept": _set_operation_concept,
    "a requirement": _requirement,
    "a declaration whose foreign key is refused": _refused_foreign_key,
}


def _new_query(b):
    p = b.p
    got = b.m.where(p.name == "b").select(p.id, p.name).to_df()
    assert sorted(map(tuple, got.values.tolist())) == b.hand("SELECT id, name FROM person WHERE name = 'b'")


def _rules_after_a_write(b):
    # The query over the rule's head was compiled before: the rules evaluate again for the write.
    b.m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
    got = sorted(map(tuple, b.ranks.to_df().values.tolist()))
    assert got == [(2, 20), (3, 30), (4, 40)]
    assert got == b.hand("SELECT id, id * 10 FROM person WHERE id > 1")


def _requirement_check(b):
    b.m.con.execute("INSERT INTO person (id, name) VALUES (5, 'zz')")
    assert b.hand("SELECT id FROM person WHERE name = 'zz'") == [(5,)]
    with pytest.raises(RequirementViolation, match="no_zz"):
        b.m.check_requirements()
    b.m.con.execute("DELETE FROM person WHERE id = 5")
    b.m.check_requirements()


def _graph_call(b):
    b.m.con.execute("INSERT INTO link (src_key, dst_key, src_id, dst_id) VALUES (3, 1, 3, 1)")
    edges = b.hand("SELECT src_id, dst_id FROM link")
    g = nx.DiGraph(edges)
    g.add_nodes_from(r[0] for r in b.hand("SELECT id FROM person"))
    assert int(b.graph.num_edges().to_df().iloc[0, 0]) == len(edges) == 3
    ranks = {int(k): round(float(v), 9) for k, v in b.graph.pagerank().to_df().values.tolist()}
    assert ranks == {k: round(v, 9) for k, v in nx.pagerank(g).items()}


# What asks first after the registration sent past the connection, and whether the model has the rule.
FIRST = {
    "a new query's rows": (_new_query, False),
    "a new query's rows beside a rule": (_new_query, True),
    "the rule's answer after a write": (_rules_after_a_write, True),
    "a requirement check": (_requirement_check, False),
    "a graph call": (_graph_call, False),
}


def _past_through(how, path, m, statement):
    if how == "a cursor of DuckDB's own connection":
        cur = m.con.raw_connection.cursor()
        cur.execute(statement).fetchall()
        cur.close()
    elif how == "DuckDB's own connection":
        m.con.raw_connection.execute(statement).fetchall()
    else:
        # The same file in the same process: DuckDB hands it the model's database, and so its catalog.
        other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        other.execute(statement).fetchall()
        other.close()


@pytest.mark.parametrize("how", ["a cursor of DuckDB's own connection", "DuckDB's own connection",
                                 "another plain connection"])
@pytest.mark.parametrize("first", sorted(FIRST))
@pytest.mark.parametrize("own", sorted(OWN))
@pytest.mark.parametrize("statement", [case[1] for case in PAST], ids=[case[0] for case in PAST])
def test_a_registration_past_the_connection_right_after_one_of_the_packages_own_is_registered_over(
        sovra_extension_path, tmp_path, statement, own, first, how):
    path = str(tmp_path / "after_own.duckdb")
    ask, with_rule = FIRST[first]
    b = Built(with_rule, path)
    m, p = b.m, b.p
    try:
        kept = m.where(p.id >= 1).select(p.id, p.name)
        assert sorted(map(tuple, kept.to_df().values.tolist())) == b.hand("SELECT id, name FROM person")
        b.ranks = m.where(p.rank > 0).select(p.id, p.rank)
        if with_rule:
            assert sorted(map(tuple, b.ranks.to_df().values.tolist())) == [(2, 20), (3, 30)]
        assert int(b.graph.num_edges().to_df().iloc[0, 0]) == 2
        OWN[own](b)
        _past_through(how, path, m, statement)
        assert catalog_differences(m) != []
        ask(b)
        # Then a new query, and the query kept from before after a write through m.con.
        _new_query(b)
        assert catalog_differences(m) == []
        m.con.execute("INSERT INTO person (id, name) VALUES (6, 'f')")
        assert sorted(map(tuple, kept.to_df().values.tolist())) == b.hand("SELECT id, name FROM person")
    finally:
        m.close()
