"""A rule or a query over a concept whose rows are a view follows writes to the tables under the view.

A concept's rows may be a query's (``m.define(V, query)``) or a view of the database made by hand, and a
view may read another view. A write to a table under it (through ``m.con``, a raw cursor, DuckDB's
appender, a second connection of the same file) changes the concept's rows: the rule's head read again and
a plain query of the concept answer as the tables stand. The oracle is hand SQL over the tables.
"""

import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
from kelvo_duckdb.std import aggregates as agg

CONFIG = {"allow_unsigned_extensions": "true"}


def _defined_by_the_model(m, E):
    V = m.Concept("V", identify_by={"eid": Integer})
    e = E.ref()
    m.define(V, m.where(e.bx > 0).select(e.eid.alias("eid"), e.bx.alias("bx"), e.side.alias("side")))
    return V


def _defined_over_a_concept_defined_by_the_model(m, E):
    W = m.Concept("W", identify_by={"eid": Integer})
    e = E.ref()
    m.define(W, m.where(e.side != "x").select(e.eid.alias("eid"), e.bx.alias("bx"), e.side.alias("side")))
    V = m.Concept("V", identify_by={"eid": Integer})
    w = W.ref()
    m.define(V, m.where(w.bx > 0).select(w.eid.alias("eid"), w.bx.alias("bx"), w.side.alias("side")))
    return V


def _over_a_view(m, *statements):
    for statement in statements:
        m.con.execute(statement)
    V = m.Concept("V", identify_by={"eid": Integer})
    m.Property(f"{V} has {Integer:bx}")
    m.Property(f"{V} has {String:side}")
    return V


ROWS = {
    "defined by the model": _defined_by_the_model,
    "defined over a concept defined by the model": _defined_over_a_concept_defined_by_the_model,
    "a view made by hand": lambda m, E: _over_a_view(
        m, "CREATE VIEW v AS SELECT eid, bx, side FROM e WHERE bx > 0"),
    "a view over a view made by hand": lambda m, E: _over_a_view(
        m, "CREATE VIEW w0 AS SELECT eid, bx, side FROM e WHERE side <> 'x'",
        "CREATE VIEW v AS SELECT eid, bx, side FROM w0 WHERE bx > 0"),
}


def _write(m, path, writer, statement):
    if writer == "m.con":
        m.con.execute(statement)
    elif writer == "a raw cursor":
        cursor = m.con.raw_connection.cursor()
        try:
            cursor.execute(statement)
        finally:
            cursor.close()
    elif writer == "the appender":
        cursor = m.con.raw_connection.cursor()
        try:
            cursor.append("e", pd.DataFrame({"eid": [3], "bx": [4], "side": ["u"]}))
        finally:
            cursor.close()
    else:
        second = duckdb.connect(path, config=CONFIG)
        try:
            second.execute(statement)
        finally:
            second.close()


# name: (writer, the write to the table under the view)
WRITES = {
    "an update through m.con": ("m.con", "UPDATE e SET bx = 10 WHERE eid = 1"),
    "an insert through m.con": ("m.con", "INSERT INTO e VALUES (3, 4, 'u')"),
    "a delete through m.con": ("m.con", "DELETE FROM e WHERE eid = 2"),
    "an update by a raw cursor": ("a raw cursor", "UPDATE e SET bx = -1 WHERE eid = 2"),
    "an insert by a raw cursor": ("a raw cursor", "INSERT INTO e VALUES (3, 4, 'w')"),
    "an insert by the appender": ("the appender", None),
    "a delete on a second connection": ("a second connection", "DELETE FROM e WHERE eid = 1"),
    "an update on a second connection": ("a second connection", "UPDATE e SET bx = 7 WHERE eid = 2"),
}


@pytest.fixture
def model_on_a_file(sovra_extension_path, monkeypatch, tmp_path):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "views.duckdb")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rules_over_views", connection=duckdb.connect(path, config=CONFIG))
    yield m, path
    m.con.close()


