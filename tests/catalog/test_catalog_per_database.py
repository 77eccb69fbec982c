"""Each database has the extension's catalog of its own, and so its own sync epoch: a resync on one
database leaves the models of another in step, while models that share one database (cursors of one
in-memory database, two connections to one file) follow each other's resyncs.

Compiles and catalog clears are counted from DuckDB's query log; the answers are checked against plain
SQL on the model's own tables.
"""

import pytest

from kelvo_duckdb.catalog import Catalog
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer

# The log's statements that run the compiler on a tree, and those that clear the catalog (the patterns
# travel as parameters: a statement naming a catalog function is itself taken for a registration).
COMPILES = r"sovra_(compile_ast|compile_ast_noted|compile_query_sql|query_)\w*\s*\("
CLEARS = r"sovra_clear_catalog\s*\("


def _logged(m, pattern):
    return m.con.execute_catalog_neutral(
        "SELECT count(*) FROM duckdb_logs WHERE regexp_matches(message, ?)", [pattern]).fetchall()[0][0]


def _rows(df):
    return sorted(tuple(row) for row in df.itertuples(index=False))


def _sql(m, sql):
    cursor = m.con.raw_connection.cursor()
    try:
        return sorted(tuple(row) for row in cursor.execute(sql).fetchall())
    finally:
        cursor.close()


class Side:
    """One model with a concept ``name`` (id, x) and a query of the rows whose x is positive."""

    def __init__(self, m, name, rows):
        self.m, self.name = m, name
        self.concept = m.Concept(name, identify_by={"id": Integer})
        m.Property(f"{self.concept} has {Integer:x}")
        m.define(*(self.concept.new(id=i, x=x) for i, x in rows))
        ref = self.concept.ref()
        self.query = m.where(ref.x > 0).select(ref.id, ref.x)
        self.table = name.lower()

    def check(self):
        assert _rows(self.query.to_df()) == _sql(self.m, f"SELECT id, x FROM {self.table} WHERE x > 0")

    def counts(self):
        return _logged(self.m, COMPILES), _logged(self.m, CLEARS)


@pytest.fixture
def two_databases(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    a, b = Model("a"), Model("b")
    for m in (a, b):
        m.con.execute("CALL enable_logging('QueryLog')")
    yield Side(a, "P", [(1, 2), (2, -1)]), Side(b, "Q", [(1, 5), (2, 7), (3, 0)])
    a.close()
    b.close()


def _declare(side):
    side.m.Property(f"{side.concept} has {Integer:y}")


def _clear(side):
    Catalog(side.m).clear()


def _rollback(side):
    side.m.con.execute("BEGIN")
    side.m.con.execute(f"INSERT INTO {side.table} (id, x) VALUES (9, 9)")
    side.m.con.execute("ROLLBACK")


def _new_table(side):
    side.m.con.execute("CREATE TABLE unrelated(v INTEGER)")


# What happens on the first database between two rounds of the two queries: each makes that database's
# models resync (or compile again), and none reaches the other database's catalog.
FIRST_DATABASE_CHANGES = {
    "nothing": None,
    "a property declared": _declare,
    "the catalog cleared": _clear,
    "a transaction rolled back": _rollback,
    "a table made through the connection": _new_table,
}


@pytest.mark.parametrize("change", list(FIRST_DATABASE_CHANGES))
def test_models_on_two_databases_used_in_turn_keep_each_others_reruns(two_databases, change):
    a, b = two_databases
    for _ in range(2):
        a.check()
        b.check()
    kept = b.counts()
    if FIRST_DATABASE_CHANGES[change] is not None:
        FIRST_DATABASE_CHANGES[change](a)
    for _ in range(3):
        a.check()
        b.check()
    # The second database compiled nothing and cleared nothing since its queries' first runs.
    assert b.counts() == kept
    # The first database's query settles after its own change too: another round in turn compiles nothing.
    before = a.counts()
    a.check()
    b.check()
    assert a.counts() == before


def _cursor_pair(tmp_path):
    a = Model("a")
    return a, Model("b", connection=a.con.raw_connection.cursor())


def _file_pair(tmp_path):
    path = str(tmp_path / "shared.duckdb")
    return Model("a", db_path=path), Model("b", db_path=path)


# Two models that share one database (and so one catalog in the extension).
SHARED = {"cursors of one in-memory database": _cursor_pair, "two connections to one file": _file_pair}


@pytest.mark.parametrize("pair", list(SHARED))
def test_models_sharing_a_database_stay_right_after_each_others_schema_change(
        sovra_extension_path, monkeypatch, tmp_path, pair):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    first, second = SHARED[pair](tmp_path)
    try:
        a = Side(first, "P", [(1, 2), (2, -1)])
        b = Side(second, "Q", [(1, 5), (2, 7), (3, 0)])
        a.check()
        b.check()
        for step, (side, other, name) in enumerate(((a, b, "y"), (b, a, "y"), (a, b, "z"))):
            # One model's schema changes; its resync clears the catalog both share: the other must
            # register its own concepts again before its next query.
            side.m.Property(f"{side.concept} has {Integer:{name}}")
            ref = side.concept.ref()
            side.m.define(side.concept.new(id=10 + step, x=4, **{name: 6}))
            got = side.m.where(getattr(ref, name) > 0).select(ref.id, getattr(ref, name)).to_df()
            expected = _sql(side.m, f"SELECT id, {name} FROM {side.table} WHERE {name} > 0")
            assert _rows(got) == expected == [(10 + step, 6)]
            other.check()
            side.check()
    finally:
        second.close()
        first.close()
