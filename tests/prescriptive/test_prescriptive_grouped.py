"""Grouped constraints and objectives: every way of writing `per` gives one constraint per
group, checked on random knapsacks against HiGHS run directly on the same data."""

import random
import warnings

import highspy
import numpy as np
import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Float, Integer, String


def highs_knapsack(items, caps):
    """The optimum of: max sum v*x, x binary, sum w*x <= cap of each group."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    for _code, _grp, _w, v in items:
        h.addVar(0, 1)
    for col, (_code, _grp, _w, v) in enumerate(items):
        h.changeColCost(col, v)
        h.changeColIntegrality(col, highspy.HighsVarType.kInteger)
    for grp, cap in caps.items():
        cols = [k for k, item in enumerate(items) if item[1] == grp]
        h.addRow(-highspy.kHighsInf, cap, len(cols), np.array(cols, dtype=np.int32),
                 np.array([float(items[k][2]) for k in cols]))
    h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    return h.getInfo().objective_function_value


def knapsack_model(m, seed, uniform):
    rng = random.Random(seed)
    groups = rng.randint(2, 4)
    caps = {g: (9 if uniform else rng.randint(4, 14)) for g in range(1, groups + 1)}
    items = [(code, rng.randint(1, groups), rng.randint(1, 9), rng.randint(1, 20)) for code in range(1, 13)]
    Group = m.Concept("Group", identify_by={"gid": Integer})
    Group.cap = m.Property(f"{Group} has {Float:cap}")
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.gcap = m.Property(f"{Item} has {Float:gcap}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO \"group\" (gid, cap) VALUES (?, ?)", list(caps.items()))
    m.con.executemany("INSERT INTO item (code, grp, gcap, w, v) VALUES (?, ?, ?, ?, ?)",
                      [(c, g, caps[g], w, v) for c, g, w, v in items])
    return Group, Item, items, caps


def by_property(m, p, Group, Item):
    return p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= 9)


def by_property_against_item_data(m, p, Group, Item):
    # One instance per item, each its group's limit: the sum still runs over the whole group.
    return p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= Item.gcap)


def by_reference_where(m, p, Group, Item):
    g = Group.ref()
    return p.satisfy(agg.sum(Item.w * Item.x).per(g).where(Item.grp == g.gid) <= g.cap)


def by_model_where_require_reference(m, p, Group, Item):
    g = Group.ref()
    return p.satisfy(m.where(g, Item.grp == g.gid).require(agg.sum(Item.w * Item.x).per(g) <= g.cap))


def by_model_where_require_property(m, p, Group, Item):
    return p.satisfy(m.where(Item).require(agg.sum(Item.w * Item.x).per(Item.grp) <= 9))


def by_model_where_filter_require_property(m, p, Group, Item):
    return p.satisfy(m.where(Item.w > 0).require(agg.sum(Item.w * Item.x).per(Item.grp) <= 9))


CONSTRAINTS = [
    (by_property, True, True),
    (by_property_against_item_data, False, False),
    (by_reference_where, False, True),
    (by_model_where_require_reference, False, True),
    (by_model_where_require_property, True, True),
    (by_model_where_filter_require_property, True, True),
]

OBJECTIVES = {
    "sum": lambda Item, Group: agg.sum(Item.v * Item.x),
    "per-property": lambda Item, Group: agg.sum(Item.v * Item.x).per(Item.grp),
    "per-reference": lambda Item, Group: (lambda g: agg.sum(Item.v * Item.x).per(g).where(Item.grp == g.gid))(
        Group.ref()),
    "free": lambda Item, Group: Item.v * Item.x,
}


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("objective", sorted(OBJECTIVES))
@pytest.mark.parametrize("write, uniform, one_per_group", CONSTRAINTS, ids=[c[0].__name__ for c in CONSTRAINTS])
def test_grouped_knapsack_matches_highs(sovra_model, write, uniform, one_per_group, objective, seed):
    m = sovra_model
    Group, Item, items, caps = knapsack_model(m, seed, uniform)
    p = Problem(m)
    p.solve_for(Item.x, type="bin")
    constraint = write(m, p, Group, Item)
    p.maximize(OBJECTIVES[objective](Item, Group))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highs_knapsack(items, caps))
    # The values written back keep every group's limit and earn the objective.
    picked = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    for grp, cap in caps.items():
        assert sum(w * picked[c] for c, g, w, _v in items if g == grp) <= cap + 1e-6
    assert sum(v * picked[c] for c, _g, _w, v in items) == pytest.approx(info.objective_value)
    if one_per_group:
        used = {g for _c, g, _w, _v in items}
        assert m.con.execute("SELECT count(*) FROM " + constraint.table_name).fetchone()[0] == len(used)


def test_roster_with_one_worker_per_shift(sovra_model):
    m = sovra_model
    Assign = m.Concept("Assign", identify_by={"aid": Integer})
    Assign.worker = m.Property(f"{Assign} has {Integer:worker}")
    Assign.shift = m.Property(f"{Assign} has {Integer:shift}")
    Assign.cost = m.Property(f"{Assign} has {Float:cost}")
    Assign.x = m.Property(f"{Assign} has {Float:x}")
    rng = random.Random(7)
    rows = [(3 * (s - 1) + w, w, s, rng.randint(1, 9)) for w in (1, 2, 3) for s in (1, 2, 3, 4)]
    m.con.executemany("INSERT INTO assign (aid, worker, shift, cost) VALUES (?, ?, ?, ?)", rows)
    p = Problem(m)
    p.solve_for(Assign.x, type="bin")
    p.satisfy(agg.sum(Assign.x).per(Assign.shift) == 1)
    p.satisfy(agg.sum(Assign.x).per(Assign.worker) <= 2)
    p.minimize(agg.sum(Assign.cost * Assign.x))
    p.solve()
    # Brute force: one worker per shift, nobody on more than two shifts.
    best = min(sum(next(r[3] for r in rows if r[1] == w and r[2] == s) for s, w in zip((1, 2, 3, 4), pick))
               for pick in __import__("itertools").product((1, 2, 3), repeat=4)
               if max(pick.count(w) for w in (1, 2, 3)) <= 2)
    assert p.solve_info().objective_value == pytest.approx(best)
    chosen = m.con.execute("SELECT shift, sum(x) FROM assign GROUP BY shift ORDER BY shift").fetchall()
    assert [(s, round(x)) for s, x in chosen] == [(1, 1), (2, 1), (3, 1), (4, 1)]


def test_roster_grouped_by_a_relationship(sovra_model):
    m = sovra_model
    Worker = m.Concept("Worker", identify_by={"wid": Integer})
    Shift = m.Concept("Shift", identify_by={"sid": Integer})
    Assign = m.Concept("Assign", identify_by={"aid": Integer})
    Assign.worker = m.Relationship(f"{Assign} by {Worker}")
    Assign.shift = m.Relationship(f"{Assign} in {Shift}")
    Assign.cost = m.Property(f"{Assign} has {Float:cost}")
    Assign.x = m.Property(f"{Assign} has {Float:x}")
    workers = {w: Worker.new(wid=w) for w in (1, 2, 3)}
    shifts = {s: Shift.new(sid=s) for s in (1, 2, 3, 4)}
    m.define(*workers.values(), *shifts.values())
    rng = random.Random(3)
    rows = [(3 * (s - 1) + w, w, s, rng.randint(1, 9)) for w in (1, 2, 3) for s in (1, 2, 3, 4)]
    m.define(*[Assign.new(aid=a, worker=workers[w], shift=shifts[s], cost=c) for a, w, s, c in rows])
    p = Problem(m)
    p.solve_for(Assign.x, type="bin")
    p.satisfy(agg.sum(Assign.x).per(Assign.shift) == 1)
    p.minimize(agg.sum(Assign.cost * Assign.x))
    p.solve()
    # Each shift independently takes its cheapest worker.
    assert p.solve_info().objective_value == pytest.approx(
        sum(min(c for _a, _w, s2, c in rows if s2 == s) for s in (1, 2, 3, 4)))


def highs_rows_knapsack(values, rows):
    """The optimum of: max sum values[k]*x[k], x binary, each (coefficients by item, upper) a row."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    for k, v in enumerate(values):
        h.addVar(0, 1)
        h.changeColCost(k, v)
        h.changeColIntegrality(k, highspy.HighsVarType.kInteger)
    for coefficients, upper in rows:
        cols = sorted(coefficients)
        h.addRow(-highspy.kHighsInf, upper, len(cols), np.array(cols, dtype=np.int32),
                 np.array([float(coefficients[k]) for k in cols]))
    h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    return h.getInfo().objective_function_value


