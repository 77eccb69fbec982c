"""A value that mixes totals with values of the rows (``q.g * 2 + count(q)``, ``sum(q.v) - q.g``) is computed per
group: the operands that hold no total are values of the group (keys of the grouping), the totals are over the
group's rows. Answers against pandas over the stored table's frame, again after rows written through ``m.con``."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.types import Integer


@pytest.fixture
def groups(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("values_of_totals_and_group_keys")
    Q = m.Concept("Q", identify_by={"qid": Integer})
    Q.v = m.Property(f"{Q} has v {Integer}")
    Q.g = m.Property(f"{Q} is in group {Integer}")
    m.con.execute("INSERT INTO q (qid, v, g) SELECT i, i * 10, i % 2 FROM range(1, 6) t(i)")
    return m, Q


def _plain(rows):
    """Rows of plain Python numbers (a whole float read as an int), sorted."""
    def plain(v):
        v = v.item() if hasattr(v, "item") else v
        return int(v) if isinstance(v, float) and v.is_integer() else v
    return sorted(tuple(plain(v) for v in row) for row in rows)


def _per(frame, keys, value):
    """One row per group of `keys`: the keys' values, then `value` of the group's rows."""
    return [(*(k if isinstance(k, tuple) else (k,)), value(rows)) for k, rows in frame.groupby(keys)]


def _shown(rows, keep):
    """The rows with the columns at the positions `keep` alone."""
    return [tuple(row[i] for i in keep) for row in rows]


# (name, the query of (Q, q), its rows from the table's frame)
CASES = [
    ("a key's multiple plus a count",
     lambda Q, q: (q.g, q.g * 2 + agg.count(q)),
     lambda f: _per(f, "g", lambda r: r.g.iloc[0] * 2 + len(r))),
    ("a count plus the key",
     lambda Q, q: (q.g, agg.count(q) + q.g),
     lambda f: _per(f, "g", lambda r: len(r) + r.g.iloc[0])),
    ("a sum less the key, named",
     lambda Q, q: (q.g, (agg.sum(q.v) - q.g).alias("s")),
     lambda f: _per(f, "g", lambda r: r.v.sum() - r.g.iloc[0])),
    ("a call of a key and a total",
     lambda Q, q: (q.g, kmath.abs(q.g - agg.max(q.v))),
     lambda f: _per(f, "g", lambda r: abs(r.g.iloc[0] - r.v.max()))),
    ("the concept itself",
     lambda Q, q: (Q.g, Q.g * 2 + agg.count(Q)),
     lambda f: _per(f, "g", lambda r: r.g.iloc[0] * 2 + len(r))),
    # A value of the rows no item shows groups the rows by it too, as the query selecting it would.
    ("a count plus a value no item shows",
     lambda Q, q: (q.g, agg.count(q) + q.v),
     lambda f: _shown(_per(f, ["g", "v"], lambda r: len(r) + r.v.iloc[0]), (0, 2))),
]


@pytest.mark.parametrize("name, items, oracle", CASES, ids=[c[0] for c in CASES])
def test_values_of_totals_and_keys_are_computed_per_group(groups, name, items, oracle):
    m, Q = groups
    q = Q.ref("q")
    query = m.select(*items(Q, q))
    for write in (None, "INSERT INTO q (qid, v, g) VALUES (6, 7, 0), (7, 8, 2), (8, 9, 2)",
                  "DELETE FROM q WHERE qid IN (1, 3)"):
        if write:
            m.con.execute(write)
        frame = m.con.execute("SELECT * FROM q").df()
        assert _plain(query.to_df().itertuples(index=False)) == _plain(oracle(frame)), write
