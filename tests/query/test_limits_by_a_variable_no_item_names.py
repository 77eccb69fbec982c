"""A top()/bottom()/limit()/order_by() whose sort keys name a variable that no item names and nothing relates to
the items' variables (``top(2, q.g, o.h)`` beside ``select(q.g, r.h, count(q), sum(r.w))``, q, r and o related
by nothing): the query's rows are each of its groups beside each value of those sort keys, as where the query
shows them, and the limit keeps k of them. Each total is over its own variable's rows, never crossed with o's;
where o is optional and has no rows, each group stands beside one value of NULL, and where it is required, the
query has no rows. A sort key that mixes o's values with the items' is refused. Beside totals, an item or a sort
key that reads values of q and o the query shows (``(q.g + o.h).alias("s")`` beside ``q.g, o.h``) is a value of
each row the query shows; one that reads a value it does not show is refused.

Answers against pandas over the stored tables' frames: every way the limit may choose among rows tied on the sort
keys is an answer."""

import itertools

import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import plain_rows


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("limits_by_a_variable_no_item_names")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    C = m.Concept("C", identify_by={"cid": Integer})
    A.g = m.Property(f"{A} is in group {Integer}")
    A.v = m.Property(f"{A} has v {Integer}")
    B.h = m.Property(f"{B} has h {Integer}")
    B.w = m.Property(f"{B} has w {Integer}")
    C.h = m.Property(f"{C} has h {Integer}")
    m.con.execute("INSERT INTO a (aid, g, v) SELECT i, i % 3, i * 10 FROM range(1, 9) t(i)")
    m.con.execute("INSERT INTO b (bid, h, w) SELECT i, i % 2, i * 100 + 1 FROM range(1, 4) t(i)")
    # Two rows of c share the value 1: the groups stand beside each value once.
    m.con.execute("INSERT INTO c (cid, h) SELECT i, i % 4 FROM range(1, 6) t(i)")
    return m, A, B, C


def _plain(rows):
    """``plain_rows`` as a tuple: an answer that sets of the answers a tie allows can hold."""
    return tuple(plain_rows(rows))


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("a", "b", "c")}


SHOWN = {
    # which groups the items show, in their order: each row of the product is a dict of g (q's key), n (q's
    # count in g), h (r's key), s (r's sum in h) and o (the value of o the sort keys name)
    "q and r": ("g", "h", "n", "s"),
    "r first": ("h", "g", "s", "n"),
    "q alone": ("g", "n"),
    "q and r's key": ("g", "h", "n"),
    "r's key first": ("h", "g", "n"),
}

