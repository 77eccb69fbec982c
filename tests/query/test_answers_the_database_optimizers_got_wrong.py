"""Queries whose SQL some DuckDB releases answered wrongly until a model's database ran without the optimizers
that mis-plan them: a total compared in the query's condition, its rows joined to an optional target that no
row of the target meets, or read through rows of a query that join one (a concept defined by a query, a view of
the database, a member whose rows a view gives); and a total per a value of one variable selected beside a value of a second variable joined to
it. Answers against pandas over the loaded rows, on every supported release."""

import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Decimal, Float, ForeignKey, Integer, Model, String, concat, union
from kelvo_duckdb.compiler.datalog_semiring import COUNTING
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as smath

# The model's database: one it opens, or a connection of the caller's handed to it.
OPENINGS = {
    "opened by the model": lambda name: Model(name),
    "a connection of the caller's": lambda name: Model(
        name, connection=duckdb.connect(config={"allow_unsigned_extensions": "true"})),
}


def _open(opening, monkeypatch, name):
    """A model of the opening named ``opening`` (a key of OPENINGS), named ``name``."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return OPENINGS[opening](name)


# sb rows: bid -> (bx, whether it refers to a); one plain B row beside them.
SUBS = {29: (2, True), 20: (None, True), 31: (5, False)}


@pytest.fixture(params=sorted(OPENINGS))
def owners(sovra_extension_path, monkeypatch, request):
    m = _open(request.param, monkeypatch, "answers_the_optimizers_got_wrong_owners")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    m.Property(f"{B} has {Integer:bx}")
    SB = m.Concept("SB", extends=[B])
    m.Property(f"{SB} belongs to {A:fa}")
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1), B.new(bid=6, bx=0))
    for bid, (bx, owned) in SUBS.items():
        fields = {"bid": bid} if bx is None else {"bid": bid, "bx": bx}
        m.define(SB.new(fa=A.lookup(ar="u" if owned else "w", an=2 if owned else 1), **fields))
    yield m, A, SB
    m.con.close()


def _owner_totals():
    """Each a's (ar, an) with the total of bx over the sub rows that belong to it (None where there are none)."""
    frame = pd.DataFrame([(bx, ("u", 2) if owned else ("w", 1)) for bx, owned in SUBS.values()],
                         columns=["bx", "owner"])
    return {owner: group["bx"].sum(min_count=1) for owner, group in frame.groupby("owner")}


# name: (the condition on the total, the same over a number)
COMPARISONS = {
    "zero not the sum": (lambda total: 0 != total, lambda v: v != 0),
    "the sum not zero": (lambda total: total != 0, lambda v: v != 0),
    "the sum above one": (lambda total: total > 1, lambda v: v > 1),
    "the call form": (lambda total: total.__ne__(0), lambda v: v != 0),
}
# The optional target's own condition: met by no a ('p' sorts before both texts) or by every a.
LIMITS = ["p", "z"]


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", COMPARISONS)
def test_a_total_over_rows_joined_to_an_optional_target_no_row_meets_keeps_its_groups(owners, name, limit):
    m, A, SB = owners
    compare, oracle = COMPARISONS[name]
    a, b, o = A.ref(), SB.ref(), A.ref().optional()
    query = m.where(compare(agg.sum(b.bx).where(b.fa == a, b.fa(o), o.ar <= limit))).select(a.ar, a.an)
    # The optional join keeps every row of b: each a answers when the total over its own rows does.
    want = sorted(owner for owner, total in _owner_totals().items() if pd.notna(total) and oracle(total))
    assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == want, query.to_sql()


def test_the_total_follows_a_write_through_the_connection(owners):
    m, A, SB = owners
    a, b, o = A.ref(), SB.ref(), A.ref().optional()
    query = m.where(0 != agg.sum(b.bx).where(b.fa == a, b.fa(o), o.ar <= "p")).select(a.ar, a.an)
    assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == [("u", 2), ("w", 1)]
    m.con.execute("UPDATE sb SET bx = 0 WHERE bid = 31")
    assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == [("u", 2)]


