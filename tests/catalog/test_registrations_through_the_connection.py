"""A registration the user's own statement sends through ``m.con`` (or another model's connection to the same
database) changes the extension's catalog behind the model: the model's next query registers what it holds
again, with or without rules, and answers what hand SQL answers over the same tables."""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, Parameter, String, union
from kelvo_duckdb.compiler.catalog_sync import catalog_differences

REGISTRATIONS = [
    ("a property mapped to another column", "SELECT sovra_register_property('Person', 'name', 'elsewhere')"),
    ("a property forgotten", "SELECT sovra_unregister_property('Person', 'name')"),
    ("a concept mapped to another table", "SELECT sovra_register_concept('Person', 'nowhere', 'id', '')"),
]


def build(with_rule, path):
    m = Model("registrations_through_con", db_path=path)
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:rank}")
    people = m.data(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}))
    m.define(Person.new(id=people.id, name=people.name))
    if with_rule:
        p = Person.ref()
        m.where(p.id > 1).define(p.rank(p.id * 10))
    return m, Person


def answers(m, Person):
    """The rows of three queries (a plain select, a filter, a count per name), each sorted."""
    p = Person.ref()
    plain = m.select(p.id, p.name).to_df()
    filtered = m.where(p.id > 1).select(p.id, p.name).to_df()
    return (sorted(map(tuple, plain.values.tolist())), sorted(map(tuple, filtered.values.tolist())))


def hand_answers(m):
    return ([tuple(r) for r in m.con.execute("SELECT id, name FROM person ORDER BY id").fetchall()],
            [tuple(r) for r in m.con.execute("SELECT id, name FROM person WHERE id > 1 ORDER BY id").fetchall()])


@pytest.mark.parametrize("through", ["m.con", "m.con.sql", "a cursor of m.con", "another model's connection"])
@pytest.mark.parametrize("with_rule", [False, True], ids=["no rules", "a rule"])
@pytest.mark.parametrize("statement", [case[1] for case in REGISTRATIONS], ids=[case[0] for case in REGISTRATIONS])
def test_the_next_query_registers_the_model_again(sovra_extension_path, tmp_path, statement, with_rule, through):
    path = str(tmp_path / "registrations.duckdb")
    m, Person = build(with_rule, path)
    other = None
    try:
        assert answers(m, Person) == hand_answers(m) == ([(1, "a"), (2, "b"), (3, "c")], [(2, "b"), (3, "c")])
        if through == "m.con":
            m.con.execute(statement).fetchall()
        elif through == "m.con.sql":
            m.con.sql(statement).fetchall()
        elif through == "a cursor of m.con":
            with m.con.cursor() as cur:
                cur.execute(statement).fetchall()
        else:
            other = Model("another", db_path=path)
            other.con.execute(statement).fetchall()
        assert catalog_differences(m) != []
        assert answers(m, Person) == hand_answers(m)
        assert catalog_differences(m) == []
        # A write through m.con after it: the kept answers follow.
        m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
        assert answers(m, Person) == hand_answers(m)
        if with_rule:
            got = m.con.execute("SELECT id, rank FROM person WHERE rank IS NOT NULL ORDER BY id").fetchall()
            assert got == [(2, 20), (3, 30), (4, 40)]
    finally:
        if other is not None:
            other.close()
        m.close()


