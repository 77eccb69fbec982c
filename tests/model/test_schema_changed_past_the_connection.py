"""Declarations and queries over tables whose columns someone changed past the model's connection.

The writer is a second connection of the same file or a raw cursor of the model's own connection; the
oracle is the table read with plain SQL on DuckDB's own connection.
"""

import re

import duckdb
import pytest

from kelvo_duckdb import Integer, Model, String

# From DuckDB 2 on a commit takes no transaction number (see docs/architecture.md, "The data version").
COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2


@pytest.fixture(params=["memory", "file"])
def path(request, tmp_path):
    return None if request.param == "memory" else str(tmp_path / "schema.db")


def _outside(m, path, kind):
    if kind == "second connection" and path is not None:
        return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    return m.con.raw_connection.cursor()


def _person_over_a_table(path):
    """A model over a table made before it, person (id, name, city, nick) with one row, that declared name
    and city and answered a query after each."""
    m = Model(db_path=path) if path else Model()
    made = m.con.raw_connection.cursor()
    made.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name VARCHAR, city VARCHAR, nick VARCHAR)")
    made.execute("INSERT INTO person VALUES (1, 'ann', 'oslo', 'an')")
    made.close()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    assert m.where(Person).select(Person.id, Person.name).to_df().values.tolist() == [[1, "ann"]]
    m.Property(f"{Person} has {String:city}")
    assert m.where(Person).select(Person.id, Person.city).to_df().values.tolist() == [[1, "oslo"]]
    return m, Person


def _hand(m, sql):
    cursor = m.con.raw_connection.cursor()
    try:
        return sorted(tuple(row) for row in cursor.execute(sql).fetchall())
    finally:
        cursor.close()


# What the other writer does to the table the model already read, and the rows person (id, nick) then holds
# once the model declared nick and loaded person 2.
CHANGES = {
    "nick dropped": ("ALTER TABLE person DROP COLUMN nick", [(1, None), (2, "bo")]),
    "nick renamed": ("ALTER TABLE person RENAME COLUMN nick TO alias", [(1, None), (2, "bo")]),
    "table made again": ("DROP TABLE person; CREATE TABLE person (id INTEGER PRIMARY KEY, name VARCHAR);"
                         "INSERT INTO person VALUES (1, 'ann')", [(1, None), (2, "bo")]),
    "nick given a default": ("ALTER TABLE person DROP COLUMN nick; "
                             "ALTER TABLE person ADD COLUMN nick VARCHAR DEFAULT 'x'", [(1, "x"), (2, "bo")]),
}


@pytest.mark.parametrize("kind", ["second connection", "raw cursor"])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_property_declared_right_after_another_writer_changed_its_table_gets_its_column(path, change, kind):
    m, Person = _person_over_a_table(path)
    statement, expected = CHANGES[change]
    other = _outside(m, path, kind)
    other.execute(statement)
    other.close()
    m.Property(f"{Person} has {String:nick}")
    m.define(Person.new(id=2, name="bo", nick="bo"))
    assert _hand(m, "SELECT id, nick FROM person") == expected
    frame = m.where(Person).select(Person.id, Person.nick).to_df()
    assert sorted((int(i), None if n is None or n != n else n) for i, n in frame.values.tolist()) == expected
    m.close()


@pytest.mark.parametrize("kind", ["second connection", "raw cursor"])
def test_an_undeclared_member_follows_the_columns_another_writer_dropped_and_added(path, kind):
    # A concept's undeclared member is declared from a column of its table of that name: once another
    # writer dropped the column it is no member, and a column it added is one, with the table's values.
    m, Person = _person_over_a_table(path)
    other = _outside(m, path, kind)
    other.execute("ALTER TABLE person DROP COLUMN nick")
    other.execute("ALTER TABLE person ADD COLUMN moniker VARCHAR DEFAULT 'mo'")
    other.close()
    with pytest.raises(AttributeError, match="has no property 'nick'"):
        Person.nick  # noqa: B018
    frame = m.where(Person).select(Person.id, Person.moniker).to_df()
    assert [tuple(row) for row in frame.values.tolist()] == _hand(m, "SELECT id, moniker FROM person") == [(1, "mo")]
    m.close()


def test_declarations_over_columns_the_table_has_leave_the_next_call_reading_nothing(path):
    # Nobody else ran a statement since the last call: what the model keeps of the table's columns stands,
    # the declarations end no chain of the data version, and the next call reads nothing of the database
    # (from DuckDB 2 on, where a call's own statements leave the chain standing).
    m, Person = _person_over_a_table(path)
    version = m.con.data_version()
    reads = version.reads
    m.Property(f"{Person} has {String:nick}")
    frame = m.where(Person).select(Person.id, Person.nick).to_df()
    assert [tuple(row) for row in frame.values.tolist()] == _hand(m, "SELECT id, nick FROM person") == [(1, "an")]
    if COMMITS_UNNUMBERED:
        assert version.reads == reads
    m.close()


def _load_bo(m, Person):
    m.define(Person.new(id=2, name="bo", nick="bo"))
    return m.where(Person).select(Person.id, Person.nick)


# The calls that read or write the dropped column, each as the user makes it, and the same read in plain SQL.
READERS = {
    "select": (lambda m, Person: m.where(Person).select(Person.id, Person.nick), "SELECT id, nick FROM person"),
    "filter": (lambda m, Person: m.where(Person.nick == "bo").select(Person.id), "SELECT id FROM person WHERE nick = 'bo'"),
    "load": (_load_bo, "SELECT id, nick FROM person"),
}


def _rows(frame):
    return sorted(tuple(None if v is None or v != v else v for v in row) for row in frame.values.tolist())


@pytest.mark.parametrize("kind", ["second connection", "raw cursor"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_column_dropped_past_the_connection_is_named_with_its_property_and_how_to_add_it_back(path, reader, kind):
    m, Person = _person_over_a_table(path)
    m.Property(f"{Person} has {String:nick}")
    assert m.where(Person).select(Person.id, Person.nick).to_df().values.tolist() == [[1, "an"]]
    other = _outside(m, path, kind)
    other.execute("ALTER TABLE person DROP COLUMN nick")
    other.close()
    call, hand = READERS[reader]
    told = r"Person\.nick is stored.*ALTER TABLE \"person\" ADD COLUMN \"nick\" VARCHAR"
    with pytest.raises((duckdb.BinderException, ValueError), match=told) as refused:
        call(m, Person).to_df()
    # What does not read the column answers as before.
    assert m.where(Person).select(Person.id, Person.city).to_df().values.tolist() == [[1, "oslo"]]
    m.con.execute(re.search(r"\((ALTER TABLE [^)]*)\)", str(refused.value)).group(1))
    assert _rows(call(m, Person).to_df()) == _hand(m, hand)
    m.close()
