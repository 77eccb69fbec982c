"""Set operations: the rows of several queries as one, their columns read by place, and totals over them."""

from kelvo_duckdb import Float, Integer, Model, String, aggregates as agg, concat, except_, union

m = Model()
Order = m.Concept("Order", identify_by={"no": Integer})
m.Property(f"{Order} has {Float:total}")
m.Property(f"{Order} has {String:prio}")
ORDERS = [(1, 25.0, "A"), (2, 40.0, "B"), (3, 15.5, "A"), (4, 60.0, "A"), (5, 8.0, "C")]
m.define(*[Order.new(no=n, total=t, prio=p) for n, t, p in ORDERS])

o = Order.ref()
urgent = m.where(o.prio == "A").select(o.no, o.total)
large = m.where(o.total > 30).select(o.no, o.total)

# concat keeps every row of its queries (order 4 is urgent and large: twice), union their distinct rows,
# except_ the rows of the first query that no other one returns.
both = concat(urgent, large)
either = union(urgent, large)
small = except_(m.select(o.no, o.total), large)


def rows(query):
    return sorted(map(tuple, query.to_df().itertuples(index=False)))


# The same rows computed in plain Python from the list loaded.
URGENT = [(n, t) for n, t, p in ORDERS if p == "A"]
LARGE = [(n, t) for n, t, p in ORDERS if t > 30]
assert rows(both) == sorted(URGENT + LARGE)
assert rows(either) == sorted(set(URGENT + LARGE))
assert rows(small) == sorted((n, t) for n, t, p in ORDERS if (n, t) not in LARGE)

# A set operation of several columns is read by place: both[0] is its first column (no), both[1] its second
# (selected, named col_0, col_1 unless aliased). A condition on a column keeps its rows; totals of its
# columns and rows are totals over the rows kept.
over_20 = m.where(both[1] > 20).select(both[0].alias("no"), both[1].alias("total"))
print(over_20.to_df().sort_values("no").to_string(index=False))
kept = m.where(both[1] > 20).select(agg.sum(both[1]).alias("total"), agg.count(both).alias("rows")).to_df()
print(kept.to_string(index=False))

# The same answers in plain SQL over the model's tables.
BOTH = ("(SELECT no, total FROM \"order\" WHERE prio = 'A' UNION ALL "
        "SELECT no, total FROM \"order\" WHERE total > 30)")
assert rows(over_20) == sorted(
    m.con.execute(f"SELECT no, total FROM {BOTH} WHERE total > 20").fetchall())
assert tuple(kept.iloc[0]) == m.con.execute(f"SELECT sum(total), count(*) FROM {BOTH} WHERE total > 20").fetchone()

# An expression of a column is written in the queries themselves, then totalled beside other values (the
# queries range over a reference of their own: one they shared with the outer query would tie them to its row).
u = Order.ref()
doubled = concat(m.where(u.prio == "A").select(u.total * 2))
beside = m.select(agg.max(doubled[0]).alias("most_doubled"), agg.count(o).alias("orders")).to_df()
print(beside.to_string(index=False))
assert tuple(beside.iloc[0]) == m.con.execute(
    "SELECT (SELECT max(total * 2) FROM \"order\" WHERE prio = 'A'), (SELECT count(*) FROM \"order\")").fetchone()
