"""Catalog functions of the sovra extension, exercised through DuckDB."""

import json
import os

import duckdb
import pytest


def catalog_of(con):
    return json.loads(con.execute("SELECT sovra_debug_catalog()").fetchone()[0])


def batch(con, function, rows):
    """One multi-row statement of `function` over `rows`, as the package sends it."""
    arity = len(rows[0])
    columns = ", ".join("a%d" % idx for idx in range(arity))
    values = ", ".join("(" + ", ".join("?" * arity) + ")" for _ in rows)
    sql = "SELECT %s(%s) FROM (VALUES %s) AS t(%s)" % (function, columns, values, columns)
    return con.execute(sql, [value for row in rows for value in row]).fetchall()


def connect(path, extension):
    con = duckdb.connect(str(path), config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + extension.replace("'", "''") + "'")
    return con


@pytest.fixture
def file_cons(tmp_path, sovra_extension_path):
    """Two connections to one file database, each having loaded the extension."""
    first = connect(tmp_path / "model.db", sovra_extension_path)
    second = connect(tmp_path / "model.db", sovra_extension_path)
    yield first, second
    second.close()
    first.close()


# --- registration ----------------------------------------------------------------------------


def test_batches_register_every_row_and_every_connection_of_the_database_sees_them(file_cons):
    first, second = file_cons
    assert batch(first, "sovra_register_concept", [("Person", "person", "id", ""), ("Employee", "employee", "id", "Person")]) == [(True,), (True,)]
    assert batch(first, "sovra_register_property", [("Person", "name", "name"), ("Employee", "salary", "pay")]) == [(True,), (True,)]
    assert batch(first, "sovra_register_relationship", [
        ("Person", "knows", "Person", "JT:knows:src:tgt!day#weight@q-"),
        ("Person", "tags", "", "JV:person_tags:person_id:tag"),
    ]) == [(True,), (True,)]
    for con in (second, first.cursor()):
        cat = catalog_of(con)
        assert cat["concepts"]["Employee"] == {"table": "employee", "key_columns": ["id"], "parents": ["Person"], "synthetic": False}
        assert {(p["concept"], p["member"]): p["column"] for p in cat["properties"]} == {("Person", "name"): "name", ("Employee", "salary"): "pay"}
        assert {(r["source"], r["member"]): (r["target"], r["mapping"]) for r in cat["relationships"]} == {
            ("Person", "knows"): ("Person", "JT:knows:src:tgt!day#weight@q-"),
            ("Person", "tags"): ("", "JV:person_tags:person_id:tag"),
        }


CHANGES = [
    ("a registration", "SELECT sovra_register_property('Person', 'nick', 'city')", 1),
    ("a registration again, the same", "SELECT sovra_register_property('Person', 'name', 'name')", 1),
    ("a forgetting of one held", "SELECT sovra_unregister_property('Person', 'name')", 1),
    ("a forgetting of none held", "SELECT sovra_unregister_property('Person', 'nobody')", 0),
    ("a clear", "SELECT sovra_clear_catalog()", 1),
    ("two rows", "SELECT sovra_register_property('Person', m, m) FROM (VALUES ('a'), ('b')) t(m)", 2),
]


