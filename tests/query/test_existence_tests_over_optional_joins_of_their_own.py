"""An existence test of a variable of its own that the query's rows do not read (``exists``, ``not_exists``, a
count compared with zero; a negation binding variables of its own, in an arm of ``|``), whose rows join an
optional variable under a condition of the optional's own: the optional join keeps every row, so the test of
the rows holds where there is a row at all, and the test of a value of the optional where a row's optional
meets the condition. It holds alike where no stored row meets the
condition (a value below every stored one, which the database's statistics prove empty), and after a write
through ``m.con``. Answers against SQL over the stored tables on DuckDB's own connection."""

import pytest

from kelvo_duckdb import Integer, Model, String, not_
from kelvo_duckdb.std import aggregates as agg

MAKERS = [(1, "b"), (2, "c")]
ITEMS = [(10, 1), (11, 2), (12, 1)]
SHOPS = [100, 101]


@pytest.fixture
def world(sovra_extension_path):
    m = Model("existence_tests_over_optional_joins_of_their_own")
    Maker = m.Concept("Maker", identify_by={"mid": Integer})
    m.Property(f"{Maker} has {String:name}")
    Item = m.Concept("Item", identify_by={"iid": Integer})
    m.Property(f"{Item} made by {Maker:maker}")
    Shop = m.Concept("Shop", identify_by={"sid": Integer})
    m.define(*[Maker.new(mid=k, name=n) for k, n in MAKERS])
    m.define(*[Item.new(iid=i, maker=Maker.lookup(mid=k)) for i, k in ITEMS])
    m.define(*[Shop.new(sid=s) for s in SHOPS])
    yield m, Maker, Item, Shop
    m.con.close()


# name: (the test over the counted value and the conditions, whether it holds where the test of rows holds).
TESTS = {
    "exists": (lambda counted, *conds: agg.exists(counted).where(*conds), True),
    "not_exists": (lambda counted, *conds: agg.not_exists(counted).where(*conds), False),
    "a count equal to zero": (lambda counted, *conds: agg.count(counted).where(*conds) == 0, False),
    "zero equal to a count": (lambda counted, *conds: 0 == agg.count(counted).where(*conds), False),
    "a count not zero": (lambda counted, *conds: agg.count(counted).where(*conds) != 0, True),
}
# name: (the counted value given the item w and its optional maker o, the SQL of whether a row is counted).
COUNTED = {
    "the item": (lambda w, o: w, "SELECT 1 FROM item AS i"),
    "the maker's name": (lambda w, o: o.name,
                         "SELECT 1 FROM item AS i JOIN maker AS k ON k.mid = i.maker_id WHERE k.name = {name}"),
}
# name: (the item's link to its optional maker, written as a call or as a comparison).
LINKS = {
    "call": lambda w, o: w.maker(o),
    "comparison": lambda w, o: w.maker == o,
}
# The optional's own condition: met by no stored maker ('a' sorts before every name) or by one.
NAMES = ["a", "b"]
# name: the statements written through m.con before the query is asked.
WRITES = {
    "none": [],
    "a maker meeting it, with an item": ["INSERT INTO maker (mid, name) VALUES (3, 'a')",
                                         "INSERT INTO item (iid, maker_id) VALUES (13, 3)"],
    "every item removed": ["DELETE FROM item"],
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("counted", COUNTED)
@pytest.mark.parametrize("test", TESTS)
def test_an_existence_test_of_rows_of_its_own_keeps_the_rows_its_optional_join_keeps(world, test, counted, link,
                                                                                    name, write):
    m, Maker, Item, Shop = world
    for statement in WRITES[write]:
        m.con.execute(statement)
    form, holds_where_counted = TESTS[test]
    value, counted_sql = COUNTED[counted]
    s, w, o = Shop.ref(), Item.ref(), Maker.ref().optional()
    got = sorted(m.where(form(value(w, o), LINKS[link](w, o), o.name == name)).select(s.sid).to_df()["sid"])
    counted_rows = m.con.execute(f"SELECT EXISTS ({counted_sql.format(name=repr(name))})").fetchone()[0]
    want = m.con.execute("SELECT sid FROM shop WHERE ? ORDER BY sid",
                         [counted_rows == holds_where_counted]).fetchall()
    assert got == [sid for (sid,) in want]


# name: a negation binding the item and its optional maker, in a condition of the shop s.
ARMS = {
    "an arm before a condition of the row": lambda negation, s: negation | (s.sid > 100),
    "an arm after a condition of the row": lambda negation, s: (s.sid > 100) | negation,
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("arm", ARMS)
def test_a_negation_of_rows_of_its_own_holds_where_its_optional_join_keeps_no_row(world, arm, link, name, write):
    m, Maker, Item, Shop = world
    for statement in WRITES[write]:
        m.con.execute(statement)
    s, w, o = Shop.ref(), Item.ref(), Maker.ref().optional()
    condition = ARMS[arm](not_(LINKS[link](w, o), o.name == name), s)
    got = sorted(m.where(condition).select(s.sid).to_df()["sid"])
    want = m.con.execute("SELECT sid FROM shop WHERE NOT EXISTS (SELECT 1 FROM item) OR sid > 100 ORDER BY sid")
    assert got == [sid for (sid,) in want.fetchall()]
