"""Statements sent through ``m.con`` read the caller's DataFrames and Arrow tables by name.

The oracle is a plain ``duckdb.connect()`` given the same statements from the
same place in the caller's code.
"""

import duckdb
import pandas as pd
import pyarrow as pa
import pytest

from kelvo_duckdb.types import Integer, String

FRAMES = {
    "pandas": lambda: pd.DataFrame({"k": [3, 1, 2], "name": ["c", "a", "b"]}),
    "arrow": lambda: pa.table({"k": [3, 1, 2], "name": ["c", "a", "b"]}),
}

# Module-level objects: found through the caller's globals.
people = pd.DataFrame({"k": [7, 8], "name": ["g", "h"]})


def run_statements(con, frame_kind, road):
    """Create, fill and read a table from local frames, as user code would write it."""
    src = FRAMES[frame_kind]()
    more = pd.DataFrame({"k": [4], "name": ["d"]})
    if road == "execute":
        con.execute("CREATE TABLE t AS SELECT * FROM src")
        con.execute("INSERT INTO t SELECT * FROM more")
        con.execute("INSERT INTO t SELECT * FROM people WHERE k = ?", [8])
    elif road == "sql":
        con.sql("CREATE TABLE t AS SELECT * FROM src")
        con.sql("INSERT INTO t SELECT * FROM more")
        con.sql("INSERT INTO t SELECT * FROM people WHERE k = 8")
    joined = con.execute("SELECT t.k, more.name FROM t LEFT JOIN more USING (k) ORDER BY t.k").fetchall()
    relation_rows = con.sql("SELECT count(*) FROM src").fetchall()
    return con.execute("SELECT k, name FROM t ORDER BY k").fetchall(), joined, relation_rows


@pytest.mark.parametrize("frame_kind", sorted(FRAMES))
@pytest.mark.parametrize("road", ["execute", "sql"])
def test_statements_read_the_callers_frames_as_duckdb_does(sovra_model, frame_kind, road):
    expected = run_statements(duckdb.connect(), frame_kind, road)
    assert expected[0] == [(1, "a"), (2, "b"), (3, "c"), (4, "d"), (8, "h")]
    assert run_statements(sovra_model.con, frame_kind, road) == expected


def test_a_table_built_from_a_frame_loads_and_queries_through_the_model(sovra_model):
    m = sovra_model
    staff = pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bo", "Cy"], "dept": ["x", "y", "x"]})
    m.con.execute("CREATE TABLE staff_src AS SELECT * FROM staff")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} works in {String:dept}")
    rows = m.con.execute("SELECT id, name, dept FROM staff_src").fetchdf()
    m.define(*[Person.new(id=int(r.id), name=r.name, dept=r.dept) for r in rows.itertuples()])
    p = Person.ref()
    got = m.where(p.dept == "x").select(p.name).to_df()
    assert sorted(got.iloc[:, 0]) == sorted(staff[staff.dept == "x"].name)


def test_a_table_of_the_database_wins_over_a_variable_of_the_same_name(sovra_model):
    con = sovra_model.con
    con.execute("CREATE TABLE shadow AS SELECT 1 AS k")
    shadow = pd.DataFrame({"k": [5, 6]})  # noqa: F841 -- read by name in the statement
    assert con.execute("SELECT k FROM shadow").fetchall() == [(1,)]


def test_a_missing_name_still_fails_as_in_duckdb(sovra_model):
    with pytest.raises(duckdb.CatalogException, match="nowhere_at_all"):
        sovra_model.con.execute("SELECT * FROM nowhere_at_all")