def _oracle(m, sql):
    return sorted(tuple(row) for row in m.con.raw_connection.execute(sql).fetchall())


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("rows", ROWS)
def test_a_rule_and_a_query_over_rows_of_a_view_follow_a_write_under_it(model_on_a_file, rows, write):
    m, path = model_on_a_file
    S = m.Concept("S", identify_by={"side": String})
    m.Property(f"{S} has {Integer:total}")
    E = m.Concept("E", identify_by={"eid": Integer})
    m.Property(f"{E} has {Integer:bx}")
    m.Property(f"{E} has {String:side}")
    m.define(S.new(side="u"), S.new(side="w"))
    m.define(E.new(eid=1, bx=2, side="u"), E.new(eid=2, bx=3, side="w"), E.new(eid=4, bx=5, side="x"))
    V = ROWS[rows](m, E)
    s, v = S.ref(), V.ref()
    m.where(agg.sum(v.bx).where(v.side == s.side) > 0).define(s.total(agg.sum(v.bx).where(v.side == s.side)))
    head = m.where(s.total > 0).select(s.side, s.total)
    plain = m.where(v.bx > 0).select(v.eid, v.bx)
    # The views' rows, from the tables under them.
    chosen = "bx > 0" + (" AND side <> 'x'" if "over a" in rows else "")
    totals = ("SELECT side, sum(bx) FROM e WHERE " + chosen + " AND side IN ('u', 'w') GROUP BY side")
    kept = "SELECT eid, bx FROM e WHERE " + chosen

    def answers():
        return (sorted(map(tuple, head.to_df().values.tolist())), sorted(map(tuple, plain.to_df().values.tolist())))

    assert answers() == (_oracle(m, totals), _oracle(m, kept))
    before = _oracle(m, totals), _oracle(m, kept)
    _write(m, path, *WRITES[write])
    after = _oracle(m, totals), _oracle(m, kept)
    assert after != before
    assert answers() == after


def _run(m, writer, statement):
    if writer == "m.con":
        m.con.execute(statement)
    else:
        cursor = m.con.raw_connection.cursor()
        try:
            cursor.execute(statement)
        finally:
            cursor.close()


@pytest.mark.parametrize("writer", ["m.con", "a raw cursor"])
def test_a_rule_follows_the_tables_of_a_view_made_again_after_it(model_on_a_file, writer):
    m, _ = model_on_a_file
    S = m.Concept("S", identify_by={"side": String})
    m.Property(f"{S} has {Integer:total}")
    m.define(S.new(side="u"))
    m.con.execute("CREATE TABLE e1 AS SELECT 1 AS eid, 2 AS bx, 'u' AS side")
    m.con.execute("CREATE TABLE e2 AS SELECT 1 AS eid, 5 AS bx, 'u' AS side")
    m.con.execute("CREATE VIEW v AS SELECT * FROM e1")
    V = m.Concept("V", identify_by={"eid": Integer})
    m.Property(f"{V} has {Integer:bx}")
    m.Property(f"{V} has {String:side}")
    s, v = S.ref(), V.ref()
    m.where(agg.sum(v.bx).where(v.side == s.side) > 0).define(s.total(agg.sum(v.bx).where(v.side == s.side)))
    head = m.where(s.total > 0).select(s.side, s.total)
    totals = "SELECT side, sum(bx) FROM v GROUP BY side"
    assert sorted(map(tuple, head.to_df().values.tolist())) == _oracle(m, totals) == [("u", 2)]
    for statement in ("CREATE OR REPLACE VIEW v AS SELECT * FROM e2", "UPDATE e2 SET bx = 9",
                      "CREATE OR REPLACE VIEW v AS SELECT * FROM e1", "UPDATE e1 SET bx = 7"):
        _run(m, writer, statement)
        assert sorted(map(tuple, head.to_df().values.tolist())) == _oracle(m, totals), statement


CLOSURE = """WITH RECURSIVE r(s, t) AS (SELECT a, b FROM raw
        UNION SELECT r.s, raw.b FROM r JOIN raw ON raw.a = r.t)
    SELECT s, t FROM r"""