@pytest.mark.parametrize("statement, moves", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_the_count_of_changes_moves_for_every_change_from_any_connection_and_refuses_a_stale_compile(
        file_cons, statement, moves):
    first, second = file_cons
    first.execute("SELECT sovra_register_concept('Person', 'person', 'id', '')").fetchall()
    first.execute("SELECT sovra_register_property('Person', 'name', 'name')").fetchall()
    first.execute("CREATE TABLE person (id INTEGER, name VARCHAR, city VARCHAR)")
    before = first.execute("SELECT sovra_catalog_changes()").fetchone()[0]
    second.execute(statement).fetchall()
    after = first.execute("SELECT sovra_catalog_changes()").fetchone()[0]
    assert after - before == moves
    # A compile given the count from before: refused at once when the catalog moved (a tree that could not be
    # read shows nothing was compiled), compiled when it did not (the tree's fault is then reported).
    stale = "SELECT sovra_compile_ast_noted('not a tree', false, ?)"
    if moves:
        assert first.execute(stale, [before]).fetchone()[0] == str(after) + "\x1e"
    else:
        with pytest.raises(duckdb.Error, match="syntax-tree"):
            first.execute(stale, [before]).fetchall()


@pytest.mark.parametrize("evaluate, names", [
    ("SELECT sovra_evaluate_datalog_rules(?::BIGINT)", []),
    ("SELECT sovra_evaluate_datalog_rules(?::VARCHAR[], ?::BIGINT)", [[]]),
], ids=["every rule", "the rules named"])
def test_an_evaluation_of_the_rules_given_a_stale_count_answers_null_and_a_current_one_the_count(
        file_cons, evaluate, names):
    first, second = file_cons
    first.execute("SELECT sovra_register_concept('Person', 'person', 'id', '')").fetchall()
    before = first.execute("SELECT sovra_catalog_changes()").fetchone()[0]
    assert first.execute(evaluate, names + [before]).fetchone()[0] == before
    assert first.execute(evaluate, names + [None]).fetchone()[0] == before
    second.execute("SELECT sovra_register_property('Person', 'name', 'name')").fetchall()
    assert first.execute(evaluate, names + [before]).fetchone()[0] is None
    assert first.execute(evaluate, names + [before + 1]).fetchone()[0] == before + 1


def test_another_in_memory_database_has_its_own_catalog(sovra_con, sovra_extension_path):
    sovra_con.execute("SELECT sovra_register_concept(?, ?, ?, ?);", ["A", "a", "id", ""]).fetchall()
    other = connect(":memory:", sovra_extension_path)
    try:
        assert catalog_of(other)["concepts"] == {}
    finally:
        other.close()


def test_single_calls_upsert_and_accept_forward_references(sovra_con):
    con = sovra_con
    con.execute("SELECT sovra_register_view(?, ?)", ["Q", "SELECT 1 AS col_0"]).fetchall()
    con.execute("SELECT sovra_mark_concept_synthetic(?);", ["Q"]).fetchall()
    con.execute("SELECT sovra_register_property(?, ?, ?);", ["Q", "col_0", "col_0"]).fetchall()
    con.execute("SELECT sovra_register_relationship(?, ?, ?, ?);", ["Q", "owner", "Later", "FK:owner_id"]).fetchall()
    con.execute("SELECT sovra_register_concept(?, ?, ?, ?);", ["Q", "old", "id", ""]).fetchall()
    con.execute("SELECT sovra_register_concept(?, ?, ?, ?);", ["Q", "Q", "a,b", "Base"]).fetchall()
    con.execute("SELECT sovra_register_relationship_property(?, ?);", ["owner", "transitive"]).fetchall()
    cat = catalog_of(con)
    assert cat["concepts"] == {"Q": {"table": "Q", "key_columns": ["a", "b"], "parents": ["Base"], "synthetic": True}}
    assert cat["views"] == {"Q": "SELECT 1 AS col_0"}
    assert cat["relationship_properties"] == {"owner": ["transitive"]}


def test_constraints_come_back_as_one_json_object(sovra_con):
    assert sovra_con.execute("SELECT sovra_get_constraints();").fetchall() == [("{}",)]
    sovra_con.execute("SELECT sovra_register_constraint(?, ?)", ["positive", "SELECT * FROM t WHERE x < 0;"]).fetchall()
    sovra_con.execute("SELECT sovra_register_constraint(?, ?)", ['say "hi"', "SELECT 'a\\b'"]).fetchall()
    text = sovra_con.execute("SELECT sovra_get_constraints();").fetchone()[0]
    assert json.loads(text) == {"positive": "SELECT * FROM t WHERE x < 0;", 'say "hi"': "SELECT 'a\\b'"}


REL_OK = ("A", "r0", "B", "FK:b_id")


@pytest.mark.parametrize(
    "function, good, bad, expected",
    [
        ("sovra_register_relationship", REL_OK, ("A", "r", "B", "JT:li:kes:src:tgt"), "mapping text 'JT:li:kes:src:tgt'"),
        ("sovra_register_relationship", REL_OK, ("A", "r", "B", "JT:likes:src:tgt@qx"), "flags 'qx'"),
        ("sovra_register_relationship", REL_OK, ("A", "r", "", "JT:likes:src:tgt"), "target concept is empty"),
        ("sovra_register_relationship", REL_OK, ("A", "r", "B", "JV:p:item:price"), "target concept is 'B'"),
        ("sovra_register_relationship", REL_OK, ("A", "r", "B", "XY:col"), "unknown form"),
        ("sovra_register_relationship_property", ("r", "symmetric"), ("r", "commutative"), "unknown property kind 'commutative'"),
        ("sovra_register_concept", ("A", "a", "id", ""), ("B", "b", "x,,y", ""), "key column list 'x,,y'"),
        ("sovra_register_concept", ("A", "a", "id", ""), ("B", "b", "id", None), "argument 4 is NULL"),
    ],
)
def test_a_refused_row_fails_the_statement_with_a_sentence_naming_function_and_value(sovra_con, function, good, bad, expected):
    with pytest.raises(duckdb.Error) as info:
        batch(sovra_con, function, [good, bad])
    message = str(info.value)
    assert function + ": " in message and expected in message


# --- settings --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "statement, setting, expected",
    [
        ("SET enable_sovra_join = false;", "enable_sovra_join", False),
        ("SET enable_sovra_join=true", "enable_sovra_join", True),
        ("SET sovra_no_asserted_key_elimination=true", "sovra_no_asserted_key_elimination", True),
        ("SET sovra_no_asserted_key_elimination = false;", "sovra_no_asserted_key_elimination", False),
        ("SET sovra_onnxruntime_override_path = '/opt/ort/libonnxruntime.so';", "sovra_onnxruntime_override_path", "/opt/ort/libonnxruntime.so"),
    ],
)
def test_settings_accept_both_statement_forms(sovra_con, statement, setting, expected):
    sovra_con.execute(statement)
    assert sovra_con.execute("SELECT current_setting(?)", [setting]).fetchone()[0] == expected