# The rows of a plain concept's total, no subtype between: (the owner's (ar, an), bx). Each owner's values reach
# zero or below, and so does the least of them all.
ENTRIES = {51: (("u", 2), 2), 52: (("u", 2), -1), 53: (("w", 1), 5), 54: (("w", 1), 0)}
# The type of bx: whole numbers and fixed-point numbers both.
AMOUNTS = {"Integer": Integer, "Decimal": Decimal(12, 2)}


@pytest.fixture(params=sorted(OPENINGS))
def opening(sovra_extension_path, monkeypatch, request):
    """Opens models of the fixture's opening; closes them after the test."""
    opened = []

    def open_model(name):
        opened.append(_open(request.param, monkeypatch, name))
        return opened[-1]

    yield open_model
    for m in opened:
        m.con.close()


def _ledger(open_model, amount):
    m = open_model("answers_the_optimizers_got_wrong_ledger")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    E = m.Concept("E", identify_by={"eid": Integer})
    m.Property(f"{E} has {AMOUNTS[amount]:bx}")
    m.Property(f"{E} belongs to {A:fa}")
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1))
    m.define(*[E.new(eid=eid, bx=bx, fa=A.lookup(ar=ar, an=an)) for eid, ((ar, an), bx) in ENTRIES.items()])
    return m, A, E


# name: (the condition on the total, the same over a number): one true of a total the database took for 0
# (the comparison folded to false) and one false of it (folded to true).
LEDGER_COMPARISONS = {
    "the sum not zero": (lambda total: total != 0, lambda v: v != 0),
    "the sum above zero": (lambda total: total > 0, lambda v: v > 0),
    "the sum is five": (lambda total: total == 5, lambda v: v == 5),
    "the sum not five": (lambda total: total != 5, lambda v: v != 5),
}


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("amount", AMOUNTS)
@pytest.mark.parametrize("name", LEDGER_COMPARISONS)
def test_a_total_of_values_down_to_zero_over_an_optional_target_no_row_meets(opening, name, amount, limit):
    m, A, E = _ledger(opening, amount)
    compare, oracle = LEDGER_COMPARISONS[name]
    a, e, o = A.ref(), E.ref(), A.ref().optional()
    query = m.where(compare(agg.sum(e.bx).where(e.fa == a, e.fa(o), o.ar <= limit))).select(a.ar, a.an)
    frame = pd.DataFrame([(owner, bx) for owner, bx in ENTRIES.values()], columns=["owner", "bx"])
    want = sorted(owner for owner, rows in frame.groupby("owner") if oracle(rows["bx"].sum()))
    assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == want, query.to_sql()



# The same totals written another way (the value as the total's argument, or as an embedded query's item), and
# in a rule's body, its head read by a query: the comparison folded true or false.
TOTAL_ROADS = {
    "a query's condition": lambda m, a, e, o, compare, limit: m.where(
        compare(agg.sum(e.bx).where(e.fa == a, e.fa(o), o.ar <= limit))).select(a.ar, a.an),
    "an embedded query's total": lambda m, a, e, o, compare, limit: m.where(
        compare(agg.sum(m.where(e.fa == a, e.fa(o), o.ar <= limit).select(e.bx)))).select(a.ar, a.an),
    "a rule's body": lambda m, a, e, o, compare, limit: _marked(m, a, m.where(
        compare(agg.sum(e.bx).where(e.fa == a, e.fa(o), o.ar <= limit)))),
}