@pytest.mark.parametrize("past", ["a raw cursor", "another plain connection", "m.con.sql fetched after a query"])
@pytest.mark.parametrize("with_rule", [False, True], ids=["no rules", "a rule"])
@pytest.mark.parametrize("statement", [case[1] for case in REGISTRATIONS], ids=[case[0] for case in REGISTRATIONS])
def test_a_registration_sent_past_the_connection_is_registered_over(sovra_extension_path, tmp_path, statement,
                                                                    with_rule, past):
    # The proxy never sees these statements run: the extension's count of the catalog's changes tells the next
    # compile, which registers the model again first. Each query below is new, so it compiles.
    import duckdb

    path = str(tmp_path / "past.duckdb")
    m, Person = build(with_rule, path)
    other = None
    try:
        assert answers(m, Person) == hand_answers(m)
        if past == "a raw cursor":
            cur = m.con.raw_connection.cursor()
            cur.execute(statement).fetchall()
            cur.close()
        elif past == "another plain connection":
            # The same file in the same process: DuckDB hands it the model's database, and so its catalog.
            other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
            other.execute(statement).fetchall()
        else:
            rel = m.con.sql(statement)
            # A query between: the relation's statement runs only when it is fetched, after this.
            assert m.select(Person.id).to_df()["id"].tolist() == [1, 2, 3]
            rel.fetchall()
        assert catalog_differences(m) != []
        p = Person.ref()
        got = m.where(p.name == "b").select(p.id, p.name).to_df().values.tolist()
        assert [tuple(r) for r in got] == m.con.execute("SELECT id, name FROM person WHERE name = 'b'").fetchall()
        assert catalog_differences(m) == []
        m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
        counted = m.where(p.id >= 2).select(p.id, p.name).to_df().sort_values("id").values.tolist()
        assert [tuple(r) for r in counted] == m.con.execute(
            "SELECT id, name FROM person WHERE id >= 2 ORDER BY id").fetchall()
        if with_rule:
            got = m.con.execute("SELECT id, rank FROM person WHERE rank IS NOT NULL ORDER BY id").fetchall()
            assert got == [(2, 20), (3, 30), (4, 40)]
    finally:
        if other is not None:
            other.close()
        m.close()


# And one the rule's evaluation would write through: its head's property mapped onto another column.
BEFORE_RULES = REGISTRATIONS + [
    ("the head's property mapped to another column", "SELECT sovra_register_property('Person', 'rank', 'id')")]


@pytest.mark.parametrize("past", ["a raw cursor", "another plain connection"])
@pytest.mark.parametrize("statement", [case[1] for case in BEFORE_RULES], ids=[case[0] for case in BEFORE_RULES])
def test_a_registration_sent_past_the_connection_before_the_rules_evaluate_is_registered_over(
        sovra_extension_path, tmp_path, statement, past):
    # The rules evaluate again with no compile before them: the query reading their head is the one already
    # compiled. The evaluation carries the count of the catalog's changes as a compile does.
    import duckdb

    path = str(tmp_path / "past.duckdb")
    m, Person = build(True, path)
    other = None
    try:
        p = Person.ref()
        ranks = m.where(p.rank > 0).select(p.id, p.rank)
        assert sorted(map(tuple, ranks.to_df().values.tolist())) == [(2, 20), (3, 30)]
        if past == "a raw cursor":
            cur = m.con.raw_connection.cursor()
            cur.execute(statement).fetchall()
            cur.close()
        else:
            other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
            other.execute(statement).fetchall()
        assert catalog_differences(m) != []
        m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
        got = sorted(map(tuple, ranks.to_df().values.tolist()))
        assert got == [(2, 20), (3, 30), (4, 40)]
        assert got == sorted(m.con.raw_connection.execute(
            "SELECT id, rank FROM person WHERE rank > 0").fetchall())
        assert sorted(m.con.raw_connection.execute("SELECT id, name FROM person").fetchall()) == [
            (1, "a"), (2, "b"), (3, "c"), (4, "d")]
        assert catalog_differences(m) == []
    finally:
        if other is not None:
            other.close()
        m.close()


def _params_road(m, Person, below):
    p = Person.ref()
    frame = m.where(p.id > Parameter("low"), p.id < below).select(p.id, p.name).to_df(params={"low": 1})
    return sorted(map(tuple, frame.values.tolist()))


def _set_operation_road(m, Person, below):
    p = Person.ref()
    frame = union(m.where(p.id > 2, p.id < below).select(p.id, p.name), m.where(p.name == "b").select(p.id, p.name)).to_df()
    return sorted(map(tuple, frame.values.tolist()))


def _text_road(m, Person, below):
    # The text the user is handed, run by hand on DuckDB's own connection.
    p = Person.ref()
    text = m.where(p.id > 1, p.id < below).select(p.id, p.name).to_sql()
    return sorted(tuple(r[:2]) for r in m.con.raw_connection.execute(text).fetchall())


def _in_transaction_road(m, Person, below):
    # A first run inside the caller's own transaction compiles in the statement that reads.
    p = Person.ref()
    m.con.execute("BEGIN TRANSACTION")
    try:
        frame = m.where(p.id > 1, p.id < below).select(p.id, p.name).to_df()
    finally:
        m.con.execute("COMMIT")
    return sorted(map(tuple, frame.values.tolist()))