CASES = {
    # name: (the query over q, r, o; the items shown; o's filter over c; the column of c the sort keys read as
    # o; the sort keys over the product as (field, descending); k, None for no limit; distinct rows)
    "the top rows by q's key and o's value": (
        lambda m, q, r, o: m.where(agg.top(2, q.g, o.h)).select(q.g, r.h, agg.count(q), agg.sum(r.w)),
        "q and r", None, "h", [("g", True), ("o", True)], 2, False),
    "the bottom rows, o's value first": (
        lambda m, q, r, o: m.where(agg.bottom(3, o.h, q.g)).select(q.g, r.h, agg.count(q), agg.sum(r.w)),
        "q and r", None, "h", [("o", False), ("g", False)], 3, False),
    "o under a filter of its own": (
        lambda m, q, r, o: m.where(o.h > 1, agg.top(3, q.g, o.h)).select(q.g, r.h, agg.count(q), agg.sum(r.w)),
        "q and r", lambda c: c[c.h > 1], "h", [("g", True), ("o", True)], 3, False),
    "one group beside o's values, ascending and descending": (
        lambda m, q, r, o: m.where(agg.top(3, agg.desc(q.g), agg.asc(o.h))).select(q.g, agg.count(q)),
        "q alone", None, "h", [("g", True), ("o", False)], 3, False),
    "r's key first, ordered by it and o's value": (
        lambda m, q, r, o: m.where(agg.limit(3, r.h, o.h)).select(r.h, q.g, agg.sum(r.w), agg.count(q)),
        "r first", None, "h", [("h", True), ("o", True)], 3, False),
    "ordered, no limit": (
        lambda m, q, r, o: m.where(agg.order_by(agg.desc(q.g), o.h)).select(q.g, r.h, agg.count(q), agg.sum(r.w)),
        "q and r", None, "h", [("g", True), ("o", False)], None, False),
    "o itself": (
        lambda m, q, r, o: m.where(agg.top(4, q.g, o)).select(q.g, r.h, agg.count(q), agg.sum(r.w)),
        "q and r", None, "cid", [("g", True), ("o", True)], 4, False),
    "distinct rows": (
        lambda m, q, r, o: m.where(agg.top(3, q.g, o.h)).select(distinct(q.g, r.h, agg.count(q), agg.sum(r.w))),
        "q and r", None, "h", [("g", True), ("o", True)], 3, True),
    # r's groups with no total of r beside them: each group of r still stands beside each of q's and o's
    "r's key beside q's count": (
        lambda m, q, r, o: m.where(agg.top(2, q.g, o.h)).select(q.g, r.h, agg.count(q)),
        "q and r's key", None, "h", [("g", True), ("o", True)], 2, False),
    "r's key first, the bottom rows by o's value and r's key": (
        lambda m, q, r, o: m.where(agg.bottom(3, o.h, r.h)).select(r.h, q.g, agg.count(q)),
        "r's key first", None, "h", [("o", False), ("h", False)], 3, False),
}


def _answers(case, optional, a, b, c):
    """Every answer the limit may give: the product of q's groups, r's groups (where shown) and o's values,
    ordered by the sort keys (NULLs last), the k first (any of those tied at the k-th), shown without o."""
    _, shown, passing, column, keys, k, distinct_rows = CASES[case]
    c = passing(c) if passing else c
    values = sorted(set(int(x) for x in c[column]))
    if not values:
        values = [None] if optional else []
    qs = [{"g": int(g), "n": len(rows)} for g, rows in a.groupby("g")]
    rs = [{"h": int(h), "s": int(rows.w.sum())} for h, rows in b.groupby("h")] if "h" in SHOWN[shown] else [{}]
    product = [{**x, **y, "o": v} for x in qs for y in rs for v in values]

    def order(row):
        return tuple((row[f] is None, 0 if row[f] is None else (-row[f] if d else row[f])) for f, d in keys)

    product.sort(key=order)
    if k is None or len(product) <= k:
        choices = [product]
    else:
        edge = order(product[k - 1])
        sure = [p for p in product if order(p) < edge]
        tied = [p for p in product if order(p) == edge]
        choices = [sure + list(chosen) for chosen in itertools.combinations(tied, k - len(sure))]
    found = set()
    for kept in choices:
        rows = [tuple(row[f] for f in SHOWN[shown]) for row in kept]
        found.add(_plain(set(rows) if distinct_rows else rows))
    return found


WRITES = ("INSERT INTO a (aid, g, v) VALUES (9, 5, 90)", "INSERT INTO b (bid, h, w) VALUES (4, 7, 401)",
          "INSERT INTO c (cid, h) VALUES (6, 9)", "DELETE FROM c", None)