def _marked(m, a, body):
    """The rule ``body.define(a.marked(1))``, and the query of the a it marks."""
    body.define(a.marked(1))
    return m.where(a.marked == 1).select(a.ar, a.an)


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
@pytest.mark.parametrize("road", TOTAL_ROADS)
def test_a_total_down_to_zero_over_an_optional_target_on_every_road(opening, road, name, limit):
    m, A, E = _ledger(opening, "Decimal")
    m.Property(f"{A} has {Integer:marked}")
    compare, oracle = LEDGER_COMPARISONS[name]
    a, e, o = A.ref(), E.ref(), A.ref().optional()
    query = TOTAL_ROADS[road](m, a, e, o, compare, limit)
    frame = pd.DataFrame([(owner, bx) for owner, bx in ENTRIES.values()], columns=["owner", "bx"])
    want = sorted(owner for owner, rows in frame.groupby("owner") if oracle(rows["bx"].sum()))
    assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == want, query.to_sql()
    # A write through the connection: the owner whose total was 5 now totals 0.
    m.con.execute("UPDATE e SET bx = -5 WHERE eid = 54")
    frame.loc[frame["bx"] == 0, "bx"] = -5
    want = sorted(owner for owner, rows in frame.groupby("owner") if oracle(rows["bx"].sum()))
    assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == want, query.to_sql()


def _times_its_own_count(m, E, e):
    """bx times an embedded query per row: the count of the rows of e's own eid (1)."""
    e2 = E.ref()
    return e.bx * m.where(e2.eid == e.eid).select(agg.count(e2))


# The total's argument written other ways the database might evaluate twice, each the same value as bx: a
# volatile call (the sign of a number from 1 to 2), and an embedded query per row.
ARGUMENTS = {
    "a value": lambda m, E, e: e.bx,
    "a volatile call": lambda m, E, e: e.bx * smath.sign(smath.urand() + 1),
    "an embedded query": _times_its_own_count,
}


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
@pytest.mark.parametrize("argument", ARGUMENTS)
def test_a_total_of_an_argument_evaluated_per_row_over_an_optional_target(opening, argument, name, limit):
    m, A, E = _ledger(opening, "Integer")
    compare, oracle = LEDGER_COMPARISONS[name]
    a, e, o = A.ref(), E.ref(), A.ref().optional()
    value = ARGUMENTS[argument](m, E, e)
    query = m.where(compare(agg.sum(value).where(e.fa == a, e.fa(o), o.ar <= limit))).select(a.ar, a.an)
    frame = pd.DataFrame([(owner, bx) for owner, bx in ENTRIES.values()], columns=["owner", "bx"])
    for write in (None, "UPDATE e SET bx = -5 WHERE eid = 54"):
        if write:
            m.con.execute(write)
            frame.loc[frame["bx"] == 0, "bx"] = -5
        want = sorted(owner for owner, rows in frame.groupby("owner") if oracle(rows["bx"].sum()))
        assert sorted((r, int(n)) for r, n in query.to_df().itertuples(index=False)) == want, query.to_sql()


# The rule engine's own totals of what the rules' bodies give, over an optional target no row meets: a head's
# total stored once, and a total carried along links round by round (each node's own value, where it has one,
# plus those of the nodes linking to it). The stored values are read by a query that compares them.
def _linked_totals(values, links):
    """Each node's total: its own value plus the totals of the nodes linking to it (links go up in id)."""
    totals = {}
    for node in sorted({n for n in values} | {b for _, b in links}):
        parts = [totals[a] for a, b in links if b == node and a in totals]
        if node in values or parts:
            totals[node] = values.get(node, 0) + sum(parts)
    return totals


