"""While a rule stands refused, a statement that reads nothing it derives costs what it would beside sound
rules: once the data version has read the database, no statement reads it whole again until someone
writes. Every write, whoever makes it, still has the refusal judged again: one that mends the data lifts
it, one that does not keeps it.

The oracle is plain SQL on a cursor of the raw connection; the data version's own counter says how many
times the whole database was read.
"""

import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.types import Integer, String


# From DuckDB 2 on a statement through m.con beside rules takes one transaction number, which the package
# claims as its own: the chain of probes goes on past it. On 1.x its number cannot be claimed, so each
# statement there may read the database once (never more).
DUCKDB_2 = int(duckdb.__version__.split(".")[0]) >= 2


def _reads_at_most(read, statements):
    """Whether ``read`` reads of the database are what ``statements`` statements may cost."""
    return read == 0 if DUCKDB_2 else read <= statements


def _unregistered():
    """A head over a concept whose subtype keeps its rows in a table of its own: the engine does not
    register the rule."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("unregistered")
        Group = m.Concept("Group", identify_by={"id": Integer})
        m.Property(f"{Group} has {Integer:size}")
        m.Property(f"{Group} has {Integer:seats}")
        m.Concept("Club", extends=[Group])
        m.define(Group.new(id=1, size=4), Group.new(id=2, size=0))
        g = Group.ref()
        m.where(g.size > 0).define(g.seats(g.size))
        bound = m.where(g.id > Parameter("k")).select(g.id, g.size)
        read = lambda: m.where(g.id > 0).select(g.id, g.size).to_df()
    return m, (read, lambda: bound.to_df(params={"k": 0})), 'SELECT id, size FROM "group"'


def _refused_by_data():
    """Emp 1 reports to two bosses: the rule gives its tag two values."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("refused")
        Emp = m.Concept("Emp", identify_by={"id": Integer})
        m.Property(f"{Emp} has {String:name}")
        m.Property(f"{Emp} has {String:tag}")
        reports = m.Relationship(f"{Emp} reports to {Emp}")
        m.define(Emp.new(id=1, name="a"), Emp.new(id=2, name="b"))
        m.define(reports(Emp.lookup(id=1), Emp.lookup(id=2)), reports(Emp.lookup(id=1), Emp.lookup(id=1)))
        e, boss = Emp.ref(), Emp.ref()
        m.where(reports(e, boss)).define(e.tag(boss.name))
        bound = m.where(e.id > Parameter("k")).select(e.id, e.name)
        read = lambda: m.where(e.id > 0).select(e.id, e.name).to_df()
    return m, (read, lambda: bound.to_df(params={"k": 0})), "SELECT id, name FROM emp"


# The state: (how it is made, what reading the rules' results raises).
STATES = {
    "a rule the engine does not register": (_unregistered, "could not be registered"),
    "a rule the data refuses": (_refused_by_data, "more than one value"),
}
# What reads what the rules derive, in each state.
DERIVED = {
    "a rule the engine does not register": 'SELECT id, seats FROM "group"',
    "a rule the data refuses": "SELECT id, tag FROM emp",
}


@pytest.fixture(params=list(STATES))
def refused(request):
    make, refusal = STATES[request.param]
    m, query, oracle = make()
    m.con.execute("CREATE TABLE other(x INTEGER)")
    m.con.execute("INSERT INTO other VALUES (1), (3)")
    yield m, request.param, refusal, query, oracle
    m.close()


def _plain(m, sql):
    # A cursor of the raw connection is someone else's connection to the data version: closed at once.
    cursor = m.con.raw_connection.cursor()
    try:
        return sorted(cursor.execute(sql).fetchall(), key=str)
    finally:
        cursor.close()


# Stands for the plain SQL of the state's own query.
_QUERY_ORACLE = object()
# (the call, the plain SQL that answers it; None: it reads what the rules derive, and raises).
CALLS = {
    "SELECT 1": (lambda m, state, query: m.con.execute("SELECT 1").fetchall(), "SELECT 1"),
    "a table no rule reads": (lambda m, state, query: m.con.execute("SELECT x FROM other").fetchall(),
                              "SELECT x FROM other"),
    "a statement with a parameter": (
        lambda m, state, query: m.con.execute("SELECT x FROM other WHERE x = ?", [3]).fetchall(),
        "SELECT x FROM other WHERE x = 3"),
    "a query that reads no derived property": (
        lambda m, state, query: list(query[0]().itertuples(index=False, name=None)), _QUERY_ORACLE),
    "the same query with a parameter": (
        lambda m, state, query: list(query[1]().itertuples(index=False, name=None)), _QUERY_ORACLE),
    "a read of what the rule derives": (lambda m, state, query: m.con.execute(DERIVED[state]).fetchall(), None),
}


