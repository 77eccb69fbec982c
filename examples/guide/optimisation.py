"""Optimisation: choose quantities that maximise profit under per-item and per-group limits."""

import highspy
import numpy as np
import pandas as pd

from kelvo_duckdb import Float, Integer, Model, String, aggregates as agg
from kelvo_duckdb.reasoners.prescriptive.prescriptive import Problem

ITEMS = pd.DataFrame({"code": [1, 2, 3, 4], "shelf": ["A", "A", "B", "B"],
                      "profit": [2.0, 3.0, 1.5, 4.0], "cap": [5.0, 4.0, 6.0, 3.0]})
SHELF_SPACE = 6.0                              # every shelf holds at most 6 units in all

m = Model()
Item = m.Concept("Item", identify_by={"code": Integer})
m.Property(f"{Item} on shelf {String:shelf}")
m.Property(f"{Item} has {Float:profit}")
m.Property(f"{Item} has {Float:cap}")
m.Property(f"{Item} has {Float:qty}")
rows = m.data(ITEMS)
m.define(Item.new(code=rows.code, shelf=rows.shelf, profit=rows.profit, cap=rows.cap))

p = Problem(m)
p.solve_for(Item.qty, lower=0)                             # one decision variable per item
p.satisfy(Item.qty <= Item.cap)                            # one constraint per item
i = Item.ref()
for shelf in sorted(ITEMS.shelf.unique()):                 # one constraint per shelf
    p.satisfy(agg.sum(i.qty).where(i.shelf == shelf) <= SHELF_SPACE)
p.maximize(agg.sum(Item.profit * Item.qty))
p.solve()
print(p.termination_status(), p.solve_info().objective_value)
plan = m.select(i.code, i.shelf, i.qty).to_df().sort_values("code")
print(plan.to_string(index=False))

# The same linear programme straight through HiGHS.
h = highspy.Highs()
h.setOptionValue("output_flag", False)
n = len(ITEMS)
lp = highspy.HighsLp()
lp.num_col_, lp.num_row_ = n, 2
lp.sense_ = highspy.ObjSense.kMaximize
lp.col_cost_ = ITEMS.profit.tolist()
lp.col_lower_, lp.col_upper_ = [0.0] * n, ITEMS.cap.tolist()
lp.row_lower_, lp.row_upper_ = [-highspy.kHighsInf] * 2, [SHELF_SPACE] * 2
shelves = sorted(ITEMS.shelf.unique())
matrix = np.array([[1.0 if s == shelf else 0.0 for s in ITEMS.shelf] for shelf in shelves])
lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
lp.a_matrix_.start_ = [0, 2, 4]
lp.a_matrix_.index_ = [j for row in matrix for j in np.nonzero(row)[0].tolist()]
lp.a_matrix_.value_ = [1.0] * 4
h.passModel(lp)
h.run()
assert abs(h.getInfo().objective_function_value - p.solve_info().objective_value) < 1e-6
assert np.allclose(plan.qty.tolist(), h.getSolution().col_value)

# Whole units and yes/no choices: type="int" (integer), "bin" (0 or 1) or "cont" (continuous, the default
# for a property that is not an Integer). Stock a set of items whose capacities fit in 9 units, at most profit.
m.Property(f"{Item} is {Integer:stocked}")
q = Problem(m)
q.solve_for(Item.stocked, type="bin")
q.satisfy(agg.sum(i.cap * i.stocked) <= 9.0)
q.maximize(agg.sum(Item.profit * Item.stocked))
q.solve()
chosen = m.where(i.stocked == 1).select(i.code).to_df()
print("stocked:", sorted(chosen.code))

# Every subset of the four items, by brute force.
subsets = [[code for code, bit in zip(ITEMS.code, bits) if bit] for bits in np.ndindex(*(2,) * n)]
fits = [s for s in subsets if ITEMS.set_index("code").cap[s].sum() <= 9.0]
best = max(fits, key=lambda s: ITEMS.set_index("code").profit[s].sum())
assert abs(q.solve_info().objective_value - ITEMS.set_index("code").profit[best].sum()) < 1e-6
assert sorted(chosen.code) == sorted(best)
