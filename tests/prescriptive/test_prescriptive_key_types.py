"""Keys and data of every common column type ground to the same model: a grouped knapsack whose item
keys, group values and weights are integers, text, dates, decimals, reals or small integers gives
the optimum HiGHS finds when run directly on the same numbers, and the values written back keep
every group's limit."""

import datetime
import random
import warnings

import highspy
import numpy as np
import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Date, Float, Integer, String


def highs_optimum(items, cap):
    """max sum v*x, x binary, sum w*x <= cap within each group, built with highspy."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    n = len(items)
    h.addVars(n, np.zeros(n), np.ones(n))
    h.changeColsCost(n, np.arange(n, dtype=np.int32), np.array([float(v) for _k, _g, _w, v in items]))
    h.changeColsIntegrality(n, np.arange(n, dtype=np.int32), np.full(n, highspy.HighsVarType.kInteger))
    for group in sorted({g for _k, g, _w, _v in items}, key=str):
        cols = [at for at, item in enumerate(items) if item[1] == group]
        h.addRow(-highspy.kHighsInf, cap, len(cols), np.array(cols, dtype=np.int32),
                 np.array([float(items[at][2]) for at in cols]))
    h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    return h.getInfo().objective_function_value


DAY = datetime.date(2024, 2, 27)

KEYS = {
    "integer": (Integer, lambda at: at * 7 - 20),  # negative, zero and positive keys
    "text": (String, lambda at: "item_" + str(at) + ("\\x" if at % 3 == 0 else "")),
    "date": (Date, lambda at: DAY + datetime.timedelta(days=at)),
}
GROUPS = {
    "integer": (Integer, lambda g: g - 1),
    "text": (String, lambda g: "g" + str(g)),
    "date": (Date, lambda g: DAY + datetime.timedelta(days=31 * g)),
}
# The SQL type the weight column is changed to after loading; None keeps the model's own.
WEIGHTS = [None, "INTEGER", "DECIMAL(6,2)", "REAL", "TINYINT"]


@pytest.mark.parametrize("weight_type", WEIGHTS, ids=lambda t: str(t))
@pytest.mark.parametrize("group_kind", sorted(GROUPS))
@pytest.mark.parametrize("key_kind", sorted(KEYS))
def test_grouped_knapsack_over_key_and_data_types_matches_highs(sovra_model, key_kind, group_kind, weight_type):
    m = sovra_model
    key_type, key_of = KEYS[key_kind]
    group_type, group_of = GROUPS[group_kind]
    rng = random.Random(key_kind + group_kind + str(weight_type))
    cap = 10
    items = [(key_of(at), group_of(rng.randint(1, 3)), rng.choice([1.5, 2, 3.25, 4, 6]), rng.randint(1, 20))
             for at in range(14)]
    if weight_type in ("INTEGER", "TINYINT"):
        items = [(k, g, int(w), v) for k, g, w, v in items]
    Item = m.Concept("Item", identify_by={"code": key_type})
    Item.grp = m.Property(f"{Item} has {group_type:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Integer:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)", items)
    if weight_type:
        m.con.execute("ALTER TABLE item ALTER w TYPE " + weight_type)
    p = Problem(m)
    p.solve_for(Item.x, type="bin")
    p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= cap)
    p.maximize(agg.sum(Item.v * Item.x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highs_optimum(items, cap))
    picked = {k: x for k, x in m.con.execute("SELECT code, x FROM item").fetchall()}
    assert set(picked) == {k for k, _g, _w, _v in items} and None not in picked.values()
    for group in {g for _k, g, _w, _v in items}:
        assert sum(w * picked[k] for k, g, w, _v in items if g == group) <= cap + 1e-6
    assert sum(v * picked[k] for k, _g, _w, v in items) == pytest.approx(info.objective_value)


# Two-field identities: the entity's key is the composite text, whose byte order is not the parts' order
# (shelf 10 before shelf 9); text parts hold the separator and the escape.
COMPOSITE = {
    "integer_integer": ((Integer, Integer), lambda at: (at % 11 + 1 if at % 2 else 10 + at % 3, at // 2 - 3)),
    "integer_text": ((Integer, String), lambda at: (at % 4 * 5, "s_" + str(at) + ("\\" if at % 5 == 0 else ""))),
}


@pytest.mark.parametrize("shape", sorted(COMPOSITE))
def test_grouped_knapsack_over_a_two_field_identity_matches_highs(sovra_model, shape):
    m = sovra_model
    (first_type, second_type), key_of = COMPOSITE[shape]
    rng = random.Random(shape)
    cap = 9
    items = [(key_of(at), rng.randint(1, 3), rng.choice([1.5, 2, 3.25, 4, 6]), rng.randint(1, 20)) for at in range(16)]
    assert len({k for k, *_ in items}) == len(items)
    Item = m.Concept("Item", identify_by={"shelf": first_type, "slot": second_type})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Integer:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO item (shelf, slot, grp, w, v) VALUES (?, ?, ?, ?, ?)",
                      [(shelf, slot, g, w, v) for (shelf, slot), g, w, v in items])
    p = Problem(m)
    p.solve_for(Item.x, type="bin")
    p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= cap)
    p.maximize(agg.sum(Item.v * Item.x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highs_optimum(items, cap))
    picked = {(shelf, slot): x for shelf, slot, x in m.con.execute("SELECT shelf, slot, x FROM item").fetchall()}
    assert set(picked) == {k for k, *_ in items} and None not in picked.values()
    for group in {g for _k, g, _w, _v in items}:
        assert sum(w * picked[k] for k, g, w, _v in items if g == group) <= cap + 1e-6
    assert sum(v * picked[k] for k, _g, _w, v in items) == pytest.approx(info.objective_value)


# Key columns in the SQL type a user's own table gives them, with keys at the edges of that type.
KEY_COLUMNS = {
    "SMALLINT": [-32768, -1, 0, 7, 32767],
    "INTEGER": [-2147483648, -5, 0, 12, 2147483647],
    "BIGINT": [-9223372036854775808, -3, 0, 10**12, 9223372036854775807],
    "UBIGINT": [0, 1, 2**40, 2**63, 2**64 - 1],
    "HUGEINT": [-(10**30), -1, 0, 5, 10**30],
    "VARCHAR": ["a_b", "a\\_b", "it's", "", "ü 1"],
    "DOUBLE": [-1e20, -1.25, 0.5, 3.0, 1e-7],
    "DATE": [DAY, DAY + datetime.timedelta(days=1), datetime.date(1970, 1, 1), datetime.date(2100, 12, 31),
             datetime.date(1, 1, 1)],
}


@pytest.mark.parametrize("sql_type", sorted(KEY_COLUMNS))
def test_values_are_written_back_over_a_key_column_of_each_type(sovra_model, sql_type):
    """Each group keeps its most valuable item: the written values are exactly that choice, per key."""
    m = sovra_model
    keys = KEY_COLUMNS[sql_type]
    rows = [(key, at % 2, float(10 + at * 3)) for at, key in enumerate(keys)]
    m.con.execute("CREATE TABLE item (code " + sql_type + " PRIMARY KEY, grp INTEGER, v DOUBLE, x DOUBLE)")
    m.con.executemany("INSERT INTO item (code, grp, v) VALUES (?, ?, ?)", rows)
    Item = m.Concept("Item", identify_by={"code": {"VARCHAR": String, "DATE": Date, "DOUBLE": Float}.get(
        sql_type, Integer)})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    p = Problem(m)
    x = p.solve_for(Item.x, type="bin")
    p.satisfy(agg.sum(Item.x).per(Item.grp) <= 1)
    p.maximize(agg.sum(Item.v * Item.x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    best = {}
    for key, grp, v in rows:
        if grp not in best or v > best[grp][1]:
            best[grp] = (key, v)
    expected = {key: float(any(b[0] == key for b in best.values())) for key, _g, _v in rows}
    assert p.solve_info().objective_value == pytest.approx(sum(v for _k, v in best.values()))
    written = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    assert written == expected
    # Keyed by the keys' texts as DuckDB writes them.
    assert x.solved_values == dict(m.con.execute("SELECT CAST(code AS VARCHAR), x FROM item").fetchall())
    assert m.con.execute("SELECT count(*), count(DISTINCT key_id) FROM " + x.temp_table_name).fetchone() == (5, 5)


# Two-field keys in the SQL types a user's own table gives them: the first field's values at the edges of
# its type (beyond 64 bits where the type allows), the second a small integer; the joined text's byte
# order is not the fields' order.
TWO_FIELD_KEYS = {
    "SMALLINT": [-32768, -1, 0, 7, 32767],
    "INTEGER": [-2147483648, -5, 0, 12, 2147483647],
    "BIGINT": [-9223372036854775808, -3, 0, 10**12, 9223372036854775807],
    "HUGEINT": [-(10**30), -1, 0, 5, 10**30],
    "UBIGINT": [0, 1, 2**40, 2**63, 2**64 - 1],
    "VARCHAR": ["a_b", "a\\_b", "1", "-0", "07"],
}


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "caller's transaction"])
@pytest.mark.parametrize("sql_type", sorted(TWO_FIELD_KEYS))
def test_values_are_written_back_over_a_two_field_key_of_each_type(sovra_model, sql_type, in_transaction):
    """Each group keeps its most valuable item: the written values are exactly that choice, per key, also
    when the solve runs inside a transaction the caller then commits."""
    m = sovra_model
    rows = [((key, slot), at % 2, float(10 + at * 3 + slot))
            for at, key in enumerate(TWO_FIELD_KEYS[sql_type]) for slot in (10, 9, -2)]
    # The joined text as a generated column, as the model makes it for a table of its own.
    m.con.execute("CREATE TABLE item (shelf " + sql_type + ", slot BIGINT, grp INTEGER, v DOUBLE, x DOUBLE, "
                  "id VARCHAR GENERATED ALWAYS AS (concat_ws('_', replace(replace(CAST(shelf AS VARCHAR), '\\', "
                  "'\\\\'), '_', '\\_'), CAST(slot AS VARCHAR))), PRIMARY KEY (shelf, slot))")
    m.con.executemany("INSERT INTO item (shelf, slot, grp, v) VALUES (?, ?, ?, ?)",
                      [(shelf, slot, g, v) for (shelf, slot), g, v in rows])
    Item = m.Concept("Item", identify_by={"shelf": String if sql_type == "VARCHAR" else Integer, "slot": Integer})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    p = Problem(m)
    x = p.solve_for(Item.x, type="bin")
    p.satisfy(agg.sum(Item.x).per(Item.grp) <= 1)
    p.maximize(agg.sum(Item.v * Item.x))
    if in_transaction:
        m.con.execute("BEGIN TRANSACTION")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    if in_transaction:
        m.con.execute("COMMIT")
    best = {}
    for key, grp, v in rows:
        if grp not in best or v > best[grp][1]:
            best[grp] = (key, v)
    expected = {key: float(best[grp][0] == key) for key, grp, _v in rows}
    assert p.solve_info().objective_value == pytest.approx(sum(v for _k, v in best.values()))
    written = {(shelf, slot): x for shelf, slot, x in m.con.execute("SELECT shelf, slot, x FROM item").fetchall()}
    assert written == expected
    assert p.solve_info().write_back_errors == []
    # Keyed by the joined texts: each part's text, backslashes doubled and underscores escaped.
    text = "_".join
    part = lambda value: str(value).replace("\\", "\\\\").replace("_", "\\_")  # noqa: E731
    assert x.solved_values == {text(map(part, key)): value for key, value in written.items()}
    # The solution and variable tables name every instance by the text the table's key column holds.
    by_id = dict(m.con.execute("SELECT id, x FROM item").fetchall())
    assert dict(m.con.execute("SELECT key_id, val FROM " + x.temp_table_name + " WHERE sol_index = 0").fetchall()) \
        == by_id
    assert sorted(row[0] for row in m.con.execute("SELECT id FROM " + x.table_name).fetchall()) == sorted(by_id)


# A two-integer-field identity read by queries of both shapes: the concept's one read (sums, objective)
# and a filtered query (the variable's instances, or a constraint's bindings), which reads each entity
# by its key's text. Both must name the same instance: a filter that lost its instances would leave
# the excluded items free and raise the optimum above HiGHS's.
@pytest.mark.parametrize("filtered", ["variable", "constraint"])
def test_a_two_integer_field_identity_is_one_instance_in_every_query(sovra_model, filtered):
    m = sovra_model
    rng = random.Random(filtered)
    cap = 7
    keys = [(shelf, slot) for shelf in (-3, 9, 10, 0) for slot in (-12, 1, 20)]
    items = [(key, rng.randint(1, 2), rng.choice([1, 2, 3.5]), rng.randint(1, 9)) for key in keys]
    Item = m.Concept("Item", identify_by={"shelf": Integer, "slot": Integer})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Integer:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO item (shelf, slot, grp, w, v) VALUES (?, ?, ?, ?, ?)",
                      [(shelf, slot, g, w, v) for (shelf, slot), g, w, v in items])
    p = Problem(m)
    if filtered == "variable":
        p.solve_for(Item.x, type="bin", where=[Item.v >= 4])
    else:
        p.solve_for(Item.x, type="bin")
        p.satisfy(m.where(Item.v < 4).require(Item.x == 0))
    p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= cap)
    p.maximize(agg.sum(Item.v * Item.x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    info = p.solve_info()
    kept = [item for item in items if item[3] >= 4]
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highs_optimum(kept, cap))
    picked = {(shelf, slot): x for shelf, slot, x in m.con.execute("SELECT shelf, slot, x FROM item").fetchall()}
    for key, _g, _w, v in items:
        if v < 4:
            assert picked[key] in ((None,) if filtered == "variable" else (0.0,))
    assert sum(v * (picked[k] or 0) for k, _g, _w, v in items) == pytest.approx(info.objective_value)


# Keys whose texts sort apart from their numbers ("10" before "2", "-4" before "-1"), for identities of
# one and two fields; the rows are written in one order, solved, written again in another order through
# ``m.con`` and solved again.
ORDER_SHAPES = {
    "one integer field": ({"id": Integer}, lambda at: (at * 7 % 19 - 9,)),
    "two integer fields": ({"shelf": Integer, "slot": Integer}, lambda at: (at % 3 * 8 - 6, at // 3 * 11 - 4)),
    "a text and an integer field": ({"shelf": String, "slot": Integer},
                                    lambda at: (str(at % 3 * 8 - 6), at // 3 * 11 - 4)),
}


@pytest.mark.parametrize("shape", sorted(ORDER_SHAPES))
def test_the_optimum_chosen_among_equal_ones_does_not_depend_on_the_order_rows_were_written(sovra_model, shape):
    """Every item is worth the same and each group takes three of its items: many choices are optimal.
    The one returned is the same whatever order the rows were written in."""
    m = sovra_model
    identity, key_of = ORDER_SHAPES[shape]
    fields = list(identity)
    Item = m.Concept("Item", identify_by=identity)
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    rows = [key_of(at) + (at % 2,) for at in range(18)]
    insert = "INSERT INTO item (" + ", ".join(fields) + ", grp) VALUES (" + ", ".join("?" for _ in fields) + ", ?)"
    select = "SELECT " + ", ".join(fields) + ", x FROM item"
    p = Problem(m)
    p.solve_for(Item.x, type="bin")
    p.satisfy(agg.sum(Item.x).per(Item.grp) == 3)
    p.maximize(agg.sum(Item.x))
    chosen = []
    for order in (sorted(rows), sorted(rows, reverse=True), random.Random(shape).sample(rows, len(rows))):
        m.con.execute("DELETE FROM item")
        m.con.executemany(insert, order)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p.solve()
        assert p.solve_info().objective_value == pytest.approx(6.0)
        written = {row[:-1]: row[-1] for row in m.con.execute(select).fetchall()}
        groups = m.con.execute("SELECT grp, sum(x) FROM item GROUP BY grp ORDER BY grp").fetchall()
        assert groups == [(0, 3.0), (1, 3.0)]
        chosen.append(written)
    assert chosen[1] == chosen[0] and chosen[2] == chosen[0]
