"""Queries over a hierarchy whose union of tables must select columns the query's text does not plainly read.

``Gadget extends Item``: a variable over items reads the union of the item and gadget tables, each table
selecting the columns the query reads. The shapes here read the variable where its rows are written apart:
the total a condition compares, written before the window beside it that reads the key; the variable an
existence test counts; a count's rows over their key's own sources; a condition's total over all of the
query's rows; and a scalar total beside groups, whose rows read only what it and the query's conditions read
(of a gadget variable too, which takes the columns of its parent's table it reads). The oracle is hand SQL over the stored tables, before and after a write through ``m.con``.
"""

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

ITEMS = "(SELECT id, label, size, maker_id FROM item UNION ALL SELECT id, label, size, maker_id FROM gadget)"
LIKES = ("(SELECT source_id, target_id FROM rel_item_likes_maker "
         "UNION SELECT source_id, target_id FROM rel_gadget_likes_maker)")


@pytest.fixture
def shop(sovra_extension_path):
    m = Model()
    Maker = m.Concept("Maker", identify_by={"id": Integer})
    m.Property(f"{Maker} has {String:name}")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {String:label}")
    m.Property(f"{Item} has {Integer:size}")
    m.Property(f"{Item} made by {Maker:maker}")
    m.Relationship(f"{Item} likes {Maker}")
    Gadget = m.Concept("Gadget", extends=[Item])
    m.define(*[Maker.new(id=i, name=f"m{i}") for i in (1, 2, 3)])
    m.define(*[Item.new(id=i, label=label, size=size, maker=Maker.lookup(id=k))
               for i, label, size, k in [(1, "p", 0, 1), (2, "q", 2, 2), (3, "r", 0, 1)]])
    m.define(*[Gadget.new(id=i, label=label, size=size, maker=Maker.lookup(id=k))
               for i, label, size, k in [(4, "p", 5, 3), (5, "s", 0, 2)]])
    m.define(Item.lookup(id=1).likes(Maker.lookup(id=1)), Item.lookup(id=1).likes(Maker.lookup(id=2)),
             Item.lookup(id=3).likes(Maker.lookup(id=3)), Gadget.lookup(id=4).likes(Maker.lookup(id=3)))
    yield m, Item, Maker
    m.con.close()


def _total_beside_window(m, Item, Maker, bound):
    v = Item.ref()
    total = ((agg.count(v) < bound) & (v.size == 0))
    return m.where(total | (agg.count(v).per(v.label) == 2)).select(v.label, v.size)


def _window_beside_total(m, Item, Maker, bound):
    v = Item.ref()
    return m.where((agg.count(v).per(v.label) == 2) | ((v.size == 0) & (agg.count(v) < bound))).select(v.label, v.size)


def _total_beside_window_sql(bound):
    return (f"SELECT label, size FROM {ITEMS} i WHERE ((SELECT count(*) FROM {ITEMS}) < {bound} AND size = 0) "
            f"OR (SELECT count(*) FROM {ITEMS} j WHERE j.label IS NOT DISTINCT FROM i.label) = 2")


def _no_larger(m, Item, Maker, form):
    v, w = Item.ref(), Item.ref()
    if form == "count":
        return m.where(agg.count(w).where(w.size > v.size) == 0).select(v.id)
    return m.where(agg.not_exists(w).where(w.size > v.size)).select(v.id)


def _likes_of_some(m, Item, Maker, _):
    v = Item.ref()
    return m.where(v.label < "r").select(v.id, agg.count(v.likes).per(v.id))


def _sizes_beside_made(m, Item, Maker, form):
    v, k = Item.ref(), Maker.ref()
    made = v.maker(k) if form == "call" else v.maker == k
    return m.where(agg.count(k).where(made) != 0).select(v.size, agg.count(v).per(v.size))


def _some_rows(m, Item, Maker, _):
    v, w = Item.ref(), Item.ref()
    return m.where(agg.count(w) != 0).select(v.id)


def _no_later(m, Item, Maker, _):
    v, w = Item.ref(), Item.ref()
    return m.where(agg.not_exists(w).where(w.id > v.id, w.maker == v.maker)).select(v.id)


def _total_beside_groups(m, Item, Maker, form):
    v = Item.ref()
    total = agg.count(v) if form == "count" else agg.count(v).where(v.size > 0)
    return m.select(v.label, agg.count(v).per(v.label), total)


def _above_the_average(m, Item, Maker, _):
    v = Item.ref()
    return m.where(v.size > agg.avg(v.size)).select(v.label, agg.count(v).per(v.label))


def _largest_of_the_joined(m, Item, Maker, form):
    v, k = Item.ref(), Maker.ref()
    made = v.maker(k) if form == "call" else v.maker == k
    return m.where(made, k.name != "m2").select(k.name, agg.count(v).per(k), agg.max(v.size))


def _largest_beside_liked(m, Item, Maker, _):
    v = Item.ref()
    return m.select(v.id, v.likes, agg.count(v).per(v.id), agg.max(v.size))


def _sum_of_the_largest(m, Item, Maker, _):
    v, w = Item.ref(), Item.ref()
    largest = agg.not_exists(w).where(w.size > v.size, w.label == v.label)
    return m.where(largest).select(v.label, agg.count(v).per(v.label), agg.sum(v.size))


def _gadget_total(m, Item, Maker, _):
    g = m.concept_index["Gadget"].ref()
    return m.select(g.label, agg.count(g).per(g.label), agg.sum(g.size))