NODE_VALUES = {0: 2, 1: -2, 2: 0}
NODE_LINKS = [(0, 3), (1, 3), (2, 4), (3, 5), (4, 5), (1, 6)]


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
def test_totals_the_rule_engine_combines_over_an_optional_target(opening, name, limit):
    m = opening("answers_the_optimizers_got_wrong_rounds")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    N = m.Concept("N", identify_by={"nid": Integer})
    m.Property(f"{N} has {Integer:nv}")
    m.Property(f"{N} has {Integer:acc}")
    m.Property(f"{N} has {Integer:own}")
    m.Property(f"{N} belongs to {A:fa}")
    links = m.Relationship(f"{N} links to {N}")
    N.acc.semiring = COUNTING
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1))
    m.define(*[N.new(nid=nid, fa=A.lookup(ar="u", an=2), **({"nv": NODE_VALUES[nid]} if nid in NODE_VALUES else {}))
               for nid in range(7)])
    m.define(*[links(N.lookup(nid=x), N.lookup(nid=y)) for x, y in NODE_LINKS])
    n, p, o = N.ref(), N.ref(), A.ref().optional()
    compare, oracle = LEDGER_COMPARISONS[name]
    # Stored once: each node's own value, totalled over its rows joined to the optional owner.
    m.where(n.fa(o), o.ar <= limit).define(n.own(agg.sum(n.nv).per(n)))
    # Carried round by round.
    m.where(n.nv == n.nv).define(n.acc(n.nv))
    m.where(links(p, n), p.fa(o), o.ar <= limit).define(n.acc(agg.sum(p.acc)))
    q = N.ref()
    for prop, totals in (("own", dict(NODE_VALUES)), ("acc", _linked_totals(NODE_VALUES, NODE_LINKS))):
        query = m.where(compare(getattr(q, prop))).select(q.nid, getattr(q, prop))
        want = sorted((node, total) for node, total in totals.items() if oracle(total))
        assert sorted((int(i), int(v)) for i, v in query.to_df().itertuples(index=False)) == want, (prop, totals)

# bid -> (by: the bid of the row it points at, bw); None: the row has no bw, and those rows are a group of their own.
LINK_SETS = {
    "every weight": {9: (3, 0.5), 3: (2, 0.5), 2: (4, 1.5), 4: (9, 1.5)},
    "some weights missing": {9: (3, 0.5), 3: (2, 0.5), 2: (4, None), 4: (9, None)},
}


@pytest.fixture(params=[(opening, links) for opening in sorted(OPENINGS) for links in LINK_SETS],
                ids=lambda param: "-".join(param))
def links(sovra_extension_path, monkeypatch, request):
    opening, name = request.param
    m = _open(opening, monkeypatch, "answers_the_optimizers_got_wrong_links")
    B = m.Concept("B", identify_by={"bid": Integer})
    m.Property(f"{B} points at {Integer:by}")
    m.Property(f"{B} weighs {Float:bw}")
    rows = LINK_SETS[name]
    m.define(*[B.new(bid=bid, by=by, **({} if bw is None else {"bw": bw})) for bid, (by, bw) in rows.items()])
    yield m, B, rows
    m.con.close()


def _weight(bw):
    """A weight as the answers are compared: None where the row has none."""
    return None if pd.isna(bw) else float(bw)


def _in_order(answers):
    return sorted(answers, key=lambda answer: (answer[0] is None, answer[0] or 0.0) + tuple(answer[1:]))


# name: (the total of v per its bw, the same over pandas' group of v's rows)
TOTALS = {
    "sum": (lambda v: agg.sum(v.by), lambda rows: rows["by_v"].sum()),
    "min": (lambda v: agg.min(v.by), lambda rows: rows["by_v"].min()),
    "max": (lambda v: agg.max(v.bid), lambda rows: rows["bid_v"].max()),
    "count": (lambda v: agg.count(v), lambda rows: len(rows)),
}


@pytest.mark.parametrize("name", TOTALS)
def test_a_total_per_a_value_beside_a_value_of_the_joined_variable_reads_that_variables_row(links, name):
    m, B, rows = links
    total, oracle = TOTALS[name]
    v, w = B.ref(), B.ref()
    query = m.where(v.by == w.bid).select(v.bw, w.by, total(v).per(v.bw))
    frame = pd.DataFrame([(bid, by, bw) for bid, (by, bw) in rows.items()], columns=["bid", "by", "bw"])
    joined = frame.merge(frame, left_on="by", right_on="bid", suffixes=("_v", "_w"))
    per = {_weight(bw): float(oracle(group)) for bw, group in joined.groupby("bw_v", dropna=False)}
    want = _in_order({(_weight(bw), int(by_w), per[_weight(bw)]) for bw, by_w in zip(joined["bw_v"], joined["by_w"])})
    got = _in_order((_weight(bw), int(by), float(t)) for bw, by, t in query.to_df().itertuples(index=False))
    assert got == want, query.to_sql()



