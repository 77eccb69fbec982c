"""A total per an entity (``.per(q)``) or per its identity field (``.per(q.aid)``) of nothing but the entity and
values stored on its row (``count(q)``, ``sum(q.v)``, ``max(q.v)``, ``count(q.home)``) is over the query's rows
sharing the key, as it is per any other value of the entity (``.per(q.g)``): beside a value of a variable the
query relates to the entity (``r.w`` with ``r.w >= q.g``) each row has the count of the joined rows of its
entity, the same number the query answers without that value beside it.

Answers against pandas over the stored tables' frames, before and after a write through the connection."""


import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import plain_rows


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("totals_per_an_entity_over_the_query_rows")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    C = m.Concept("C", identify_by={"cid": Integer})
    A.v = m.Property(f"{A} has v {Integer}")
    A.g = m.Property(f"{A} is in group {Integer}")
    A.home = m.Property(f"{A} lives in {C}")
    B.w = m.Property(f"{B} has w {Integer}")
    m.con.execute("INSERT INTO c (cid) VALUES (1), (2)")
    # The last a lives nowhere; two rows of b share the value 1.
    m.con.execute("INSERT INTO a (aid, v, g, home_id) SELECT i, i * 10, i % 3, CASE WHEN i < 8 THEN 1 + i % 2 END "
                  "FROM range(1, 9) t(i)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (1, 1), (2, 2), (3, 3), (4, 1)")
    return m, A.ref("q"), B.ref("r")


def _joined(m, keep):
    """The rows of a and b the query's filters keep, as one frame."""
    a = m.con.execute("SELECT * FROM a").df()
    b = m.con.execute("SELECT * FROM b").df()
    rows = a.merge(b, how="cross")
    return rows[(rows.w >= rows.g) & keep(rows)]


# The key: how it is written on q, the item selected beside the total, and the frame's column grouping it.
KEYS = {
    "per the identity field": (lambda q: q.aid, lambda q: q.aid, "aid"),
    "per the entity": (lambda q: q, lambda q: q.aid, "aid"),
    "per a value": (lambda q: q.g, lambda q: q.g, "g"),
}
# The total: as written on q, and over a frame of the joined rows.
TOTALS = {
    "count": (lambda q: agg.count(q), lambda rows: len(rows)),
    "sum": (lambda q: agg.sum(q.v), lambda rows: rows.v.sum()),
    "max": (lambda q: agg.max(q.v), lambda rows: rows.v.max()),
    "count of a link": (lambda q: agg.count(q.home), lambda rows: int(rows.home_id.notna().sum())),
}
# The query's shape: (its filters beside r.w >= q.g, whether r.w stands beside the total, the pandas filter).
SHAPES = {
    "beside a value of r": (lambda q, r: [], True, lambda rows: rows.w == rows.w),
    "alone": (lambda q, r: [], False, lambda rows: rows.w == rows.w),
    "beside a value of r, a filter on r": (lambda q, r: [r.w > 1], True, lambda rows: rows.w > 1),
    "beside a value of r, a filter on q": (lambda q, r: [q.v > 20], True, lambda rows: rows.v > 20),
    "alone, a filter on q": (lambda q, r: [q.v > 20], False, lambda rows: rows.v > 20),
}


def _oracle(m, key, total, shape):
    _, _, column = KEYS[key]
    _, beside, keep = SHAPES[shape]
    rows = _joined(m, keep)
    reduce = TOTALS[total][1]
    groups = [column] + (["w"] if beside else [])
    out = []
    for values, _ in rows.groupby(groups):
        values = values if isinstance(values, tuple) else (values,)
        out.append(values + (reduce(rows[rows[column] == values[0]]),))
    return out


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("total", list(TOTALS))
@pytest.mark.parametrize("key", list(KEYS))
def test_a_total_per_an_entity_is_over_the_rows_the_query_joins_to_it(model, key, total, shape):
    m, q, r = model
    written_key, item, _ = KEYS[key]
    filters, beside, _ = SHAPES[shape]
    value = TOTALS[total][0](q).per(written_key(q))
    items = [item(q), r.w, value] if beside else [item(q), value]
    query = m.where(r.w >= q.g, *filters(q, r)).select(*items)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(_oracle(m, key, total, shape))
    # A write through the connection: a new a with a link, a b every a passes and one none does.
    m.con.execute("INSERT INTO a (aid, v, g, home_id) VALUES (9, 90, 1, 2)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 5), (6, -1)")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(_oracle(m, key, total, shape))


@pytest.mark.parametrize("key", list(KEYS))
def test_a_condition_on_a_count_per_an_entity_reads_the_same_count(model, key):
    m, q, r = model
    written_key, item, column = KEYS[key]
    query = m.where(r.w >= q.g, agg.count(q).per(written_key(q)) > 3).select(item(q), r.w)

    def oracle():
        rows = _joined(m, lambda rows: rows.w == rows.w)
        counts = rows.groupby(column).size()
        kept = rows[rows[column].map(counts) > 3]
        return list(kept[[column, "w"]].itertuples(index=False))

    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(oracle())
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 5)")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(oracle())


@pytest.mark.parametrize("key", list(KEYS))
def test_a_rule_writes_the_count_the_query_answers(model, key):
    m, q, r = model
    written_key, item, _ = KEYS[key]
    H = m.Concept("H", identify_by={"hk": Integer, "hw": Integer})
    H.n = m.Property(f"{H} counts {Integer}")
    count = agg.count(q).per(written_key(q))
    m.where(r.w >= q.g).define(H.new(hk=item(q), hw=r.w, n=count))
    h = H.ref()
    heads = m.where(h).select(h.hk, h.hw, h.n)
    query = m.where(r.w >= q.g).select(item(q), r.w, count)
    for write in ("INSERT INTO b (bid, w) VALUES (5, 5), (6, -1)", None):
        expected = plain_rows(_oracle(m, key, "count", "beside a value of r"))
        assert plain_rows(heads.to_df().itertuples(index=False)) == expected
        assert plain_rows(query.to_df().itertuples(index=False)) == expected
        if write:
            m.con.execute(write)