def test_settings_have_their_defaults(sovra_con):
    row = sovra_con.execute(
        "SELECT current_setting('enable_sovra_join'), current_setting('sovra_no_asserted_key_elimination'), "
        "current_setting('sovra_onnxruntime_override_path')"
    ).fetchone()
    assert row == (True, False, "")


# --- foreign keys ----------------------------------------------------------------------------


@pytest.fixture
def shop(sovra_con):
    sovra_con.execute(
        "CREATE TABLE customer (id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, region VARCHAR);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, referrer_id INTEGER);"
        "INSERT INTO orders VALUES (10, 1, NULL), (11, 2, 1);"
    )
    return sovra_con


def register_fk(con, *args):
    return con.execute("SELECT sovra_register_fk(?, ?, ?, ?);", list(args)).fetchall()


def test_fk_refuses_orphans_until_the_parent_rows_exist(shop):
    with pytest.raises(duckdb.Error, match='"orders"."customer_id" does not reference "customer"."id": 2 child value'):
        register_fk(shop, "orders", "customer_id", "customer", "id")
    shop.execute("INSERT INTO customer VALUES (1, 'a', 'x')")
    with pytest.raises(duckdb.Error, match="does not reference.*: 1 child value"):
        register_fk(shop, "orders", "customer_id", "customer", "id")
    shop.execute("INSERT INTO customer VALUES (2, 'b', 'y')")
    assert register_fk(shop, "orders", "customer_id", "customer", "id") == [(True,)]
    assert register_fk(shop, "ORDERS", "Referrer_Id", "Customer", "ID") == [(True,)]  # NULLs are not orphans
    assert register_fk(shop, "orders", "customer_id", "customer", "id") == [(True,)]  # upsert
    keys = {(k["child_table"].lower(), k["child_column"].lower()): k["total"] for k in catalog_of(shop)["foreign_keys"]}
    assert keys == {("orders", "customer_id"): True, ("orders", "referrer_id"): False}