# The ledger's rows (each e with its side, the ar of its owner) read through a concept whose rows are a query's,
# each e joined to an optional target that no row meets, or every row: defined by the model, or a view of the
# database made by hand.
def _sides(open_model):
    m = open_model("answers_the_optimizers_got_wrong_sides")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    S = m.Concept("S", identify_by={"side": String})
    m.Property(f"{S} has {Integer:marked}")
    E = m.Concept("E", identify_by={"eid": Integer})
    m.Property(f"{E} has {Integer:bx}")
    m.Property(f"{E} has {String:side}")
    m.Property(f"{E} belongs to {A:fa}")
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1), S.new(side="u"), S.new(side="w"))
    m.define(*[E.new(eid=eid, bx=bx, side=ar, fa=A.lookup(ar=ar, an=an)) for eid, ((ar, an), bx) in ENTRIES.items()])
    return m, A, S, E


def _defined_by_the_model(m, A, E, limit):
    V = m.Concept("V", identify_by={"eid": Integer})
    e, o = E.ref(), A.ref().optional()
    m.define(V, m.where(e.fa(o), o.ar <= limit).select(e.eid.alias("eid"), e.bx.alias("bx"), e.side.alias("side")))
    return V


def _a_view_made_by_hand(m, A, E, limit):
    m.con.execute("CREATE VIEW v AS SELECT e.eid, e.bx, e.side FROM e "
                  "LEFT JOIN a AS o ON e.fa_id = o.id AND o.ar <= '" + limit + "'")
    V = m.Concept("V", identify_by={"eid": Integer})
    m.Property(f"{V} has {Integer:bx}")
    m.Property(f"{V} has {String:side}")
    return V


ROWS_OF_A_QUERY = {"defined by the model": _defined_by_the_model, "a view made by hand": _a_view_made_by_hand}
# name: the query of the sides whose total meets the comparison
VIEW_ROADS = {
    "a total per a value": lambda m, s, v, compare: m.where(compare(agg.sum(v.bx).per(v.side))).select(v.side),
    "a total of another concept's rows": lambda m, s, v, compare: m.where(
        compare(agg.sum(v.bx).where(v.side == s.side))).select(s.side),
    "a rule's body": lambda m, s, v, compare: _marked_sides(m, s, m.where(
        compare(agg.sum(v.bx).where(v.side == s.side)))),
}


def _marked_sides(m, s, body):
    """The rule ``body.define(s.marked(1))``, and the query of the sides it marks."""
    body.define(s.marked(1))
    return m.where(s.marked == 1).select(s.side)


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
@pytest.mark.parametrize("road", VIEW_ROADS)
@pytest.mark.parametrize("rows", ROWS_OF_A_QUERY)
def test_a_total_over_a_concept_whose_rows_join_an_optional_target(opening, rows, road, name, limit):
    m, A, S, E = _sides(opening)
    V = ROWS_OF_A_QUERY[rows](m, A, E, limit)
    compare, oracle = LEDGER_COMPARISONS[name]
    query = VIEW_ROADS[road](m, S.ref(), V.ref(), compare)
    frame = pd.DataFrame([(ar, bx) for (ar, _), bx in ENTRIES.values()], columns=["side", "bx"])
    want = sorted(side for side, group in frame.groupby("side") if oracle(group["bx"].sum()))
    assert sorted(side for (side,) in query.to_df().itertuples(index=False)) == want, query.to_sql()


@pytest.mark.parametrize("rows", ROWS_OF_A_QUERY)
def test_a_total_over_a_concept_whose_rows_join_follows_a_write_through_the_connection(opening, rows):
    m, A, S, E = _sides(opening)
    v = ROWS_OF_A_QUERY[rows](m, A, E, "p").ref()
    query = m.where(agg.sum(v.bx).per(v.side) > 0).select(v.side, agg.sum(v.bx).per(v.side))
    assert sorted((side, int(t)) for side, t in query.to_df().itertuples(index=False)) == [("u", 1), ("w", 5)]
    m.con.execute("UPDATE e SET bx = -5 WHERE eid = 53")
    assert sorted((side, int(t)) for side, t in query.to_df().itertuples(index=False)) == [("u", 1)]


