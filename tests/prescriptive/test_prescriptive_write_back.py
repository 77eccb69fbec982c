"""What a solve writes back is what the next statement through ``m.con`` reads: the constraint tables
hold one row per constraint instance of this solve (none left from the one before), the decision
column holds an optimum found by brute force, and a write through ``m.con`` between two solves is
seen by the second; an incremental view over a constraint table follows its refills. Both in
autocommit and inside a transaction the caller opened, over integer and text keys."""

import itertools
import warnings

import duckdb
import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Float, Integer, String

# (code, group, weight, value); each group takes at most CAP of weight.
ITEMS = [(1, 1, 4, 9), (2, 1, 3, 7), (3, 1, 2, 4), (4, 2, 5, 10), (5, 2, 2, 3), (6, 2, 4, 8),
         (7, 3, 1, 2), (8, 3, 5, 11), (9, 3, 3, 5)]
CAP = 6

# From DuckDB 2 on a commit takes no transaction number, so the package's own statements in a solve (its
# registrations with the extension's catalog, the write-back) take only numbers it asks and claims. On 1.x
# such a commit takes one more, which nothing can ask: the chain of probes ends there, and the next call
# reads the database once more than another writer's commits make it (never less).
COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2


def _reads_as_expected(reads, expected):
    return reads == expected if COMMITS_UNNUMBERED else expected <= reads <= expected + 1


def _brute_force(items):
    """The best total value over every choice of items that keeps each group within CAP."""
    best = 0
    for choice in itertools.product((0, 1), repeat=len(items)):
        weights = {}
        for x, (_code, grp, w, _v) in zip(choice, items):
            weights[grp] = weights.get(grp, 0) + x * w
        if all(total <= CAP for total in weights.values()):
            best = max(best, sum(x * v for x, (*_head, v) in zip(choice, items)))
    return best


def _read_back(m, table, items):
    """(constraint table keys, total value of the written decisions, whether each group keeps CAP)."""
    keys = sorted(row[0] for row in m.con.execute(
        "SELECT id FROM " + table + " WHERE in_conflict IS NULL").fetchall())
    chosen = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    assert set(chosen.values()) <= {0.0, 1.0}
    weights = {}
    for code, grp, w, _v in items:
        weights[grp] = weights.get(grp, 0) + chosen[code] * w
    value = sum(chosen[code] * v for code, _g, _w, v in items)
    return keys, value, all(total <= CAP for total in weights.values())


@pytest.mark.parametrize("key_type", [Integer, String], ids=["integer keys", "text keys"])
@pytest.mark.parametrize("view", [False, True], ids=["", "incremental view over the constraint table"])
@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "caller's transaction"])
def test_next_statement_reads_this_solves_rows_after_a_write_through_con(sovra_model, in_transaction, view, key_type):
    m = sovra_model
    all_items = ITEMS if key_type is Integer else [("item " + str(c), g, w, v) for c, g, w, v in ITEMS]
    Item = m.Concept("Item", identify_by={"code": key_type})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)", all_items)
    p = Problem(m)
    x = p.solve_for(Item.x, type="bin")
    limit = p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
    p.maximize(agg.sum(Item.v * Item.x))
    if view:
        # A view fed from the constraint table: its rows follow every refill.
        m.con.execute("SELECT sovra_create_incremental_view('limits', 'SELECT id FROM " + limit.table_name
                      + "', 'boolean')").fetchall()

    def solve():
        if in_transaction:
            m.con.execute("BEGIN TRANSACTION")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p.solve()
        seen = _read_back(m, limit.table_name, items)
        assert x.solved_values == {str(c): v for c, v in m.con.execute("SELECT code, x FROM item").fetchall()}
        if view:
            assert sorted(r[0] for r in m.con.execute("SELECT id FROM sovra_fivm_view('limits')").fetchall()) \
                == seen[0]
        if in_transaction:
            m.con.execute("COMMIT")
            # Committed as read inside the transaction.
            assert _read_back(m, limit.table_name, items) == seen
        return seen

    items = all_items
    assert solve() == (["1", "2", "3"], _brute_force(items), True)
    # A group leaves through a write on the model's connection: its constraint row goes with it.
    m.con.execute("DELETE FROM item WHERE grp = 2")
    items = [item for item in all_items if item[1] != 2]
    assert solve() == (["1", "3"], _brute_force(items), True)
    assert m.con.execute("SELECT count(*) FROM " + limit.table_name).fetchone()[0] == 2