@pytest.mark.parametrize("optional", [True, False], ids=["optional", "required"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_limit_by_a_variable_no_item_names_keeps_groups_beside_its_values(model, case, optional):
    m, A, B, C = model
    o = C.ref("o")
    query = CASES[case][0](m, A.ref("q"), B.ref("r"), o.optional() if optional else o)
    for write in WRITES:
        # A write through the connection, then the same query again; at last o without rows.
        got = _plain(query.to_df().itertuples(index=False))
        answers = _answers(case, optional, **_frames(m))
        assert got in answers, (got, answers)
        if write:
            m.con.execute(write)


def test_the_answer_names_its_columns_as_without_the_limit_and_orders_its_rows(model):
    m, A, B, C = model
    q, r, o = A.ref("q"), B.ref("r"), C.ref("o").optional()
    limited = m.where(agg.order_by(agg.desc(q.g), o.h)).select(q.g, agg.count(q).alias("n")).to_df()
    assert list(limited.columns) == ["g", "n"]
    a, c = _frames(m)["a"], _frames(m)["c"]
    values = len(set(c.h))
    assert [tuple(row) for row in limited.itertuples(index=False)] == [
        (g, int((a.g == g).sum())) for g in sorted(set(a.g), reverse=True) for _ in range(values)]


def test_a_rule_under_such_a_limit_derives_the_kept_groups(model):
    m, A, B, C = model
    q, o = A.ref("q"), C.ref("o").optional()
    G = m.Concept("G", identify_by={"gk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    m.where(agg.top(2, agg.asc(q.g), agg.desc(o.h))).define(G.new(gk=q.g, n=agg.count(q)))
    y = G.ref()
    derived = m.where(y).select(y.gk, y.n)
    # The two first rows are g = 0 beside o's two highest values: one group derived, with q's own count.
    a = _frames(m)["a"]
    assert _plain(derived.to_df().itertuples(index=False)) == ((0, int((a.g == 0).sum())),)
    m.con.execute("DELETE FROM c")  # g = 0 and g = 1, each beside o's one value of NULL
    assert _plain(derived.to_df().itertuples(index=False)) == _plain(
        [(g, int((a.g == g).sum())) for g in (0, 1)])


MIXED = {
    # name: a sort key that reads o's values with the items' values
    "a sum of q's key and o's value": lambda q, o: agg.top(3, q.g + o.h),
    "bottom(), the mixed key second": lambda q, o: agg.bottom(2, q.g, agg.desc(o.h * q.g)),
}


@pytest.mark.parametrize("case", list(MIXED))
def test_a_sort_key_mixing_that_variable_with_the_items_variables_is_refused(model, case):
    m, A, B, C = model
    q, r, o = A.ref("q"), B.ref("r"), C.ref("o").optional()
    query = m.where(MIXED[case](q, o)).select(q.g, r.h, agg.count(q), agg.sum(r.w))
    with pytest.raises(Exception, match=r"top\(\)/bottom\(\)/limit\(\)/order_by\(\): a sort key that reads values "
                                        r"of a variable no item names") as refusal:
        query.to_df()
    assert "top(k, q.g, o.h)" in str(refusal.value)


ACROSS = {
    # name: (a query whose item or sort key reads values of q and o, which nothing relates, beside totals, and a
    # value the query does not show; the call the refusal names)
    "a sort key of q's value and o's, q's not shown": (
        lambda m, q, r, o: m.where(agg.top(3, q.v + o.h)).select(q.g, r.h, o.h, agg.count(q), agg.sum(r.w)),
        r"top\(\)/bottom\(\)/limit\(\)/order_by\(\): a sort key that reads values of variables nothing relates"),
    "bottom(), the key second, descending, o's not shown": (
        lambda m, q, r, o: m.where(agg.bottom(2, q.g, agg.desc(o.h * q.g))).select(q.g, o, agg.count(q)),
        r"top\(\)/bottom\(\)/limit\(\)/order_by\(\): a sort key that reads values of variables nothing relates"),
    "an item of both, ordered by it": (
        lambda m, q, r, o: m.where(agg.top(3, q.g + o.h)).select(
            q.g, r.h, (q.g + o.h).alias("s"), agg.count(q), agg.sum(r.w)),
        r"select\(\): an item that reads values of variables nothing relates"),
    "an item of both, no limit": (
        lambda m, q, r, o: m.select(q.g, (q.g + o.h).alias("s"), agg.count(q)),
        r"select\(\): an item that reads values of variables nothing relates"),
}


@pytest.mark.parametrize("optional", [True, False], ids=["optional", "required"])
@pytest.mark.parametrize("case", list(ACROSS))
def test_a_value_across_unrelated_variables_beside_totals_is_refused(model, case, optional):
    m, A, B, C = model
    o = C.ref("o")
    query, message = ACROSS[case]
    with pytest.raises(Exception, match=message) as refusal:
        query(m, A.ref("q"), B.ref("r"), o.optional() if optional else o).to_df()
    assert "select(q.g, o.h, ...)" in str(refusal.value) or "top(k, q.g, o.h)" in str(refusal.value)


SHOWN_ACROSS = {
    # name: (a query whose item or sort key reads values of q and o, which nothing relates, beside totals, each
    # of them a value the query shows; its row of a row p of the product as the query shows it; the sort keys
    # over p as (value, descending: top()'s bare keys descend); k, None for no limit; the rows of q and o the
    # query's conditions keep)
    "a sort key of q's key and o's value, both shown": (
        lambda m, q, r, o: m.where(agg.top(3, q.g + o.h, agg.desc(r.h))).select(
            q.g, r.h, o.h, agg.count(q), agg.sum(r.w)),
        lambda p: (p["g"], p["h"], p["o"], p["n"], p["s"]),
        [(lambda p: _sum(p["g"], p["o"]), True), (lambda p: p["h"], True)], 3, None),
    "bottom(), the key second, descending": (
        lambda m, q, r, o: m.where(agg.bottom(2, q.g, agg.desc(o.h * q.g))).select(q.g, o.h, agg.count(q)),
        lambda p: (p["g"], p["o"], p["n"]),
        [(lambda p: p["g"], False), (lambda p: None if p["o"] is None else p["o"] * p["g"], True)], 2, None),
    "an item of both beside the values it reads": (
        lambda m, q, r, o: m.select(q.g, o.h, (q.g + o.h).alias("s"), agg.count(q)),
        lambda p: (p["g"], p["o"], _sum(p["g"], p["o"]), p["n"]), [], None, None),
    "distinct rows, the value unnamed": (
        lambda m, q, r, o: m.select(distinct(o.h, q.g, o.h - q.g, agg.count(q))),
        lambda p: (p["o"], p["g"], None if p["o"] is None else p["o"] - p["g"], p["n"]), [], None, None),
    "an item of both, ordered by it, beside r's groups": (
        lambda m, q, r, o: m.where(agg.top(4, agg.desc(q.g * 10 + o.h), r.h)).select(
            q.g, r.h, o.h, (q.g * 10 + o.h).alias("s"), agg.sum(r.w), agg.count(q)),
        lambda p: (p["g"], p["h"], p["o"], _sum(p["g"] * 10, p["o"]), p["s"], p["n"]),
        [(lambda p: _sum(p["g"] * 10, p["o"]), True), (lambda p: p["h"], True)], 4, None),
    "an item of both under a condition on each": (
        lambda m, q, r, o: m.where(q.v > 20, o.h < 3).select(q.g, o.h, (o.h - q.g).alias("d"), agg.count(q)),
        lambda p: (p["g"], p["o"], None if p["o"] is None else p["o"] - p["g"], p["n"]), [], None,
        lambda a, c: (a[a.v > 20], c[c.h < 3])),
}


def _sum(a, b):
    return None if a is None or b is None else a + b


def _shown_answers(case, optional, a, b, c):
    """Every answer: each group of q (and of r) beside each value of o (one None where an optional o has no
    rows), each total over its own variable's rows, ordered by the sort keys (NULLs last) and cut to k (any of
    the rows tied at the k-th)."""
    _, shown, keys, k, passing = SHOWN_ACROSS[case]
    a, c = passing(a, c) if passing else (a, c)
    values = sorted(set(int(x) for x in c.h)) or ([None] if optional else [])
    product = [{"g": int(g), "n": len(rows), "h": int(h), "s": int(b_rows.w.sum()), "o": v}
               for g, rows in a.groupby("g") for h, b_rows in b.groupby("h") for v in values]
    product = list({shown(p): p for p in product}.values())  # where no group of r is shown, one row per g and o

    def order(p):
        return tuple((key(p) is None, 0 if key(p) is None else (-key(p) if d else key(p))) for key, d in keys)

    product.sort(key=order)
    if k is None or len(product) <= k:
        return {_plain(shown(p) for p in product)}
    edge = order(product[k - 1])
    sure = [p for p in product if order(p) < edge]
    tied = [p for p in product if order(p) == edge]
    return {_plain(shown(p) for p in sure + list(chosen)) for chosen in itertools.combinations(tied, k - len(sure))}


@pytest.mark.parametrize("optional", [True, False], ids=["optional", "required"])
@pytest.mark.parametrize("case", list(SHOWN_ACROSS))
def test_a_value_across_unrelated_variables_of_the_values_shown_is_a_value_of_each_row(model, case, optional):
    m, A, B, C = model
    o = C.ref("o")
    query = SHOWN_ACROSS[case][0](m, A.ref("q"), B.ref("r"), o.optional() if optional else o)
    for write in WRITES:
        # A write through the connection, then the same query again; at last o without rows.
        got = _plain(query.to_df().itertuples(index=False))
        answers = _shown_answers(case, optional, **_frames(m))
        assert got in answers, (got, answers)
        if write:
            m.con.execute(write)


def test_a_heads_value_across_unrelated_variables_is_a_value_of_each_row_after_a_write(model):
    m, A, B, C = model
    q, o = A.ref("q"), C.ref("o")
    G = m.Concept("G", identify_by={"gk": Integer, "hk": Integer})
    G.s = m.Property(f"{G} sums {Integer}")
    G.n = m.Property(f"{G} counts {Integer}")
    m.where(q.v > 0, o.h > 0).define(G.new(gk=q.g, hk=o.h, s=q.g * 10 + o.h, n=agg.count(q)))
    y = G.ref()
    derived = m.where(y).select(y.gk, y.hk, y.s, y.n)

    def pandas():
        frames = _frames(m)
        a, c = frames["a"], frames["c"]
        return _plain((g, h, g * 10 + h, int((a.g == g).sum())) for g in set(a.g) for h in set(c.h[c.h > 0]))

    assert _plain(derived.to_df().itertuples(index=False)) == pandas()
    m.con.execute("INSERT INTO c (cid, h) VALUES (6, 1), (7, 8)")  # o's value 1 a third time: no count grows
    m.con.execute("INSERT INTO a (aid, g, v) VALUES (9, 0, 90)")
    assert _plain(derived.to_df().itertuples(index=False)) == pandas()


def test_a_value_across_unrelated_variables_is_named_as_one_statement_names_it(model):
    m, A, B, C = model
    q, o = A.ref("q"), C.ref("o")
    got = m.where(agg.top(2, agg.desc(q.g + o.h))).select(q.g, o.h, q.g + o.h, (o.h * 2).alias("t"), agg.count(q))
    assert list(got.to_df().columns) == ["g", "h", "(q.g + o.h)", "t", "count(q.aid)"]


def test_what_the_refusal_says_to_write_answers_each_group_beside_each_value(model):
    """The values selected apart and the sum computed on the frame: each total over its own variable's rows."""
    m, A, B, C = model
    q, r, o = A.ref("q"), B.ref("r"), C.ref("o").optional()
    got = m.select(q.g, r.h, o.h, agg.count(q).alias("n"), agg.sum(r.w).alias("s")).to_df()
    got.columns = ["g", "h", "oh", "n", "s"]
    frames = _frames(m)
    a, b, c = frames["a"], frames["b"], frames["c"]
    product = [(g, h, v, int((a.g == g).sum()), int(b.w[b.h == h].sum()))
               for g in set(a.g) for h in set(b.h) for v in set(c.h)]
    assert _plain(got.itertuples(index=False)) == _plain(product)
    top = got.assign(k=got.g + got.oh).sort_values("k", ascending=False).head(3)
    assert list(top.k) == sorted((g + v for g, _, v, _, _ in product), reverse=True)[:3]