@pytest.mark.parametrize(
    "args, expected",
    [
        (("orders", "customer_id", "customer", "region"), "no PRIMARY KEY or UNIQUE constraint"),
        (("missing", "customer_id", "customer", "id"), 'the child table "missing" does not exist'),
        (("orders", "missing", "customer", "id"), 'has no column "missing"'),
        (("orders", "customer_id", "missing", "id"), 'the parent table "missing" does not exist'),
        (("orders", "customer_id", "customer", "missing"), 'has no column "missing"'),
        (("orders", "", "customer", "id"), "the child column is empty"),
    ],
)
def test_fk_structural_refusals_never_say_does_not_reference(shop, args, expected):
    with pytest.raises(duckdb.Error) as info:
        register_fk(shop, *args)
    message = str(info.value)
    assert "sovra_register_fk: " in message and expected in message
    assert "does not reference" not in message


@pytest.mark.parametrize("schema", ["main", "Side Schema"])
@pytest.mark.parametrize("parent, child", [("Maker", "Part"), ("dot.ted maker", "part, \"the\" child"),
                                           ('quo"ted', "o'part")])
def test_fk_finds_columns_of_oddly_named_tables(sovra_con, schema, parent, child):
    """The look-up of each column (its spelling, whether it may be NULL) for names with quotes, dots, spaces."""
    def q(name):
        return '"' + name.replace('"', '""') + '"'

    place = "" if schema == "main" else q(schema) + "."
    if schema != "main":
        sovra_con.execute("CREATE SCHEMA " + q(schema))
    sovra_con.execute(
        f"CREATE TABLE {place}{q(parent)} (\"Key\" INTEGER PRIMARY KEY);"
        f"CREATE TABLE {place}{q(child)} (\"Needed\" INTEGER NOT NULL, \"Maybe\" INTEGER);"
        f"INSERT INTO {place}{q(parent)} VALUES (1), (2); INSERT INTO {place}{q(child)} VALUES (1, NULL), (2, 3)"
    )
    assert register_fk(sovra_con, child.upper(), "needed", parent.lower(), "KEY") == [(True,)]
    with pytest.raises(duckdb.Error, match=r'"Maybe" does not reference .*"Key": 1 child value'):
        register_fk(sovra_con, child, "MAYBE", parent, "key")
    sovra_con.execute(f"INSERT INTO {place}{q(parent)} VALUES (3)")
    assert register_fk(sovra_con, child, "maybe", parent, "key") == [(True,)]
    with pytest.raises(duckdb.Error, match='has no column "missing"'):
        register_fk(sovra_con, child, "missing", parent, "key")
    keys = {k["child_column"].lower(): k["total"] for k in catalog_of(sovra_con)["foreign_keys"]}
    assert keys == {"needed": True, "maybe": False}


@pytest.fixture
def store(sovra_con):
    """Tables for foreign keys that hold, have orphans, point at no key, or cannot be compared; a second
    schema holds a table of a main-schema name with more rows."""
    sovra_con.execute(
        "CREATE TABLE customer (id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, region VARCHAR);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, referrer_id INTEGER, code VARCHAR);"
        "CREATE TABLE line (order_id INTEGER, label VARCHAR);"
        "CREATE SCHEMA side; CREATE TABLE side.customer (id INTEGER PRIMARY KEY);"
        "INSERT INTO customer VALUES (1, 'a', 'x'), (2, 'b', 'y'); INSERT INTO side.customer VALUES (1), (2), (3);"
        "INSERT INTO orders VALUES (10, 1, NULL, 'a'), (11, 2, 1, 'b'), (12, 2, 3, NULL);"
        "INSERT INTO line VALUES (10, 'x'), (99, NULL), (11, 'y');"
    )
    return sovra_con