# The query roads that compile apart from the plain read, each with what hand SQL answers over the table.
ROADS = {
    "parameters": (_params_road, "SELECT id, name FROM person WHERE id > 1"),
    "set operation": (_set_operation_road, "SELECT id, name FROM person WHERE id > 2 OR name = 'b'"),
    "text": (_text_road, "SELECT id, name FROM person WHERE id > 1"),
    "first run in a transaction": (_in_transaction_road, "SELECT id, name FROM person WHERE id > 1"),
}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("past", ["a raw cursor", "another plain connection"])
@pytest.mark.parametrize("statement", [case[1] for case in REGISTRATIONS], ids=[case[0] for case in REGISTRATIONS])
def test_every_query_road_registers_over_a_registration_sent_past_the_connection(sovra_extension_path, tmp_path,
                                                                                 statement, past, road):
    import duckdb

    path = str(tmp_path / "roads.duckdb")
    m, Person = build(False, path)
    call, hand = ROADS[road]
    other = None
    try:
        # Each road answered once: the count of the catalog's changes is known before the statement. The query
        # after it is another one, so it compiles.
        assert call(m, Person, 100) == sorted(m.con.raw_connection.execute(hand).fetchall())
        if past == "a raw cursor":
            cur = m.con.raw_connection.cursor()
            cur.execute(statement).fetchall()
            cur.close()
        else:
            other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
            other.execute(statement).fetchall()
        m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
        assert call(m, Person, 99) == sorted(m.con.raw_connection.execute(hand).fetchall())
        assert catalog_differences(m) == []
    finally:
        if other is not None:
            other.close()
        m.close()


def _flushed_by_the_query(m):
    """Nothing between: the query's compile sends them."""


def _flushed_by_a_statement_of_the_users(m):
    # The next statement through m.con sends the declaration's registrations first.
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]


# A declaration's registrations go out before the next statement through the connection: the query's own, or one
# of the user's before the registration past the connection (which then comes after the package's).
FLUSHES = {
    "by the query, after the registration": (_flushed_by_the_query, "after"),
    "by a statement of the user's, after the registration": (_flushed_by_a_statement_of_the_users, "after"),
    "by a statement of the user's, before the registration": (_flushed_by_a_statement_of_the_users, "before"),
}


@pytest.mark.parametrize("flush", sorted(FLUSHES))
@pytest.mark.parametrize("with_rule", [False, True], ids=["no rules", "a rule"])
@pytest.mark.parametrize("statement", [case[1] for case in REGISTRATIONS], ids=[case[0] for case in REGISTRATIONS])
def test_a_registration_sent_past_the_connection_around_a_declarations_registrations_is_registered_over(
        sovra_extension_path, tmp_path, statement, with_rule, flush):
    path = str(tmp_path / "declared.duckdb")
    m, Person = build(with_rule, path)
    flushed, where = FLUSHES[flush]

    def past():
        cur = m.con.raw_connection.cursor()
        cur.execute(statement).fetchall()
        cur.close()
        assert catalog_differences(m) != []

    try:
        assert answers(m, Person) == hand_answers(m)
        if where == "after":
            past()
        # A new property, declared after the query: its registration is the package's own.
        m.Property(f"{Person} has {String:nickname}")
        flushed(m)
        if where == "before":
            past()
        p = Person.ref()
        got = m.where(p.name == "b").select(p.id, p.name).to_df().values.tolist()
        assert [tuple(r) for r in got] == m.con.execute("SELECT id, name FROM person WHERE name = 'b'").fetchall()
        assert catalog_differences(m) == []
        m.con.execute("INSERT INTO person (id, name) VALUES (4, 'd')")
        counted = m.where(p.id >= 2).select(p.id, p.name).to_df().sort_values("id").values.tolist()
        assert [tuple(r) for r in counted] == m.con.execute(
            "SELECT id, name FROM person WHERE id >= 2 ORDER BY id").fetchall()
        if with_rule:
            got = m.con.execute("SELECT id, rank FROM person WHERE rank IS NOT NULL ORDER BY id").fetchall()
            assert got == [(2, 20), (3, 30), (4, 40)]
    finally:
        m.close()