NO_LARGER = f"SELECT id FROM {ITEMS} i WHERE NOT EXISTS (SELECT 1 FROM {ITEMS} j WHERE j.size > i.size)"
LARGEST_OF_THE_JOINED = (
    f"SELECT x.name, count(*), (SELECT max(y.size) FROM {ITEMS} y JOIN maker z ON y.maker_id = z.id "
    f"WHERE z.name <> 'm2') FROM {ITEMS} i JOIN maker x ON i.maker_id = x.id WHERE x.name <> 'm2' GROUP BY x.id, x.name")
SIZES_BESIDE_MADE = (f"SELECT size, count(*) FROM {ITEMS} GROUP BY size HAVING "
                     f"(SELECT count(*) FROM {ITEMS} y CROSS JOIN maker x WHERE y.maker_id = x.id) <> 0")

CASES = {
    # The total's rows are written before the window, which alone reads the key.
    "a total beside a window, both arms keep rows": (_total_beside_window, 6, _total_beside_window_sql(6)),
    "a total beside a window, the total's arm keeps none": (_total_beside_window, 5, _total_beside_window_sql(5)),
    "a window beside a total, the arms the other way round": (_window_beside_total, 6, _total_beside_window_sql(6)),
    "an existence test by a count compared with zero": (_no_larger, "count", NO_LARGER),
    "an existence test by not_exists": (_no_larger, "not_exists", NO_LARGER),
    "an existence test whose counted variable nothing else reads": (
        _some_rows, None, f"SELECT id FROM {ITEMS} i WHERE EXISTS (SELECT 1 FROM {ITEMS} j)"),
    "an existence test on the counted variable's key": (
        _no_later, None,
        f"SELECT id FROM {ITEMS} i WHERE NOT EXISTS (SELECT 1 FROM {ITEMS} j WHERE j.id > i.id AND j.maker_id = i.maker_id)"),
    "a count per key over the key's own rows": (
        _likes_of_some, None,
        f"SELECT i.id, (SELECT count(*) FROM {LIKES} l WHERE l.source_id = i.id) FROM {ITEMS} i WHERE i.label < 'r'"),
    "a condition's total over all rows, by the comparison": (_sizes_beside_made, "comparison", SIZES_BESIDE_MADE),
    "a condition's total over all rows, by the call": (_sizes_beside_made, "call", SIZES_BESIDE_MADE),
    # A scalar total's rows are the query's, the total reading only its own columns and the conditions'.
    "a total over all rows beside groups": (
        _total_beside_groups, "count", f"SELECT label, count(*), (SELECT count(*) FROM {ITEMS}) FROM {ITEMS} GROUP BY label"),
    "a total over all rows with a filter of its own": (
        _total_beside_groups, "filtered",
        f"SELECT label, count(*), (SELECT count(*) FROM {ITEMS} WHERE size > 0) FROM {ITEMS} GROUP BY label"),
    "a condition's total over all rows beside groups": (
        _above_the_average, None,
        f"SELECT label, count(*) FROM {ITEMS} WHERE size > (SELECT avg(size) FROM {ITEMS}) GROUP BY label"),
    "a total over the joined rows, by the comparison": (_largest_of_the_joined, "comparison", LARGEST_OF_THE_JOINED),
    "a total over the joined rows, by the call": (_largest_of_the_joined, "call", LARGEST_OF_THE_JOINED),
    # An item's join of a multi-valued member reads the key in the total's rows too; an existence test among
    # the conditions reads the columns it is correlated on there.
    "a total beside a member an item joins": (
        _largest_beside_liked, None,
        f"SELECT i.id, l.target_id, count(*), (SELECT max(y.size) FROM {ITEMS} y JOIN {LIKES} z ON z.source_id = y.id) "
        f"FROM {ITEMS} i JOIN {LIKES} l ON l.source_id = i.id GROUP BY i.id, l.target_id"),
    "a total beside an existence test": (
        _sum_of_the_largest, None,
        f"SELECT label, count(*), (SELECT sum(size) FROM {ITEMS} a WHERE NOT EXISTS (SELECT 1 FROM {ITEMS} b "
        f"WHERE b.size > a.size AND b.label = a.label)) FROM {ITEMS} i WHERE NOT EXISTS (SELECT 1 FROM {ITEMS} j "
        f"WHERE j.size > i.size AND j.label = i.label) GROUP BY label"),
    "a total of a subtype's rows": (
        _gadget_total, None, "SELECT label, count(*), (SELECT sum(size) FROM gadget) FROM gadget GROUP BY label"),
}


def _rows(frame):
    return sorted(tuple(row) for row in frame.itertuples(index=False, name=None))


@pytest.mark.parametrize("case", list(CASES))
def test_union_columns_answer_as_hand_sql_also_after_a_write(shop, case):
    m, Item, Maker = shop
    build, arg, oracle = CASES[case]
    q = build(m, Item, Maker, arg)
    assert _rows(q.to_df()) == sorted(m.con.execute(oracle).fetchall())
    # A gadget written through the connection: larger than every item, of a label one item has, made and liked.
    m.con.execute("INSERT INTO gadget (id, label, size, maker_id) VALUES (6, 'q', 9, 3)")
    m.con.execute("INSERT INTO rel_gadget_likes_maker (source_id, target_id) VALUES (6, 1)")
    assert _rows(q.to_df()) == sorted(m.con.execute(oracle).fetchall())