@pytest.mark.parametrize("call", list(CALLS))
def test_statements_while_a_rule_stands_refused_read_the_database_no_more(refused, call):
    m, state, refusal, query, oracle = refused
    run, answer = CALLS[call]
    answer = oracle if answer is _QUERY_ORACLE else answer
    version = m.con.data_version()
    expected = None if answer is None else _plain(m, answer)

    def once():
        if answer is None:
            with pytest.raises(RuntimeError, match=refusal):
                run(m, state, query)
        else:
            assert sorted(run(m, state, query), key=str) == expected

    once()
    once()
    reads = version.reads
    for _ in range(5):
        once()
    assert _reads_at_most(version.reads - reads, 5)
    # A statement that reads nothing the rules derive still runs, and the refusal still stands.
    assert m.con.execute("SELECT count(*) FROM other").fetchall() == [(2,)]
    with pytest.raises(RuntimeError, match=refusal):
        m.con.execute(DERIVED[state]).fetchall()


def _insert(table, rows):
    return ('INSERT INTO "' + table + '" VALUES '
            + ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in row) + ")" for row in rows))


def _through_the_proxy(m, table, rows):
    m.con.execute(_insert(table, rows))


def _second_connection(m, table, rows):
    other = m.con.raw_connection.cursor()
    other.execute(_insert(table, rows))
    other.close()


def _appender(m, table, rows):
    # DuckDB's appender, on a connection of its own.
    other = m.con.raw_connection.cursor()
    columns = [name for name, *_ in other.execute('DESCRIBE "' + table + '"').fetchall()]
    other.append(table, pd.DataFrame([list(row) for row in rows], columns=columns))
    other.close()


WRITERS = {"m.con": _through_the_proxy, "a second connection": _second_connection, "the appender": _appender}

# (state, the table written, its rows, whether the rules read it).
WRITES = {
    "a group the rule reads": ("a rule the engine does not register", "group", [(3, 5, None)], True),
    "a table no rule reads, beside an unregistered rule": ("a rule the engine does not register", "other", [(7,)],
                                                           False),
    "a third boss for the same emp": ("a rule the data refuses", "rel_emp_reports_to_emp", [(2, 1)], True),
    "a table no rule reads, beside a refused rule": ("a rule the data refuses", "other", [(7,)], False),
}


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("write", list(WRITES))
def test_a_write_that_does_not_mend_the_data_keeps_the_refusal_judged_anew(write, writer):
    state, table, rows, read_by_rules = WRITES[write]
    make, refusal = STATES[state]
    m, _query, _oracle = make()
    try:
        m.con.execute("CREATE TABLE other(x INTEGER)")
        for _ in range(2):
            with pytest.raises(RuntimeError, match=refusal):
                m.con.execute(DERIVED[state]).fetchall()
        WRITERS[writer](m, table, rows)
        with pytest.raises(RuntimeError, match=refusal) as caught:
            m.con.execute(DERIVED[state]).fetchall()
        if state == "a rule the data refuses":
            # Evaluated again only when the rows the rules read moved.
            assert ("not evaluated again" in str(caught.value)) is not read_by_rules, str(caught.value)
        assert set(map(tuple, rows)) <= set(_plain(m, 'SELECT * FROM "' + table + '"'))
        # What reads nothing the rules derive sees the write, and the database is read no more after it.
        version = m.con.data_version()
        stored = _plain(m, "SELECT x FROM other")
        m.con.execute("SELECT 1").fetchall()
        reads = version.reads
        for _ in range(3):
            assert sorted(m.con.execute("SELECT x FROM other").fetchall(), key=str) == stored
        assert _reads_at_most(version.reads - reads, 3)
    finally:
        m.close()


def _mend_through_the_proxy(m, sql):
    m.con.execute(sql)


def _mend_from_a_second_connection(m, sql):
    other = m.con.raw_connection.cursor()
    other.execute(sql)
    other.close()


_TAGS = ("SELECT e.id, b.name FROM emp e LEFT JOIN rel_emp_reports_to_emp r ON r.source_id = e.id "
         "LEFT JOIN emp b ON b.id = r.target_id")


@pytest.mark.parametrize("writer", [_mend_through_the_proxy, _mend_from_a_second_connection],
                         ids=["m.con", "a second connection"])
def test_a_write_that_mends_the_data_lifts_the_refusal(writer):
    m, _query, _oracle = _refused_by_data()
    try:
        for _ in range(3):
            with pytest.raises(RuntimeError, match="more than one value"):
                m.con.execute("SELECT id, tag FROM emp").fetchall()
        writer(m, "DELETE FROM rel_emp_reports_to_emp WHERE source_id = 1 AND target_id = 1")
        assert sorted(m.con.execute("SELECT id, tag FROM emp").fetchall(), key=str) == _plain(m, _TAGS) == [
            (1, "b"), (2, None)]
        # Broken again by a second connection: the refusal comes back.
        _mend_from_a_second_connection(m, "INSERT INTO rel_emp_reports_to_emp VALUES (1, 1)")
        with pytest.raises(RuntimeError, match="more than one value"):
            m.con.execute("SELECT id, tag FROM emp").fetchall()
    finally:
        m.close()