def _hand_verdict(con, child, column, parent, key):
    """What registering one foreign key must give, found by plain SQL: ("ok", child NOT NULL) or
    ("refused", a text of the refusal)."""
    def table(name):
        rows = con.execute(
            "SELECT schema_name, table_name FROM duckdb_tables() WHERE lower(table_name) = lower(?) "
            "ORDER BY schema_name = current_schema() DESC, schema_name LIMIT 1", [name]).fetchall()
        return rows[0] if rows else None

    def col(place, name):
        rows = con.execute(
            "SELECT column_name, NOT is_nullable FROM duckdb_columns() WHERE schema_name = ? AND table_name = ? "
            "AND lower(column_name) = lower(?)", [place[0], place[1], name]).fetchall()
        return rows[0] if rows else None

    if "" in (child, column, parent, key):
        return "refused", "is empty"
    found = table(child)
    if found is None:
        return "refused", 'the child table "%s" does not exist' % child
    child_col = col(found, column)
    if child_col is None:
        return "refused", 'has no column "%s"' % column
    parent_found = table(parent)
    if parent_found is None:
        return "refused", 'the parent table "%s" does not exist' % parent
    parent_col = col(parent_found, key)
    if parent_col is None:
        return "refused", 'has no column "%s"' % key
    keyed = con.execute(
        "SELECT count(*) FROM duckdb_constraints() WHERE schema_name = ? AND table_name = ? AND constraint_type "
        "IN ('PRIMARY KEY', 'UNIQUE') AND constraint_column_names = [?]",
        [parent_found[0], parent_found[1], parent_col[0]]).fetchone()[0]
    if not keyed:
        return "refused", "no PRIMARY KEY or UNIQUE constraint"
    c = '"%s"."%s"' % found, '"%s"' % child_col[0]
    p = '"%s"."%s"' % parent_found, '"%s"' % parent_col[0]
    try:
        orphans = con.execute(
            "SELECT count(*) FROM %s AS c WHERE c.%s IS NOT NULL AND NOT EXISTS (SELECT 1 FROM %s AS p WHERE p.%s = c.%s)"
            % (c[0], c[1], p[0], p[1], c[1])).fetchone()[0]
    except duckdb.Error:
        return "refused", "could not compare the child values with the parent rows"
    if orphans:
        return "refused", "does not reference %s.%s: %d child value" % ('"%s"' % parent_found[1], p[1], orphans)
    return "ok", child_col[1]


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param([("orders", "customer_id", "customer", "id"), ("orders", "code", "customer", "code"),
                      ("line", "order_id", "orders", "id")], id="holds-holds-orphans"),
        pytest.param([("ORDERS", "Customer_ID", "Customer", "ID"), ("line", "label", "customer", "code"),
                      ("orders", "referrer_id", "customer", "id")], id="holds-orphans-orphans-in-another-schema"),
        pytest.param([("orders", "customer_id", "customer", "id"), ("orders", "code", "customer", "region")],
                     id="holds-no-key"),
        pytest.param([("orders", "customer_id", "customer", "id"), ("orders", "missing", "customer", "id"),
                      ("missing", "customer_id", "customer", "id")], id="holds-missing-column-missing-table"),
        pytest.param([("orders", "customer_id", "missing", "id"), ("orders", "customer_id", "customer", "id")],
                     id="missing-parent-first"),
        pytest.param([("orders", "customer_id", "customer", "id"), ("orders", "", "customer", "id"),
                      ("orders", "customer_id", "customer", "missing")], id="holds-empty-missing-parent-column"),
        pytest.param([("orders", "id", "orders", "id"), ("line", "label", "customer", "id"),
                      ("orders", "customer_id", "customer", "id")], id="holds-cannot-compare-holds"),
        pytest.param([("orders", "customer_id", "customer", "id"), ("orders", "code", "customer", "code"),
                      ("orders", "customer_id", "customer", "id")], id="all-hold-one-twice"),
    ],
)
def test_fk_rows_of_one_statement_get_what_each_gets_alone(store, rows):
    """Several foreign keys in one statement, as the package sends them: the rows up to the first refused one
    are stored (with whether the child column is NOT NULL), and the statement fails with that row's own
    refusal, the one it gets alone; verdicts found by plain SQL."""
    verdicts = [_hand_verdict(store, *row) for row in rows]
    first_refused = next((i for i, v in enumerate(verdicts) if v[0] == "refused"), None)
    stored_rows = rows if first_refused is None else rows[:first_refused]
    expected = {(r[0].lower(), r[1].lower()): v[1] for r, v in zip(stored_rows, verdicts)}
    if first_refused is None:
        assert batch(store, "sovra_register_fk", rows) == [(True,)] * len(rows)
    else:
        with pytest.raises(duckdb.Error) as info:
            batch(store, "sovra_register_fk", rows)
        message = str(info.value)
        assert "sovra_register_fk: " in message and verdicts[first_refused][1] in message, message
        assert ("does not reference" in message) == ("does not reference" in verdicts[first_refused][1])
    stored = {(k["child_table"].lower(), k["child_column"].lower()): k["total"] for k in catalog_of(store)["foreign_keys"]}
    assert stored == expected
    if first_refused is not None:
        store.execute("SELECT sovra_clear_catalog()").fetchall()
        with pytest.raises(duckdb.Error) as alone:
            register_fk(store, *rows[first_refused])
        assert str(alone.value) == message


