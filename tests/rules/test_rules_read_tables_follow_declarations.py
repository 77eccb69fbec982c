"""The tables a model's rules read are kept between statements: every declaration that makes the rules
read another table must be seen by the next write to it.

Each case first has the rules answer and writes through ``m.con`` to a table they do not read (so what
they read is worked out and kept), then changes one thing through the public API: a rule added, a
subtype of a concept the rules read declared, a subtype of the concept a value relationship the rules
read is stated on. Then it writes through ``m.con`` to the table that change makes the rules read, with
or without a query in between, and the next query must answer what hand SQL over the tables gives.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String


@pytest.fixture
def shop(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rules_read_follow_declarations")
    C = m.Concept("C", identify_by={"cid": Integer})
    m.Relationship(f"{C} tagged {String:tag}")
    Red = m.Concept("Red", identify_by={"rid": Integer})
    Other = m.Concept("Other", identify_by={"oid": Integer})
    m.Property(f"{Other} has {Integer:v}")
    Big = m.Concept("Big", identify_by={"bid": Integer})
    m.define(C.new(cid=1), C.new(cid=2), Other.new(oid=1, v=1), Other.new(oid=2, v=7))
    m.define(C.lookup(cid=1).tag("red"), C.lookup(cid=2).tag("blue"))
    c = C.ref()
    m.where(c.tag == "red").define(Red.new(rid=c.cid))
    names = {"C": C, "Red": Red, "Other": Other, "Big": Big}
    yield m, names
    m.close()


def _ids(m, concept, field):
    r = concept.ref()
    return sorted(int(v) for v in m.select(getattr(r, field)).to_df()[field].tolist())


def _add_rule_over_other(m, names):
    o = names["Other"].ref()
    m.where(o.v > 5).define(names["Big"].new(bid=o.oid))
    return names["Big"], "bid"


def _add_subtype(m, names):
    names["SC"] = m.Concept("SC", extends=[names["C"]])
    m.define(names["SC"].new(cid=4))
    return names["Red"], "rid"


# (the change, the write through m.con to the table it makes the rules read, what answers, the oracle)
CHANGES = {
    "a rule added after writes": (
        _add_rule_over_other, "UPDATE other SET v = 9 WHERE oid = 1",
        "SELECT oid FROM other WHERE v > 5"),
    "a subtype of the value relationship's concept": (
        _add_subtype, "INSERT INTO rel_sc_tag VALUES (4, 'red')",
        "SELECT source_id FROM rel_c_tag WHERE tag = 'red' UNION SELECT source_id FROM rel_sc_tag WHERE tag = 'red'"),
    "a subtype's tag changed after it was declared": (
        _add_subtype, "INSERT INTO rel_sc_tag VALUES (4, 'red'); UPDATE rel_sc_tag SET tag = 'blue'",
        "SELECT source_id FROM rel_c_tag WHERE tag = 'red' UNION SELECT source_id FROM rel_sc_tag WHERE tag = 'red'"),
}


@pytest.mark.parametrize("query_between", [False, True], ids=["write next", "query, then write"])
@pytest.mark.parametrize("case", list(CHANGES), ids=list(CHANGES))
def test_a_declaration_after_writes_makes_the_next_write_reach_the_rules(shop, case, query_between):
    m, names = shop
    raw = m.con.raw_connection
    assert _ids(m, names["Red"], "rid") == [1]
    # Writes the rules do not read: what they read is worked out and kept.
    m.con.execute("INSERT INTO big VALUES (100)")
    m.con.execute("DELETE FROM big WHERE bid = 100")
    assert _ids(m, names["Red"], "rid") == [1]
    change, write, oracle = CHANGES[case]
    concept, field = change(m, names)
    if query_between:
        assert _ids(m, concept, field) == sorted(row[0] for row in raw.execute(oracle).fetchall())
    for statement in write.split("; "):
        m.con.execute(statement)
        want = sorted(row[0] for row in raw.execute(oracle).fetchall())
        assert _ids(m, concept, field) == want, statement


def test_every_change_in_turn_reaches_the_rules(shop):
    """One model through every change above, each followed by writes through ``m.con`` to the table it
    added, and a write the rules do not read in between."""
    m, names = shop
    raw = m.con.raw_connection
    big, red = "SELECT oid FROM other WHERE v > 5", (
        "SELECT source_id FROM rel_c_tag WHERE tag = 'red' UNION SELECT source_id FROM rel_sc_tag WHERE tag = 'red'")
    assert _ids(m, names["Red"], "rid") == [1]
    m.con.execute("INSERT INTO big VALUES (100)")
    _add_subtype(m, names)
    m.con.execute("INSERT INTO rel_sc_tag VALUES (4, 'red')")
    assert _ids(m, names["Red"], "rid") == sorted(r[0] for r in raw.execute(red).fetchall()) == [1, 4]
    m.con.execute("DELETE FROM big WHERE bid = 100")
    _add_rule_over_other(m, names)
    m.con.execute("UPDATE other SET v = 9 WHERE oid = 1")
    assert _ids(m, names["Big"], "bid") == sorted(r[0] for r in raw.execute(big).fetchall()) == [1, 2]
    m.con.execute("UPDATE rel_sc_tag SET tag = 'blue'")
    m.con.execute("UPDATE other SET v = 0")
    assert _ids(m, names["Red"], "rid") == sorted(r[0] for r in raw.execute(red).fetchall()) == [1]
    assert _ids(m, names["Big"], "bid") == [] == sorted(r[0] for r in raw.execute(big).fetchall())
