"""A rule reading a value relationship follows writes to every table that holds its values.

A value relationship keeps one table per concept it is stated on: the tags of a subtype's entities live in
``rel_<subtype>_tag`` beside the parent's ``rel_<parent>_tag``. A rule over the parent's tags reads both, so
a write to the subtype's table (through ``m.con``, a second connection or DuckDB's appender) must bring the
derived rows up to date. The oracle is hand SQL over the two tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String

RED = """SELECT source_id FROM rel_c_tag WHERE tag = 'red'
         UNION SELECT source_id FROM rel_sc_tag WHERE tag = 'red'"""


@pytest.fixture
def tagged(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("subtype_value_tables")
    C = m.Concept("C", identify_by={"cid": Integer})
    SC = m.Concept("SC", extends=[C])
    m.Relationship(f"{C} tagged {String:tag}")
    Red = m.Concept("Red", identify_by={"rid": Integer})
    m.define(C.new(cid=1), C.new(cid=2), SC.new(cid=4), SC.new(cid=5))
    m.define(C.lookup(cid=1).tag("red"), C.lookup(cid=2).tag("blue"), SC.lookup(cid=4).tag("red"),
             SC.lookup(cid=5).tag("blue"))
    c = C.ref()
    m.where(c.tag == "red").define(Red.new(rid=c.cid))
    yield m, Red
    m.close()


def _derived(m, Red):
    r = Red.ref()
    return sorted(m.select(r.rid).to_df()["rid"].tolist())


def _by_database(m):
    return sorted(row[0] for row in m.con._con.execute("SELECT rid FROM red").fetchall())


def _write(m, writer, statement):
    if writer == "m.con":
        m.con.execute(statement)
    elif writer == "second connection":
        second = m.con._con.cursor()
        try:
            second.execute(statement)
        finally:
            second.close()
    else:
        second = m.con._con.cursor()
        try:
            second.append("rel_sc_tag", pd.DataFrame({"source_id": [5], "tag": ["red"]}))
        finally:
            second.close()


# (writer, the write to the subtype's table)
WRITES = {
    "a delete through m.con": ("m.con", "DELETE FROM rel_sc_tag WHERE source_id = 4"),
    "an update through m.con": ("m.con", "UPDATE rel_sc_tag SET tag = 'red' WHERE source_id = 5"),
    "an insert through m.con": ("m.con", "INSERT INTO rel_sc_tag VALUES (5, 'red')"),
    "a delete on a second connection": ("second connection", "DELETE FROM rel_sc_tag WHERE source_id = 4"),
    "an insert by the appender": ("appender", None),
}


@pytest.mark.parametrize("case", list(WRITES), ids=list(WRITES))
def test_a_write_to_a_subtypes_value_table_reaches_the_rule(tagged, case):
    m, Red = tagged
    raw = m.con._con
    assert _derived(m, Red) == [1, 4]
    writer, statement = WRITES[case]
    _write(m, writer, statement)
    want = sorted(row[0] for row in raw.execute(RED).fetchall())
    assert want != [1, 4]
    assert _derived(m, Red) == want
    assert _by_database(m) == want