def test_fk_accepts_a_unique_parent_column(shop):
    shop.execute("INSERT INTO customer VALUES (1, 'a', 'x'); CREATE TABLE visit (customer_code VARCHAR)")
    shop.execute("INSERT INTO visit VALUES ('a'), (NULL)")
    assert register_fk(shop, "visit", "customer_code", "customer", "code") == [(True,)]


def test_clear_empties_the_catalog_and_keeps_foreign_keys(shop):
    shop.execute("INSERT INTO customer VALUES (1, 'a', 'x'), (2, 'b', 'y')")
    register_fk(shop, "orders", "customer_id", "customer", "id")
    shop.execute("SELECT sovra_register_concept(?, ?, ?, ?);", ["Order", "orders", "id", ""]).fetchall()
    shop.execute("SELECT sovra_register_property(?, ?, ?);", ["Order", "id", "id"]).fetchall()
    shop.execute("SELECT sovra_register_view(?, ?)", ["V", "SELECT 1"]).fetchall()
    shop.execute("SELECT sovra_register_constraint(?, ?)", ["c", "SELECT 1"]).fetchall()
    assert shop.execute("SELECT sovra_clear_catalog();").fetchall() == [(True,)]
    cat = catalog_of(shop)
    assert (cat["concepts"], cat["properties"], cat["views"], cat["constraints"]) == ({}, [], {}, {})
    assert [(k["child_table"], k["child_column"], k["total"]) for k in cat["foreign_keys"]] == [("orders", "customer_id", True)]
    assert shop.execute("SELECT sovra_get_constraints();").fetchall() == [("{}",)]


def test_catalog_calls_work_on_a_read_only_database(tmp_path, sovra_extension_path):
    path = tmp_path / "ro.db"
    setup = duckdb.connect(str(path))
    setup.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid INTEGER); INSERT INTO p VALUES (1); INSERT INTO c VALUES (1)")
    setup.close()
    con = duckdb.connect(str(path), read_only=True, config={"allow_unsigned_extensions": "true"})
    try:
        con.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
        assert con.execute("SELECT sovra_clear_catalog();").fetchall() == [(True,)]
        assert batch(con, "sovra_register_concept", [("P", "p", "id", ""), ("C", "c", "id", "")]) == [(True,), (True,)]
        assert register_fk(con, "c", "pid", "p", "id") == [(True,)]
    finally:
        con.execute("SELECT sovra_release()").fetchall()
        con.close()


# --- edges -----------------------------------------------------------------------------------