def _grouped_rows(items, group_of, coefficient, upper):
    rows = {}
    for k, item in enumerate(items):
        c = coefficient(item)
        if c:
            rows.setdefault(group_of(item), {})[k] = c
    return [(coefficients, upper) for coefficients in rows.values()]


# (constraint written over Item, the oracle's rows over (code, grp, w, v, parity) items)
GROUPED_SHAPES = {
    # Only heavy items count; a group without one has no instance.
    "sum with its own filter": (
        lambda Item: agg.sum(Item.w * Item.x).per(Item.grp).where(Item.w >= 5) <= 6,
        lambda items: _grouped_rows(items, lambda i: i[1], lambda i: i[2] if i[2] >= 5 else 0, 6)),
    "two sums over one grouping": (
        lambda Item: agg.sum(Item.w * Item.x).per(Item.grp) + agg.sum(Item.x).per(Item.grp) <= 10,
        lambda items: _grouped_rows(items, lambda i: i[1], lambda i: i[2] + 1, 10)),
    "grouped by two values": (
        lambda Item: agg.sum(Item.w * Item.x).per(Item.grp, Item.parity) <= 5,
        lambda items: _grouped_rows(items, lambda i: (i[1], i[4]), lambda i: i[2], 5)),
}


@pytest.mark.parametrize("seed", [4, 5])
@pytest.mark.parametrize("shape", sorted(GROUPED_SHAPES))
def test_grouped_sum_shapes_match_highs(sovra_model, shape, seed):
    m = sovra_model
    rng = random.Random(seed)
    items = [(code, rng.randint(1, 4), rng.randint(1, 9), rng.randint(1, 20), code % 2) for code in range(1, 15)]
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.parity = m.Property(f"{Item} has {Integer:parity}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO item (code, grp, w, v, parity) VALUES (?, ?, ?, ?, ?)",
                      [(c, g, w, v, par) for c, g, w, v, par in items])
    write, oracle_rows = GROUPED_SHAPES[shape]
    p = Problem(m)
    p.solve_for(Item.x, type="bin")
    constraint = p.satisfy(write(Item))
    p.maximize(agg.sum(Item.v * Item.x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    rows = oracle_rows(items)
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highs_rows_knapsack([i[3] for i in items], rows))
    picked = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    for coefficients, upper in rows:
        assert sum(c * picked[items[k][0]] for k, c in coefficients.items()) <= upper + 1e-6
    # One instance per group that has members.
    assert m.con.execute("SELECT count(*) FROM " + constraint.table_name).fetchone()[0] == len(rows)


# Item keys by their position: integers dense or spread far beyond the row count, text, reals.
KEY_LAYOUTS = {
    "dense integers": (Integer, lambda at: at + 1),
    "negative integers": (Integer, lambda at: at - 8),
    "spread integers": (Integer, lambda at: (at - 8) * 10**15 + at),
    "text": (String, lambda at: "item " + str(at)),
    "reals": (Float, lambda at: at * 0.75 - 4.5),
}


@pytest.mark.parametrize("seed", [6, 7])
@pytest.mark.parametrize("layout", sorted(KEY_LAYOUTS))
def test_several_families_over_rows_stored_in_any_order_match_highs(sovra_model, layout, seed):
    """Rows stored shuffled, keys of each layout; three constraint families (a grouped sum over a
    property, a grouped sum per reference with the reference's own limit, one row per item) and the
    objective: the optimum HiGHS finds on the same numbers, every limit kept by the values written."""
    m = sovra_model
    key_type, key_of = KEY_LAYOUTS[layout]
    rng = random.Random(layout + str(seed))
    limits = {g: rng.randint(1, 3) for g in (1, 2, 3)}
    items = [(key_of(at), rng.randint(1, 3), rng.randint(1, 9), rng.randint(1, 20), rng.random() < 0.8)
             for at in range(16)]
    stored = items[:]
    rng.shuffle(stored)
    Group = m.Concept("Group", identify_by={"gid": Integer})
    Group.most = m.Property(f"{Group} has {Integer:most}")
    Item = m.Concept("Item", identify_by={"code": key_type})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.allowed = m.Property(f"{Item} has {Integer:allowed}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO \"group\" (gid, most) VALUES (?, ?)", list(limits.items())[::-1])
    m.con.executemany("INSERT INTO item (code, grp, w, v, allowed) VALUES (?, ?, ?, ?, ?)",
                      [(c, g, w, v, int(a)) for c, g, w, v, a in stored])
    p = Problem(m)
    p.solve_for(Item.x, type="bin")
    p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= 12)
    g = Group.ref()
    p.satisfy(agg.sum(Item.x).per(g).where(Item.grp == g.gid) <= g.most)
    p.satisfy(Item.x <= Item.allowed)
    p.maximize(agg.sum(Item.v * Item.x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    rows = (_grouped_rows(items, lambda i: i[1], lambda i: i[2], 12)
            + [({k: 1 for k, i in enumerate(items) if i[1] == grp}, most) for grp, most in limits.items()]
            + [({k: 1}, 0) for k, i in enumerate(items) if not i[4]])
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highs_rows_knapsack([i[3] for i in items], rows))
    picked = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    assert set(picked) == {i[0] for i in items}
    for coefficients, upper in rows:
        assert sum(c * picked[items[k][0]] for k, c in coefficients.items()) <= upper + 1e-6
    assert sum(i[3] * picked[i[0]] for i in items) == pytest.approx(info.objective_value)