@pytest.mark.parametrize("bridge", [False, True], ids=["the rule engine", "incremental views"])
@pytest.mark.parametrize("writer", ["m.con", "a raw cursor"])
def test_a_recursive_rule_over_rows_of_a_view_follows_writes_under_it(model_on_a_file, writer, bridge):
    m, _ = model_on_a_file
    m.enable_fivm_bridge = bridge
    N = m.Concept("N", identify_by={"nid": Integer})
    m.Relationship(f"{N} reaches {N}")
    m.define(*[N.new(nid=i) for i in range(1, 6)])
    m.con.execute("CREATE TABLE raw(a BIGINT, b BIGINT)")
    m.con.execute("INSERT INTO raw VALUES (1, 2), (2, 3)")
    m.con.execute("CREATE VIEW p0 AS SELECT a, b FROM raw")
    m.con.execute("CREATE VIEW p AS SELECT a, b FROM p0")
    P = m.Concept("P", identify_by={"a": Integer, "b": Integer})
    p, q, n1, n2, n3 = P.ref(), P.ref(), N.ref(), N.ref(), N.ref()
    m.where(n1.nid == p.a, n2.nid == p.b).define(n1.reaches(n2))
    m.where(n1.reaches(n2), q.a == n2.nid, n3.nid == q.b).define(n1.reaches(n3))
    pairs = m.where(n1.reaches(n2)).select(n1.nid, n2.nid)
    assert sorted(map(tuple, pairs.to_df().values.tolist())) == _oracle(m, CLOSURE)
    for statement in ("INSERT INTO raw VALUES (3, 4)", "INSERT INTO raw VALUES (4, 5), (5, 1)",
                      "DELETE FROM raw WHERE a = 2", "UPDATE raw SET b = 3 WHERE a = 1"):
        _run(m, writer, statement)
        assert sorted(map(tuple, pairs.to_df().values.tolist())) == _oracle(m, CLOSURE), statement


def _sums_over_a_view(m, *statements):
    """S.total, the sum of V's bx per side, with V's rows those of a view of ``statements`` over e."""
    S = m.Concept("S", identify_by={"side": String})
    m.Property(f"{S} has {Integer:total}")
    m.con.execute("CREATE TABLE e(eid BIGINT, bx BIGINT, side VARCHAR)")
    m.con.execute("INSERT INTO e VALUES (1, 2, 'u'), (2, 3, 'w'), (4, 5, 'u')")
    m.define(S.new(side="u"), S.new(side="w"))
    V = _over_a_view(m, *statements)
    s, v = S.ref(), V.ref()
    m.where(agg.sum(v.bx).where(v.side == s.side) > 0).define(s.total(agg.sum(v.bx).where(v.side == s.side)))
    head = m.where(s.total > 0).select(s.side, s.total)
    return lambda: sorted(map(tuple, head.to_df().values.tolist()))