def test_add_edge_learns_every_row_and_answers_false_for_null_values(sovra_con):
    con = sovra_con
    assert con.execute("SELECT sovra_add_edge(?, ?, ?, ?, ?)", ["t", "a", "b", "1", "2"]).fetchall() == [(True,)]
    assert con.execute("SELECT sovra_add_edge(?, ?, ?, ?, ?)", ["t", "a", "b", None, "2"]).fetchall() == [(False,)]
    con.execute("CREATE TABLE e AS SELECT range AS x, CASE WHEN range % 3 = 0 THEN NULL ELSE range + 1 END AS y FROM range(5000)")
    rows = con.execute(
        "SELECT sovra_add_edge(?, ?, ?, CAST(x AS VARCHAR), CAST(y AS VARCHAR)) FROM e ORDER BY x", ["e", "x", "y"]
    ).fetchall()
    assert rows == [(x % 3 != 0,) for x in range(5000)]


@pytest.mark.parametrize(
    "rows",
    [
        # the entry changes from row to row, as a VALUES list of several announcements gives
        [("t", "a", "b", "1", "2"), ("u", "a", "b", "1", "2"), ("t", "b", "a", "2", "1"), ("t", "a", "b", "1", "2")],
        # a NULL in any of the five places answers false and leaves the neighbours alone
        [("t", "a", "b", "1", None), (None, "a", "b", "1", "2"), ("t", None, "b", "1", "2"), ("t", "a", "b", "3", "4")],
        [("t", "a", None, "1", "2"), ("t", "a", "b", None, None), ("", "", "", "", "")],
    ],
)
def test_add_edge_answers_each_row_of_a_mixed_batch(sovra_con, rows):
    expected = [(None not in row,) for row in rows]
    assert batch(sovra_con, "sovra_add_edge", rows) == expected


def test_add_edge_answers_every_row_of_parallel_chunks_in_both_orientations(sovra_con):
    con = sovra_con
    con.execute("SET threads = 8")
    con.execute(
        "CREATE TABLE pairs AS SELECT range // 3 AS item, CASE WHEN range % 101 = 0 THEN NULL "
        "ELSE 't' || (range % 1000) END AS tag FROM range(300000)"
    )
    expected = con.execute("SELECT count(*) FILTER (WHERE tag IS NOT NULL), count(*) FILTER (WHERE tag IS NULL) FROM pairs").fetchone()
    for first, second in (("item", "tag"), ("tag", "item"), ("item", "tag")):
        sql = (
            "SELECT count(*) FILTER (WHERE ok), count(*) FILTER (WHERE NOT ok) FROM (SELECT sovra_add_edge(?, ?, ?, "
            "CAST(%s AS VARCHAR), CAST(%s AS VARCHAR)) AS ok FROM pairs)" % (first, second)
        )
        assert con.execute(sql, ["pairs", first, second]).fetchone() == expected


@pytest.mark.parametrize(
    "first, second, both_ways",
    [
        ("42::BIGINT", "7::INTEGER", "true"),
        ("'a'", "uuid()", "true"),
        ("DATE '2024-02-29'", "12.50::DECIMAL(9, 2)", "false"),
        ("[1, 2]", "{'k': 'v'}", "true"),
        ("NULL::BIGINT", "7", "true"),
        ("42", "NULL::VARCHAR", "true"),
        ("42", "7", "NULL::BOOLEAN"),
    ],
)
def test_add_edge_takes_values_in_their_own_types_both_ways(sovra_con, first, second, both_ways):
    """The form a write's own statement sends: the values uncast, both directions in one call. It
    answers true for a complete row and false for one with a NULL anywhere, as the text form does."""
    complete = "NULL" not in (first + second + both_ways)
    sql = "SELECT sovra_add_edge('t', 'a', 'b', %s, %s, %s)" % (first, second, both_ways)
    assert sovra_con.execute(sql).fetchall() == [(complete,)]


