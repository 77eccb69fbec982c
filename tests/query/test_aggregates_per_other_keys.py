"""An aggregate per other keys than the rest of the query's (``count(u.works_with).per(u.level)`` beside
``sum(u.level).per(u)``) is the value of each row's key over all the items sharing it: its argument, a
multi-valued member, is read in rows of its own, and never multiplies the query's rows or the other
aggregates' values.

Items 1, 3 and 9 have level 1, items 2 and 4 level 0; 1 works with 2 and 3, 2 with 3, 3 with 1, 4 with itself,
9 with no one. Items 1 and 2 are tagged "a", 4 "d". Each answer is checked against pandas over the same data.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

NODES = [1, 2, 3, 4, 9]
WORKS = [(1, 2), (1, 3), (2, 3), (3, 1), (4, 4)]
TAGS = {1: "a", 2: "a", 4: "d"}


@pytest.fixture(scope="module")
def items(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregates_per_other_keys")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {String:tag}")
    m.Property(f"{Item} has {Integer:level}")
    m.Relationship(f"{Item} works with {Item}")
    m.define(Item.new(id=m.data(pd.DataFrame({"id": NODES})).id))
    for node, tag in TAGS.items():
        m.define(Item.lookup(id=node).tag(tag))
    for node in NODES:
        m.define(Item.lookup(id=node).level(node % 2))
    f = m.data(pd.DataFrame({"s": [a for a, _ in WORKS], "t": [b for _, b in WORKS]}))
    m.define(Item.works_with(Item.lookup(id=f.s), Item.lookup(id=f.t)))
    yield m, Item
    m.con.close()


def _frame():
    f = pd.DataFrame({"id": NODES})
    f["level"] = f.id % 2
    f["tag"] = f.id.map(TAGS)
    f["works"] = f.id.map(lambda n: sum(1 for a, _ in WORKS if a == n))
    f["works_per_level"] = f.groupby("level").works.transform("sum")
    return f


def _rows(df):
    return sorted(tuple(None if pd.isna(v) else (v if isinstance(v, str) else int(v)) for v in row)
                  for row in df.itertuples(index=False))


SHAPES = [
    pytest.param(lambda u: (u.id, agg.sum(u.level).per(u), agg.count(u.works_with).per(u.level)),
                 lambda f: f[["id", "level", "works_per_level"]], id="beside-a-per-key-aggregate"),
    pytest.param(lambda u: (u.id, agg.count(u.works_with).per(u.level)),
                 lambda f: f[["id", "works_per_level"]], id="beside-the-key-alone"),
    pytest.param(lambda u: (u.id, u.tag, agg.count(u.works_with).per(u.level)),
                 lambda f: f[["id", "tag", "works_per_level"]], id="beside-a-value-some-lack"),
]


@pytest.mark.parametrize("items_of, oracle", SHAPES)
def test_an_aggregate_per_other_keys_reads_its_member_in_rows_of_its_own(items, items_of, oracle):
    m, Item = items
    u = Item.ref()
    df = m.select(*items_of(u)).to_df()
    assert _rows(df) == _rows(oracle(_frame()))
    # The rows are the items, each once, as the query without the aggregate answers them.
    v = Item.ref()
    assert sorted(df[df.columns[0]].tolist()) == sorted(m.select(v.id).to_df().id.tolist())