def _model_in(place, tmp_path, monkeypatch, name):
    """A model in memory or in the file ``name`` under ``tmp_path``, and where it is ("memory" or the path)."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    return m, "memory" if path is None else path


def _declare_items(m, key):
    """Item, identified by (grp, code) with "two fields" or by code alone, with its weight w, value v and
    decision x."""
    if key == "two fields":
        Item = m.Concept("Item", identify_by={"grp": Integer, "code": Integer})
    else:
        Item = m.Concept("Item", identify_by={"code": Integer})
        Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    return Item


def _outside_writer(m, place):
    """A connection that writes past ``m.con``: a second connection to the file, or a cursor of the raw
    connection for an in-memory database (the only way another connection reaches it)."""
    if place == "memory":
        return m.con.raw_connection.cursor()
    return duckdb.connect(place, config={"allow_unsigned_extensions": "true"})


def _hand_rows(place, m):
    """(code, grp, w, v, x) of every item, read with plain SQL on a connection of its own."""
    reader = _outside_writer(m, place)
    try:
        return sorted(reader.execute("SELECT code, grp, w, v, x FROM item").fetchall())
    finally:
        reader.close()


def _best_of(rows):
    return _brute_force([(code, grp, w, v) for code, grp, w, v, _x in rows])


def _chosen_value(rows):
    """The total value of the decisions the table holds, and whether every group keeps CAP."""
    assert {x for *_head, x in rows} <= {0.0, 1.0}
    weights = {}
    for _code, grp, w, _v, x in rows:
        weights[grp] = weights.get(grp, 0) + x * w
    return sum(x * v for *_head, v, x in rows), all(total <= CAP for total in weights.values())


# What the writer outside ``m.con`` changes: a value that moves the optimum, a group that leaves, an item
# that joins a group.
OUTSIDE_WRITES = [
    "UPDATE item SET v = 40 WHERE code = 9",
    "DELETE FROM item WHERE grp = 1",
    "INSERT INTO item (code, grp, w, v) VALUES (10, 2, 1, 30)",
]


@pytest.mark.parametrize("write", OUTSIDE_WRITES, ids=["value", "group leaves", "item joins"])
@pytest.mark.parametrize("key", ["one field", "two fields"])
@pytest.mark.parametrize("place", ["memory", "file"])
def test_a_write_past_m_con_around_a_solve_is_seen_by_the_next_solve_and_query(
        sovra_extension_path, tmp_path, monkeypatch, place, key, write):
    """A solve and the query after it, each answered against plain SQL and brute force, with a write by
    another connection between two solves and between a solve and a query; the solve's own write-back is
    what the next query reads. A requirement that held before the writes is checked again on the rows
    they left: a last write that breaks it stops the next solve."""
    m, place = _model_in(place, tmp_path, monkeypatch, "items.duckdb")
    try:
        Item = _declare_items(m, key)
        Item.gain = m.Property(f"{Item} has {Float:gain}")
        m.define(Item.gain(Item.v * 2))
        m.require(Item.w > 0, name="positive_weight")
        m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)", ITEMS)
        p = Problem(m)
        p.solve_for(Item.x, type="bin")
        p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
        p.maximize(agg.sum(Item.gain * Item.x))

        def solve_and_check():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p.solve()
            rows = _hand_rows(place, m)
            assert p.solve_info().objective_value == pytest.approx(2 * _best_of(rows))
            assert _chosen_value(rows) == (pytest.approx(_best_of(rows)), True)
            return rows

        def query_matches(rows):
            answer = m.select(Item.code, Item.gain, Item.x).to_df()
            assert sorted(zip(answer["code"].astype(int), answer["gain"].astype(float), answer["x"].astype(float))) == \
                sorted((code, 2.0 * v, x) for code, _g, _w, v, x in rows)

        rows = solve_and_check()
        # The write-back is what the next query reads.
        query_matches(rows)
        solve_and_check()
        writer = _outside_writer(m, place)
        writer.execute(write)
        writer.close()
        # Between two solves: the next solve grounds the written rows.
        rows = solve_and_check()
        query_matches(rows)
        # Between a solve and a query: the query answers the written rows.
        writer = _outside_writer(m, place)
        writer.execute("UPDATE item SET x = 1 - x WHERE code = 7")
        writer.close()
        query_matches(_hand_rows(place, m))
        solve_and_check()
        # Checked again after the solve's write-back, the requirement's verdict is kept until the data moves.
        m.check_requirements()
        writer = _outside_writer(m, place)
        writer.execute("UPDATE item SET w = -1 WHERE code = 7")
        writer.close()
        with pytest.raises(Exception, match="positive_weight"):
            p.solve()
    finally:
        m.close()


@pytest.mark.parametrize("place", ["memory", "file"])
def test_a_solve_leaves_the_users_tables_named_as_its_own(sovra_extension_path, tmp_path, monkeypatch, place):
    """A solve makes its variable's solution tables again as temporary tables; tables of the user's own
    under the same names, made after the variable was declared, keep their rows, and the solve's answer
    is the optimum all the same."""
    m, place = _model_in(place, tmp_path, monkeypatch, "named.duckdb")
    try:
        Item = m.Concept("Item", identify_by={"code": Integer})
        Item.v = m.Property(f"{Item} has {Float:v}")
        Item.x = m.Property(f"{Item} has {Float:x}")
        m.con.execute("INSERT INTO item (code, v) VALUES (1, 3), (2, 5), (3, 4)")
        p = Problem(m)
        x = p.solve_for(Item.x, type="bin")
        p.satisfy(agg.sum(Item.x) <= 1)
        p.maximize(agg.sum(Item.v * Item.x))
        names = (x.table_name, x.temp_table_name)
        # Named with the database's own name: a temporary table of the name hides the user's otherwise.
        own = '"' + m.con.execute("SELECT current_database()").fetchone()[0] + '".main."'
        for number, name in enumerate(names):
            m.con.execute("CREATE TABLE " + own + name + '" AS SELECT ' + str(40 + number) + " AS kept")
        for _ in range(2):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p.solve()
            assert sorted(m.con.execute("SELECT code, x FROM item").fetchall()) == [(1, 0.0), (2, 1.0), (3, 0.0)]
            for number, name in enumerate(names):
                assert m.con.execute("SELECT kept FROM " + own + name + '"').fetchall() == [(40 + number,)], name
    finally:
        m.close()
    if place != "memory":
        reopened = duckdb.connect(place)
        try:
            assert sorted(reopened.execute('SELECT kept FROM "' + names[0] + '" UNION ALL SELECT kept FROM "'
                                           + names[1] + '"').fetchall()) == [(40,), (41,)]
        finally:
            reopened.close()


@pytest.mark.parametrize("rule", [False, True], ids=["", "a rule over the concept"])
@pytest.mark.parametrize("key", ["one field", "two fields"])
@pytest.mark.parametrize("place", ["memory", "file"])
def test_warm_solves_read_nothing_until_a_write_past_m_con(sovra_extension_path, tmp_path, monkeypatch, place, key,
                                                          rule):
    """Solves one after another, with no writer but the solves themselves, account for every transaction
    they run: none reads the whole database again, and each answers the optimum of the rows a plain
    connection reads. A write by another connection after them is seen by the next solve."""
    m, place = _model_in(place, tmp_path, monkeypatch, "warm.duckdb")
    try:
        Item = _declare_items(m, key)
        worth = Item.v
        if rule:
            Item.gain = m.Property(f"{Item} has {Float:gain}")
            m.define(Item.gain(Item.v * 2))
            worth = Item.gain
        m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)", ITEMS)
        p = Problem(m)
        p.solve_for(Item.x, type="bin")
        limit = p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
        p.maximize(agg.sum(worth * Item.x))
        scale = 2 if rule else 1

        def solve():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p.solve()
            return p.solve_info().objective_value

        # The first solves issue the problem's registrations and take in the model's first reads.
        solve()
        solve()
        version = m.con.data_version()
        reads = version.reads
        objectives = [solve() for _ in range(3)]
        assert version.reads == reads
        rows = _hand_rows(place, m)
        assert objectives == [pytest.approx(scale * _best_of(rows))] * 3
        assert _chosen_value(rows) == (pytest.approx(_best_of(rows)), True)
        assert sorted(r[0] for r in m.con.execute("SELECT id FROM " + limit.table_name).fetchall()) == ["1", "2", "3"]
        writer = _outside_writer(m, place)
        writer.execute("UPDATE item SET v = 40 WHERE code = 9")
        writer.close()
        reads = version.reads
        objective = solve()
        assert version.reads > reads
        rows = _hand_rows(place, m)
        assert objective == pytest.approx(scale * _best_of(rows))
        assert _chosen_value(rows) == (pytest.approx(_best_of(rows)), True)
    finally:
        m.close()


# The model's first call is a solve whose problem has an optimum, or none (every item too heavy for its
# group, and at least one item must be chosen): the write-back writes the decision column, or nothing.
FIRST_SOLVES = {
    "optimum": (ITEMS, "UPDATE item SET v = 40 WHERE code = 9"),
    "infeasible": ([(code, grp, CAP + 1, v) for code, grp, _w, v in ITEMS], "UPDATE item SET w = 1 WHERE code = 9"),
}


@pytest.mark.parametrize("first", sorted(FIRST_SOLVES))
@pytest.mark.parametrize("key", ["one field", "two fields"])
@pytest.mark.parametrize("place", ["memory", "file"])
def test_a_solve_as_the_models_first_call_and_writes_past_m_con_after_it(sovra_extension_path, tmp_path,
                                                                          monkeypatch, place, key, first):
    """A solve is the first call of a model (nothing before it read the data), then a query, then writes by
    another connection into the table the solve writes back to and into one it does not: each query after
    them answers the rows plain SQL reads, and each solve the optimum of those rows. The first solve reads
    the database once; a second with nothing between reads nothing."""
    m, place = _model_in(place, tmp_path, monkeypatch, "first.duckdb")
    items, repair = FIRST_SOLVES[first]
    try:
        Item = _declare_items(m, key)
        Shelf = m.Concept("Shelf", identify_by={"grp": Integer})
        Shelf.label = m.Property(f"{Shelf} has {String:label}")
        m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)", items)
        m.con.execute("INSERT INTO shelf (grp, label) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
        p = Problem(m)
        p.solve_for(Item.x, type="bin")
        p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
        p.satisfy(agg.sum(Item.x) >= 1)
        p.maximize(agg.sum(Item.v * Item.x))
        version = m.con.data_version()

        def solve():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p.solve()

        def solved_as_plain_sql_reads():
            rows = _hand_rows(place, m)
            if any(w <= CAP for _c, _g, w, _v, _x in rows):
                assert p.solve_info().objective_value == pytest.approx(_best_of(rows))
                assert _chosen_value(rows) == (pytest.approx(_best_of(rows)), True)
            else:
                assert p.solve_info().objective_value is None
                assert {x for *_head, x in rows} == {None}

        def queries_match():
            answer = m.select(Item.code, Item.w, Item.x).to_df()
            got = sorted((int(c), float(w), None if x != x else float(x))
                         for c, w, x in zip(answer["code"], answer["w"], answer["x"]))
            assert got == sorted((c, float(w), x) for c, _g, w, _v, x in _hand_rows(place, m))
            shelves = m.select(Shelf.grp, Shelf.label).to_df()
            reader = _outside_writer(m, place)
            try:
                expected = sorted(reader.execute("SELECT grp, label FROM shelf").fetchall())
            finally:
                reader.close()
            assert sorted(zip(shelves["grp"].astype(int), shelves["label"])) == expected

        reads = version.reads
        solve()
        # The first call reads the database once; after an optimum was written, or none found, a solve with
        # no writer between reads nothing.
        assert version.reads == reads + 1
        solve()
        assert _reads_as_expected(version.reads - reads, 1)
        solved_as_plain_sql_reads()
        queries_match()
        for write in (repair, "UPDATE shelf SET label = 'moved' WHERE grp = 2"):
            writer = _outside_writer(m, place)
            writer.execute(write)
            writer.close()
            queries_match()
            solve()
            solved_as_plain_sql_reads()
            queries_match()
        assert _chosen_value(_hand_rows(place, m))[1]
    finally:
        m.close()


# Writes by another connection that take the problem from no optimum to one and back: every item too heavy
# for its group (at least one item must be chosen), one item made light, every item heavy again.
TOWARDS_AND_AWAY = ["UPDATE item SET w = 1 WHERE code = 9", "UPDATE item SET w = " + str(CAP + 1)]


@pytest.mark.parametrize("key", ["one field", "two fields"])
@pytest.mark.parametrize("place", ["memory", "file"])
def test_solves_after_an_infeasible_one_read_the_database_only_after_a_write(sovra_extension_path, tmp_path,
                                                                             monkeypatch, place, key):
    """A solve that finds no optimum accounts for every statement it runs: the solve after it, with no
    writer between, reads nothing, whether the one before found an optimum or none. After a write by another
    connection the next solve reads the database once and answers the optimum of the rows plain SQL reads
    (or none, the decisions then left as the last optimum wrote them)."""
    m, place = _model_in(place, tmp_path, monkeypatch, "infeasible.duckdb")
    try:
        Item = _declare_items(m, key)
        m.con.executemany("INSERT INTO item (code, grp, w, v) VALUES (?, ?, ?, ?)",
                          [(code, grp, CAP + 1, v) for code, grp, _w, v in ITEMS])
        p = Problem(m)
        x = p.solve_for(Item.x, type="bin")
        p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
        p.satisfy(agg.sum(Item.x) >= 1)
        p.maximize(agg.sum(Item.v * Item.x))
        version = m.con.data_version()
        written = {None}

        def solve_reading(expected_reads):
            reads = version.reads
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p.solve()
            assert _reads_as_expected(version.reads - reads, expected_reads)

        def solved_as_plain_sql_reads():
            # Read on a connection of the test's own (which the next solve's probe cannot account for).
            rows = _hand_rows(place, m)
            if any(w <= CAP for _c, _g, w, _v, _x in rows):
                assert p.solve_info().termination_status == "OPTIMAL"
                assert p.solve_info().objective_value == pytest.approx(_best_of(rows))
                assert _chosen_value(rows) == (pytest.approx(_best_of(rows)), True)
                written.clear()
                written.update(x for *_head, x in rows)
            else:
                assert p.solve_info().termination_status == "INFEASIBLE"
                assert p.solve_info().objective_value is None and x.solved_values == {}
                assert {x for *_head, x in rows} <= written

        # The model's first call reads the database once; nothing moved since, the next reads nothing.
        solve_reading(1)
        solve_reading(0)
        solved_as_plain_sql_reads()
        for write in TOWARDS_AND_AWAY:
            writer = _outside_writer(m, place)
            writer.execute(write)
            writer.close()
            solve_reading(1)
            solve_reading(0)
            solve_reading(0)
            solved_as_plain_sql_reads()
    finally:
        m.close()


# Keys of each integer width, at its edges, in a table whose rows the variable does not all cover: the
# rows outside its ``where`` keep the value they held, the others hold an optimum found by brute force.
EDGE_KEYS = {
    "SMALLINT": [-32768, -300, -1, 0, 1, 77, 32000, 32767, 9],
    "INTEGER": [-2147483648, -70000, -1, 0, 1, 77, 2**31 - 2, 2**31 - 1, 9],
    "BIGINT": [-(2**63), -(2**40), -1, 0, 1, 77, 2**62, 2**63 - 1, 9],
}


@pytest.mark.parametrize("key", ["one field", "two fields"])
@pytest.mark.parametrize("key_type", sorted(EDGE_KEYS))
def test_rows_outside_the_variable_keep_their_value_over_keys_of_each_integer_width(sovra_model, key_type, key):
    m = sovra_model
    codes = EDGE_KEYS[key_type]
    # The item i of ITEMS gets the code codes[i]; the last item is outside the variable until a second
    # connection lets it in. Rows outside hold 0.5, which no binary decision writes.
    rows = [(code, grp, w, v, int(at != len(ITEMS) - 1), 0.5) for at, (code, (_c, grp, w, v)) in
            enumerate(zip(codes, ITEMS))]
    identity = "PRIMARY KEY (grp, code)" if key == "two fields" else "PRIMARY KEY (code)"
    m.con.execute("CREATE TABLE item (code " + key_type + ", grp " + key_type + ", w DOUBLE, v DOUBLE, "
                  "active INTEGER, x DOUBLE, " + identity + ")")
    m.con.executemany("INSERT INTO item VALUES (?, ?, ?, ?, ?, ?)", rows)
    Item = _declare_items(m, key)
    Item.active = m.Property(f"{Item} has {Integer:active}")
    p = Problem(m)
    x = p.solve_for(Item.x, type="bin", where=[Item.active == 1])
    p.satisfy(agg.sum(Item.w * Item.x).per(Item.grp) <= CAP)
    p.maximize(agg.sum(Item.v * Item.x))
    other = m.con.raw_connection.cursor()

    def solve_and_check():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p.solve()
        assert p.solve_info().write_back_errors == []
        # Read back on a connection of its own, with plain SQL.
        table = other.execute("SELECT code, grp, w, v, active, x FROM item").fetchall()
        inside = [(code, grp, w, v) for code, grp, w, v, active, _x in table if active == 1]
        assert {x for *_head, active, x in table if active != 1} <= {0.5}
        assert {x for *_head, active, x in table if active == 1} <= {0.0, 1.0}
        chosen = {(grp, code): x for code, grp, _w, _v, active, x in table if active == 1}
        weights = {}
        for code, grp, w, _v in inside:
            weights[grp] = weights.get(grp, 0) + chosen[(grp, code)] * w
        assert all(total <= CAP for total in weights.values())
        best = _brute_force(inside)
        assert sum(chosen[(grp, code)] * v for code, grp, _w, v in inside) == pytest.approx(best)
        assert p.solve_info().objective_value == pytest.approx(best)
        assert len(x.solved_values) == len(inside)

    solve_and_check()
    # A write through the model's connection moves the optimum; a row outside is set to 0.5 again.
    m.con.execute("UPDATE item SET v = 40 WHERE code = ?", [codes[2]])
    solve_and_check()
    # A second connection lets the last item in and moves another value; the next solve follows both.
    other.execute("UPDATE item SET active = 1, v = 50 WHERE code = ?", [codes[-1]])
    other.execute("UPDATE item SET active = 0, x = 0.5 WHERE code = ?", [codes[0]])
    solve_and_check()


# A write into a concept table the solve cannot make: the user dropped the column from a concept that extends
# the solved one (the solved table itself is written), or the solved table's CHECK refuses a solved value
# (it keeps its values). Either way the solve's own tables are all replaced and the failure is reported.
@pytest.mark.parametrize("refusal, failed, qty_after", [
    ("dropped column on an extending concept", "special.qty", [5.0, 0.0, 2.0]),
    ("check refusing a solved value", "item.qty", [1.0, 1.0, 1.0]),
])
def test_a_refused_write_back_keeps_every_other_write_and_the_rules_follow(sovra_model, refusal, failed, qty_after):
    m = sovra_model
    check = " CHECK (qty < 4)" if refusal.startswith("check") else ""
    m.con.execute("CREATE TABLE item (code INTEGER, qty DOUBLE" + check + ", profit DOUBLE, cap DOUBLE)")
    m.con.execute("INSERT INTO item VALUES (1, 1.0, 2.0, 5), (2, 1.0, -1.0, 4), (3, 1.0, 3.0, 2)")
    Item = m.Concept("Item", table_name="item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    Item.profit = m.Property(f"{Item} has {Float:profit}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    Item.twice = m.Property(f"{Item} has {Float:twice}")
    m.define(Item.twice(Item.qty * 2))
    if refusal.startswith("dropped"):
        m.Concept("Special", extends=[Item])
        m.con.execute("ALTER TABLE special DROP COLUMN qty")
    p = Problem(m)
    x = p.solve_for(Item.qty, lower=0, upper=10)
    cap = p.satisfy(Item.qty <= Item.cap)
    p.maximize(Item.profit * Item.qty)
    with pytest.warns(UserWarning, match="^sovra: solved values could not be written back to " + failed):
        p.solve()
    info = p.solve_info()
    assert (info.termination_status, info.objective_value) == ("OPTIMAL", 16.0)
    assert [target for target, _ in info.write_back_errors] == [failed]
    plain = duckdb.connect()  # the oracle: DuckDB's own SQL over the rows read back, no compiler of ours
    rows = m.con.execute("SELECT code, qty FROM item ORDER BY code").fetchall()
    assert [qty for _code, qty in rows] == qty_after
    assert m.con.execute("SELECT key_id, val FROM " + x.temp_table_name + " ORDER BY key_id").fetchall() == [
        ("1", 5.0), ("2", 0.0), ("3", 2.0)]
    assert m.con.execute("SELECT id, termination_status FROM " + x.table_name + " ORDER BY id").fetchall() == [
        ("1", "OPTIMAL"), ("2", "OPTIMAL"), ("3", "OPTIMAL")]
    assert sorted(r[0] for r in m.con.execute("SELECT id FROM " + cap.table_name).fetchall()) == ["1", "2", "3"]
    expected = plain.execute("SELECT code, qty * 2 FROM (VALUES " + ", ".join(
        "(%d, %r)" % row for row in rows) + ") t(code, qty) ORDER BY code").fetchall()
    answer = m.select(Item.code, Item.twice).to_df().sort_values("code")
    assert list(zip(answer["code"].tolist(), answer["twice"].tolist())) == expected
    # The next write through m.con and the next solve go on as ever (the CHECK takes these values).
    m.con.execute("UPDATE item SET cap = 1 WHERE code = 1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    assert p.solve_info().objective_value == 8.0
    assert [target for target, _ in p.solve_info().write_back_errors] == (
        [failed] if refusal.startswith("dropped") else [])
    assert m.con.execute("SELECT qty FROM item ORDER BY code").fetchall() == [(1.0,), (0.0,), (2.0,)]
    answer = m.select(Item.code, Item.twice).to_df().sort_values("code")
    assert answer["twice"].tolist() == [2.0, 0.0, 4.0]
