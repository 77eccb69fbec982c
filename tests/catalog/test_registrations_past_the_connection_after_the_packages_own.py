"""Some of the package's own registrations go straight to the extension's catalog, one statement each, outside a
declaration's flush: the concept a set operation's rows become, a requirement's violation query. A registration
sent past the connection right after one of them (a cursor of DuckDB's own connection, that connection itself,
another connection of the file) changes the catalog behind the model all the same: the next answers are what hand
SQL answers over the tables, and the catalog holds the model's registrations again."""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, JoinTable, Model, String, union
from kelvo_duckdb.compiler.catalog_sync import catalog_differences

PAST = [
    ("a property mapped to another column", "SELECT sovra_register_property('Person', 'name', 'elsewhere')"),
    ("a concept mapped to another table", "SELECT sovra_register_concept('Person', 'nowhere', 'id', '')"),
]


def build(with_rule, path):
    m = Model("registrations_after_own", db_path=path)
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:rank}")
    people = m.data(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}))
    m.define(Person.new(id=people.id, name=people.name))
    if with_rule:
        p = Person.ref()
        m.where(p.id > 1).define(p.rank(p.id * 10))
    return m, Person


def _set_operation_concept(m, Person):
    p = Person.ref()
    made = union(m.where(p.id > 2).select(p.id, p.name), m.where(p.name == "b").select(p.id, p.name)).to_concept()
    return made


def _refused_foreign_key(m, Person):
    # A bridge over rows whose people and places are not there yet: the extension refuses its keys.
    m.con.execute("CREATE TABLE visits (person_id INTEGER, place_id VARCHAR)")
    m.con.execute("INSERT INTO visits VALUES (7, 'x1')")
    Place = m.Concept("Place", identify_by={"pid": String})
    m.Property(f"{Person} visited {Place:visited}", mapped_to=JoinTable("visits", "person_id", "place_id", False, False))
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]


def _requirement(m, Person):
    p = Person.ref()
    m.require(p.id > 0, name="ids_are_positive")


OWN = {
    "a set operation's rows made a concept": _set_operation_concept,
    "a requirement": _requirement,
    "a declaration whose foreign key is refused": _refused_foreign_key,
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


def _hand(m, sql):
    return sorted(tuple(r) for r in m.con.raw_connection.execute(sql).fetchall())


@pytest.mark.parametrize("how", ["a cursor of DuckDB's own connection", "DuckDB's own connection",
                                 "another plain connection"])
@pytest.mark.parametrize("with_rule", [False, True], ids=["no rules", "a rule"])
@pytest.mark.parametrize("own", sorted(OWN))
@pytest.mark.parametrize("statement", [case[1] for case in PAST], ids=[case[0] for case in PAST])
def test_a_registration_past_the_connection_right_after_one_of_the_packages_own_is_registered_over(
        sovra_extension_path, tmp_path, statement, own, with_rule, how):
    path = str(tmp_path / "after_own.duckdb")
    m, Person = build(with_rule, path)
    p = Person.ref()
    try:
        kept = m.where(p.id >= 1).select(p.id, p.name)
        assert sorted(map(tuple, kept.to_df().values.tolist())) == _hand(m, "SELECT id, name FROM person")
        OWN[own](m, Person)
        _past_through(how, path, m, statement)
        assert catalog_differences(m) != []
        # A new query compiles: against the model's registrations, not the ones sent past the connection.
        fresh = m.where(p.name == "b").select(p.id, p.name).to_df()
        assert sorted(map(tuple, fresh.values.tolist())) == _hand(m, "SELECT id, name FROM person WHERE name = 'b'")
        assert catalog_differences(m) == []
        # A write through m.con: the query kept from before and the rules follow it.
        m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
        assert sorted(map(tuple, kept.to_df().values.tolist())) == _hand(m, "SELECT id, name FROM person")
        m.check_requirements()
        if with_rule:
            ranks = m.where(p.rank > 0).select(p.id, p.rank).to_df()
            assert sorted(map(tuple, ranks.values.tolist())) == [(2, 20), (3, 30), (4, 40)]
            assert _hand(m, "SELECT id, rank FROM person WHERE rank IS NOT NULL") == [(2, 20), (3, 30), (4, 40)]
    finally:
        m.close()
