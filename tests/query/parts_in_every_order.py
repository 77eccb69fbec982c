"""The pieces the tests of a query's parts written in every order share: the orders, the cases' ids, and rows
written through ``m.con`` between two asks (and taken out again where the model serves the next test)."""

import itertools

from kelvo_duckdb import Integer
from answer_rows import plain_rows


def every_order(n):
    """Each order of ``n`` parts, as tuples of their places."""
    return list(itertools.permutations(range(n)))


def case_ids(cases):
    """A case's id: its names, and each order as its places' digits, joined by ``-``."""
    return ["-".join(part if isinstance(part, str) else "".join(map(str, part)) for part in case) for case in cases]


class OutsideWrites:
    """Statements written through ``m.con`` and the statements that take them out again."""

    def __init__(self, writes, restores):
        self.writes, self.restores = writes, restores

    def write(self, m):
        for statement in self.writes:
            m.con.execute(statement)

    def restore(self, m):
        for statement in self.restores:
            m.con.execute(statement)

    def checked_around(self, m, check):
        """``check()``, the rows written, ``check()`` again (the model is the test's own)."""
        check()
        self.write(m)
        check()

    def answers_around(self, m, q, sql):
        """The query's rows equal the hand SQL's, before the rows are written and after; then they are taken
        out again (the model serves the next test)."""
        assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
        self.write(m)
        try:
            assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall()), \
                q.to_sql()
        finally:
            self.restore(m)


def rules_keep_rows_beside_an_optional_value(m, parts, items, names, sql, writes):
    """Two rules over the body ``parts``: one derives a ``Row`` of the first three ``items`` (named ``names``)
    for every kept row, the other a ``Match`` of all four where the optional fourth is there. Both answer the
    hand SQL's rows (the optional value last, None where missing), before ``writes`` and after."""
    Row = m.Concept("Row", identify_by={name: Integer for name in names[:3]})
    m.where(*parts).define(Row.new(**dict(zip(names[:3], items[:3]))))
    Match = m.Concept("Match", identify_by={name: Integer for name in names})
    m.where(*parts).define(Match.new(**dict(zip(names, items))))
    r, t = Row.ref(), Match.ref()
    rows_q = m.select(*[getattr(r, name) for name in names[:3]])
    matches_q = m.select(*[getattr(t, name) for name in names])

    def check():
        rows = m.con.execute(sql).fetchall()
        assert plain_rows(rows_q.to_df().itertuples(index=False)) == plain_rows({row[:3] for row in rows})
        assert plain_rows(matches_q.to_df().itertuples(index=False)) == plain_rows(
            {row for row in rows if row[3] is not None})

    writes.checked_around(m, check)