# The ledger's rows read through a member whose rows a view made by hand gives, each row joined to an optional
# owner that no row or every row meets: a relationship's target rows (the entries each side holds, kept in a
# key column of the target's table, their keys the ledger's values), or a property's own table (each e's
# values). Each builds the model and gives the total of a side's values.
def _ledger_rows(m, limit):
    m.con.execute("CREATE TABLE ledger(eid INTEGER, bx INTEGER, side VARCHAR)")
    m.con.execute("INSERT INTO ledger VALUES " + ", ".join(
        f"({eid}, {bx}, '{ar}')" for eid, ((ar, _), bx) in ENTRIES.items()))
    return "FROM ledger AS l LEFT JOIN a AS o ON o.ar = l.side AND o.ar <= '" + limit + "'"


def _held_entries(m, S, limit):
    m.con.execute("CREATE VIEW e AS SELECT l.bx AS eid, l.side AS side_id " + _ledger_rows(m, limit))
    E = m.Concept("E", identify_by={"eid": Integer})
    m.Relationship(f"{S} holds {E:entries}", mapped_to=ForeignKey("side_id"))
    return lambda s: agg.sum(s.entries).per(s)


def _values_of_a_property_table(m, S, limit):
    m.con.execute("CREATE VIEW rel_e_bx AS SELECT l.eid AS source_id, l.bx " + _ledger_rows(m, limit))
    E = m.Concept("E", identify_by={"eid": Integer})
    m.Property(f"{E} has {String:side}")
    m.Relationship(f"{E} has {Integer:bx}")
    m.define(*[E.new(eid=eid, side=ar) for eid, ((ar, _), _) in ENTRIES.items()])
    e = E.ref()
    return lambda s: agg.sum(e.bx).where(e.side == s.side)


MEMBERS_OF_A_VIEW = {"a relationship's target rows": _held_entries, "a property's table": _values_of_a_property_table}
MEMBER_ROADS = {
    "a query's condition": lambda m, s, total, compare: m.where(compare(total(s))).select(s.side),
    "a rule's body": lambda m, s, total, compare: _marked_sides(m, s, m.where(compare(total(s)))),
}


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
@pytest.mark.parametrize("road", MEMBER_ROADS)
@pytest.mark.parametrize("member", MEMBERS_OF_A_VIEW)
def test_a_total_over_a_member_whose_rows_a_view_joins_to_an_optional_target(opening, member, road, name, limit):
    m = opening("answers_the_optimizers_got_wrong_members")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    S = m.Concept("S", identify_by={"side": String})
    m.Property(f"{S} has {Integer:marked}")
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1), S.new(side="u"), S.new(side="w"))
    total = MEMBERS_OF_A_VIEW[member](m, S, limit)
    compare, oracle = LEDGER_COMPARISONS[name]
    query = MEMBER_ROADS[road](m, S.ref(), total, compare)
    frame = pd.DataFrame([(ar, bx) for (ar, _), bx in ENTRIES.values()], columns=["side", "bx"])
    want = sorted(side for side, group in frame.groupby("side") if oracle(group["bx"].sum()))
    assert sorted(side for (side,) in query.to_df().itertuples(index=False)) == want, query.to_sql()


@pytest.mark.parametrize("member", MEMBERS_OF_A_VIEW)
def test_a_total_over_a_member_whose_rows_a_view_joins_follows_a_write_through_the_connection(opening, member):
    m = opening("answers_the_optimizers_got_wrong_members")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    S = m.Concept("S", identify_by={"side": String})
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1), S.new(side="u"), S.new(side="w"))
    s = S.ref()
    total = MEMBERS_OF_A_VIEW[member](m, S, "p")(s)
    query = m.where(total != 0).select(s.side, total)
    assert sorted((side, int(t)) for side, t in query.to_df().itertuples(index=False)) == [("u", 1), ("w", 5)]
    # Under the view: the side whose total was 5 now totals 0.
    m.con.execute("UPDATE ledger SET bx = -5 WHERE bx = 0")
    assert sorted((side, int(t)) for side, t in query.to_df().itertuples(index=False)) == [("u", 1)]


