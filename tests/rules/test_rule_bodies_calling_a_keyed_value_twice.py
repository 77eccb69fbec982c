"""A rule whose body calls a value keyed by the places before it twice, sharing those places, derives what the
body answers as a query: the two calls read one row, so the second value is the first.

``{Sale} tagged {Integer:k} with {Integer:n}`` holds one ``n`` for each sale and ``k``. The heads (a keyed
value of their own, a plain relationship, a property keyed by the sale alone) are read back through
``to_df()`` and compared with hand SQL over the tag table, then again after tags are added and removed through
``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model
from answer_rows import plain_rows

TAGS = [(1, 1, 10), (1, 2, 20), (2, 1, 30), (3, 2, 40)]
T = "rel_sale_n"


@pytest.fixture
def sales(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_bodies_calling_a_keyed_value_twice")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    tagged = m.Relationship(f"{Sale} tagged {Integer:k} with {Integer:n}")
    m.define(*[Sale.new(sid=s) for s in (1, 2, 3)])
    m.define(*[tagged(Sale.lookup(sid=s), k, n) for s, k, n in TAGS])
    yield m, Sale, tagged
    m.con.close()


def _keyed_sum(m, Sale, tagged):
    summed = m.Relationship(f"{Sale} summed {Integer:j} to {Integer:total}")
    y, k, n, n2 = Sale.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    m.where(tagged(y, k, n), tagged(y, k, n2)).define(summed(y, k, n + n2))
    y2, j, t = Sale.ref(), Integer.ref(), Integer.ref()
    return m.where(summed(y2, j, t)).select(y2.sid, j, t), f"SELECT source_id, k, 2 * n FROM {T}"


def _plain_pairs(m, Sale, tagged):
    kept = m.Relationship(f"{Sale} kept {Integer:w}")
    y, k, n, n2 = Sale.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    m.where(tagged(y, k, n), y.n(k, n2), n2 > 15).define(kept(y, n2))
    y2, w = Sale.ref(), Integer.ref()
    return m.where(kept(y2, w)).select(y2.sid, w), f"SELECT source_id, n FROM {T} WHERE n > 15"


def _property(m, Sale, tagged):
    m.Property(f"{Sale} has {Integer:first}")
    y, k, n, n2 = Sale.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    m.where(tagged(y, k, n), tagged(y, k, n2), k < 2).define(y.first(n2))
    y2 = Sale.ref()
    return m.where(y2.first > 0).select(y2.sid, y2.first), f"SELECT source_id, n FROM {T} WHERE k = 1"


@pytest.mark.parametrize("head", [_keyed_sum, _plain_pairs, _property], ids=["keyed value", "pairs", "property"])
def test_a_body_calling_a_keyed_value_twice_answers_as_its_query(sales, head):
    m, Sale, tagged = sales
    query, sql = head(m, Sale, tagged)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute(f"INSERT INTO {T} (source_id, k, n) VALUES (3, 1, 50)")
    m.con.execute(f"DELETE FROM {T} WHERE source_id = 1 AND k = 2")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