def test_add_edge_in_their_own_types_answers_every_row_of_parallel_chunks(sovra_con):
    con = sovra_con
    con.execute("SET threads = 8")
    con.execute(
        "CREATE TABLE pairs AS SELECT range // 3 AS item, CASE WHEN range % 101 = 0 THEN NULL "
        "ELSE DATE '2000-01-01' + CAST(range % 1000 AS INTEGER) END AS day FROM range(300000)"
    )
    expected = con.execute("SELECT count(*) FILTER (WHERE day IS NOT NULL), count(*) FILTER (WHERE day IS NULL) "
                           "FROM pairs").fetchone()
    sql = ("SELECT count(*) FILTER (WHERE ok), count(*) FILTER (WHERE NOT ok) FROM (SELECT "
           "sovra_add_edge('pairs', 'item', 'day', item, day, true) AS ok FROM pairs)")
    assert con.execute(sql).fetchone() == expected


# --- compile state ---------------------------------------------------------------------------


def test_compile_state_starts_clear_and_is_kept_per_connection(sovra_con):
    con = sovra_con
    # A TEMP table of the caller: the pseudo-table runs in the caller's own statement.
    con.execute("CREATE TEMP TABLE person (id INTEGER PRIMARY KEY, name VARCHAR); INSERT INTO person VALUES (1, 'ann')")
    con.execute("SELECT sovra_register_concept(?, ?, ?, ?);", ["Person", "person", "id", ""]).fetchall()
    con.execute("SELECT sovra_register_property(?, ?, ?);", ["Person", "name", "name"]).fetchall()
    other = con.cursor()
    assert con.execute("SELECT sovra_last_compile_was_contradiction(), sovra_asserted_key_compile_count()").fetchall() == [(False, 0)]
    plain = "[9,,,[10,,,[7,n,,[1,name,p]]][11,,,][12,,,][13,,,[0,p,Person]]]"
    assert con.execute('SELECT * FROM "sovra_query_' + plain + '"').fetchall() == [("ann",)]
    assert con.execute("SELECT sovra_last_compile_was_contradiction()").fetchall() == [(False,)]
    tree = "[9,,,[10,,,[7,n,,[1,name,p]]][11,,,[2,%3D%3D,,[5,,1][5,,2]]][12,,,][13,,,[0,p,Person]]]"
    assert con.execute('SELECT * FROM "sovra_query_' + tree + '"').fetchall() == []
    assert con.execute("SELECT sovra_last_compile_was_contradiction()").fetchall() == [(True,)]
    assert other.execute("SELECT sovra_last_compile_was_contradiction()").fetchall() == [(False,)]


def test_compile_errors_surface_as_duckdb_errors(sovra_con):
    with pytest.raises(duckdb.Error, match="syntax-tree text"):
        sovra_con.execute('SELECT * FROM "sovra_query_[9,,,"').fetchall()
    with pytest.raises(duckdb.Error, match="syntax-tree text"):
        sovra_con.execute("SELECT sovra_compile_ast(?)", ["[9"]).fetchall()


# --- lifetime --------------------------------------------------------------------------------


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
def test_released_databases_free_their_worker_threads(sovra_extension_path):
    before = thread_count()
    for _ in range(40):
        con = duckdb.connect(config={"allow_unsigned_extensions": "true", "threads": "4"})
        con.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
        con.execute("SELECT sovra_register_concept('A', 'a', 'id', '')").fetchall()
        assert con.execute("SELECT sovra_release()").fetchall() == [(True,)]
        con.close()
    # Each leaked database would keep its 3 extra worker threads.
    assert thread_count() <= before + 2


def test_release_waits_for_other_connections_and_then_refuses_sql(sovra_con):
    other = sovra_con.cursor()
    assert sovra_con.execute("SELECT sovra_release()").fetchall() == [(False,)]
    other.close()
    assert sovra_con.execute("SELECT sovra_release()").fetchall() == [(True,)]
    sovra_con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid INTEGER)")
    with pytest.raises(duckdb.Error, match="sovra_register_fk: .*connection to this database is closed"):
        register_fk(sovra_con, "c", "pid", "p", "id")
    assert sovra_con.execute("SELECT sovra_register_concept('A', 'a', 'id', '')").fetchall() == [(True,)]