def _evaluations(raw):
    """How many evaluations of the rules DuckDB's query log holds (the needle is spelt in two parts, so
    that this statement's own text, which the log holds too, does not count)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND "
                       "contains(coalesce(message, ''), 'sovra_evaluate_' || 'datalog_rules')").fetchall()[0][0]


# The ways a view is written, each over e (and keep) with the rows (eid, bx, side) of e's rows with bx > 0.
VIEW_FORMS = {
    "a plain view": ("CREATE VIEW v AS SELECT eid, bx, side FROM e WHERE bx > 0",),
    "a quoted name and its columns named": (
        'CREATE VIEW "V" (eid, "bx", side) AS SELECT eid, bx AS b, side FROM main.e WHERE bx > 0',),
    "a common table expression": (
        "CREATE VIEW v AS WITH k AS (SELECT * FROM e WHERE bx > 0) SELECT eid, bx, side FROM k",),
    "a join of two tables": (
        "CREATE TABLE keep AS SELECT * FROM range(10) t(eid)",
        "CREATE VIEW v AS SELECT e.eid, e.bx, e.side FROM e JOIN keep ON keep.eid = e.eid WHERE e.bx > 0"),
    "a join of two tables by their shared column": (
        "CREATE TABLE keep AS SELECT * FROM range(10) t(eid)",
        "CREATE VIEW v AS SELECT eid, e.bx, e.side FROM e JOIN keep USING (eid) WHERE e.bx > 0"),
    "a natural join of two tables": (
        "CREATE TABLE keep AS SELECT * FROM range(10) t(eid)",
        "CREATE VIEW v AS SELECT eid, bx, side FROM e NATURAL JOIN keep WHERE bx > 0"),
    "a view over a view": ("CREATE VIEW v0 AS SELECT * FROM e", "CREATE VIEW v AS SELECT * FROM v0 WHERE bx > 0"),
}
TOTALS = "SELECT side, sum(bx) FROM e WHERE bx > 0 GROUP BY side"


@pytest.mark.parametrize("form", VIEW_FORMS)
def test_a_write_to_a_table_under_no_view_the_rules_read_evaluates_nothing(model_on_a_file, form):
    m, _ = model_on_a_file
    m.con.execute("CREATE TABLE other(x BIGINT)")
    answer = _sums_over_a_view(m, *VIEW_FORMS[form])
    assert answer() == _oracle(m, TOTALS) == [("u", 7), ("w", 3)]
    raw = m.con.raw_connection
    raw.execute("CALL enable_logging('QueryLog')")
    before = _evaluations(raw)
    m.con.execute("INSERT INTO other VALUES (1)")
    assert answer() == _oracle(m, TOTALS)
    assert _evaluations(raw) == before
    # A write under the view is another matter: the rules evaluate again and follow it.
    m.con.execute("UPDATE e SET bx = 8 WHERE eid = 2")
    assert answer() == _oracle(m, TOTALS) == [("u", 7), ("w", 8)]
    assert _evaluations(raw) > before


def _write_outside(m, path, writer):
    if writer == "the appender":
        cursor = m.con.raw_connection.cursor()
        try:
            cursor.append("e", pd.DataFrame({"eid": [7], "bx": [4], "side": ["w"]}))
        finally:
            cursor.close()
    elif writer == "a raw cursor":
        cursor = m.con.raw_connection.cursor()
        try:
            cursor.execute("INSERT INTO e VALUES (7, 4, 'w')")
        finally:
            cursor.close()
    else:
        second = duckdb.connect(path, config=CONFIG)
        try:
            second.execute("INSERT INTO e VALUES (7, 4, 'w')")
        finally:
            second.close()


@pytest.mark.parametrize("between", ["a read and the next write", "a write and the next read"])
@pytest.mark.parametrize("writer", ["a raw cursor", "the appender", "a second connection"])
def test_steps_of_a_write_under_a_view_and_a_read_follow_a_write_from_outside_between_them(model_on_a_file,
                                                                                           writer, between):
    m, path = model_on_a_file
    answer = _sums_over_a_view(m, "CREATE VIEW v AS SELECT eid, bx, side FROM e WHERE bx > 0")
    assert answer() == _oracle(m, TOTALS)
    # e's rows as a frame, written alongside: the hand SQL runs outside the wrapper, which a step between
    # the others would count as another writer's statement.
    rows = pd.DataFrame({"eid": [1, 2, 4], "bx": [2, 3, 5], "side": ["u", "w", "u"]})

    def totals():
        kept = rows[rows.bx > 0]
        return sorted((side, int(total)) for side, total in kept.groupby("side").bx.sum().items())

    version = m.con.data_version()
    for step in range(3):
        reads = version.reads
        m.con.execute(f"UPDATE e SET bx = {10 + step} WHERE eid = 1")
        rows.loc[rows.eid == 1, "bx"] = 10 + step
        assert answer() == totals()
        if _COMMITS_UNNUMBERED and step:
            # The write's and the read's statements are each a link of the data version's chain: neither
            # reads the database whole.
            assert version.reads == reads
    assert totals() == _oracle(m, TOTALS)
    if between == "a read and the next write":
        _write_outside(m, path, writer)
        assert answer() == _oracle(m, TOTALS) == [("u", 17), ("w", 7)]
        m.con.execute("UPDATE e SET bx = 1 WHERE eid = 2")
    else:
        m.con.execute("UPDATE e SET bx = 1 WHERE eid = 2")
        _write_outside(m, path, writer)
    assert answer() == _oracle(m, TOTALS) == [("u", 17), ("w", 5)]