@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
@pytest.mark.parametrize("road", VIEW_ROADS)
def test_a_total_follows_a_concepts_table_replaced_by_a_view_through_the_connection(opening, road, name):
    m = opening("answers_the_optimizers_got_wrong_replaced")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    S = m.Concept("S", identify_by={"side": String})
    m.Property(f"{S} has {Integer:marked}")
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1), S.new(side="u"), S.new(side="w"))
    rows = _ledger_rows(m, "p")
    m.con.execute("CREATE TABLE v AS SELECT l.eid, l.bx, l.side " + rows)
    V = m.Concept("V", identify_by={"eid": Integer})
    m.Property(f"{V} has {Integer:bx}")
    m.Property(f"{V} has {String:side}")
    compare, oracle = LEDGER_COMPARISONS[name]
    query = VIEW_ROADS[road](m, S.ref(), V.ref(), compare)
    frame = pd.DataFrame([(ar, bx) for (ar, _), bx in ENTRIES.values()], columns=["side", "bx"])
    want = sorted(side for side, group in frame.groupby("side") if oracle(group["bx"].sum()))
    assert sorted(side for (side,) in query.to_df().itertuples(index=False)) == want, query.to_sql()
    # The same rows, now a view joining the optional owner: the query compiled over the table is not kept.
    m.con.execute("DROP TABLE v")
    m.con.execute("CREATE VIEW v AS SELECT l.eid, l.bx, l.side " + rows)
    assert sorted(side for (side,) in query.to_df().itertuples(index=False)) == want, query.to_sql()


# The ledger's rows read as the rows of a set operation of two queries of v, whose text its own compile wrote:
# v a table of those rows, or a view of them that joins the optional owner no row meets.
SET_OPERATIONS = {"concat": concat, "union": union}
# name: whether v is a table when the query is first asked (then replaced by the view), or a view from the start
V_AT_FIRST = {"a table, then a view": True, "a view from the start": False}


@pytest.mark.parametrize("first", V_AT_FIRST)
@pytest.mark.parametrize("name", ["the sum not zero", "the sum not five"])
@pytest.mark.parametrize("operation", SET_OPERATIONS)
def test_a_total_over_a_set_operations_rows_follows_their_table_replaced_by_a_view(opening, operation, name, first):
    m = opening("answers_the_optimizers_got_wrong_set_operations")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    m.define(A.new(ar="u", an=2), A.new(ar="w", an=1))
    rows = _ledger_rows(m, "p")
    m.con.execute(("CREATE TABLE" if V_AT_FIRST[first] else "CREATE VIEW") + " v AS SELECT l.eid, l.bx, l.side " + rows)
    V = m.Concept("V", identify_by={"eid": Integer})
    m.Property(f"{V} has {Integer:bx}")
    m.Property(f"{V} has {String:side}")
    v, v2 = V.ref(), V.ref()
    u = SET_OPERATIONS[operation](m.where(v.eid > 52).select(v.side, v.bx), m.where(v2.eid <= 52).select(v2.side, v2.bx))
    compare, oracle = LEDGER_COMPARISONS[name]
    query = m.where(compare(agg.sum(u[1]).per(u[0]))).select(u[0])
    frame = pd.DataFrame([(ar, bx) for (ar, _), bx in ENTRIES.values()], columns=["side", "bx"])
    want = sorted(side for side, group in frame.groupby("side") if oracle(group["bx"].sum()))
    assert sorted(side for (side,) in query.to_df().itertuples(index=False)) == want, query.to_sql()
    if V_AT_FIRST[first]:
        # The same rows, now a view joining the optional owner: the set operation's text, compiled over the
        # table, no longer vouches for the statement that reads it.
        m.con.execute("DROP TABLE v")
        m.con.execute("CREATE VIEW v AS SELECT l.eid, l.bx, l.side " + rows)
        assert sorted(side for (side,) in query.to_df().itertuples(index=False)) == want, query.to_sql()
