"""Schema registration and catalog resync against the real sovra extension."""

import json

import pytest

from kelvo_duckdb.catalog import Catalog
from kelvo_duckdb.compiler.catalog_sync import _model_in_step, register_cte_concept, sync_catalog_to_cpp
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Float, Integer, String


def catalog_of(model):
    """The extension's catalog as JSON, read without issuing pending registrations first."""
    rows = model.con.execute_catalog_neutral("SELECT sovra_debug_catalog()").fetchall()
    return json.loads(rows[0][0])


def relationships(cat):
    return {(r["source"], r["member"]): (r["target"], r["mapping"]) for r in cat["relationships"]}


def properties(cat):
    return {(p["concept"], p["member"]): p["column"] for p in cat["properties"]}


def fks(cat):
    return {(f["child_table"], f["child_column"]): (f["parent_table"], f["parent_column"]) for f in cat["foreign_keys"]}


def columns(model, table):
    return model.con.execute_catalog_neutral(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]
    ).fetchall()


def build_model(model):
    person = model.Concept("Person", identify_by={"code": String})
    pair = model.Concept("Pair", identify_by={"a": String, "b": Integer})
    thing = model.Concept("Thing")
    model.Concept("SubThing", extends=[thing])
    model.Property(f"{thing} has {Integer:age}", required=True)
    model.Property(f"{thing} has {person:owner}")
    model.Property(f"{thing} rates {person:rated} with {Float:score}", mapped_to=JoinTable("ratings", "thing_id", "person_id"))
    model.Property(f"{thing} likes {pair:liked}", mapped_to=JoinTable("likes", "src", "tgt", False, False))
    model.constraints["no_old"] = "SELECT * FROM thing WHERE age > 200"
    return person, pair, thing


@pytest.fixture
def model(sovra_extension_path, tmp_path):
    from kelvo_duckdb.model import Model

    return Model(db_path=str(tmp_path / "m.db"))


def test_declarations_of_every_storage_kind(model):
    build_model(model)
    assert columns(model, "person") == [("code", "VARCHAR")]
    assert columns(model, "pair") == [("a", "VARCHAR"), ("b", "BIGINT"), ("id", "VARCHAR")]
    assert columns(model, "thing") == [("id", "VARCHAR"), ("age", "BIGINT"), ("owner_id", "VARCHAR")]
    assert columns(model, "subthing") == [("id", "VARCHAR"), ("age", "BIGINT"), ("owner_id", "VARCHAR")]
    assert columns(model, "ratings") == [("thing_id", "VARCHAR"), ("person_id", "VARCHAR"), ("score", "DOUBLE")]
    assert columns(model, "likes") == [("src", "VARCHAR"), ("tgt", "VARCHAR")]

    model.con.execute("SELECT 1").fetchall()  # issues the pending registrations
    cat = catalog_of(model)
    assert cat["concepts"]["Pair"]["key_columns"] == ["a", "b"]
    assert cat["concepts"]["SubThing"]["parents"] == ["Thing"]
    assert properties(cat)[("SubThing", "age")] == "age"
    rels = relationships(cat)
    assert rels[("Thing", "owner")] == ("Person", "FK:owner_id")
    assert rels[("SubThing", "owner")] == ("Person", "FK:owner_id")
    assert rels[("Thing", "score")][1].startswith("JT:ratings:thing_id:person_id#score")
    assert rels[("Thing", "liked")] == ("Pair", "JT:likes:src:tgt")
    assert fks(cat)[("thing", "owner_id")] == ("person", "code")
    # the generated composite id has no uniqueness constraint: the key is refused and recorded
    assert ("likes", "tgt", "pair", "id") in [e["params"] for e in model._fk_registration_failures]


def test_full_resync_restores_what_another_model_cleared(model, tmp_path):
    from kelvo_duckdb.model import Model

    build_model(model)
    sync_catalog_to_cpp(model)
    assert "Person" in catalog_of(model)["concepts"]
    assert _model_in_step(model)  # the resync's own clear did not invalidate the epoch

    other = Model(db_path=str(tmp_path / "m.db"))  # loading the extension clears the shared catalog
    assert catalog_of(other)["concepts"] == {}
    assert Catalog(model).get_constraints() == {}

    assert not _model_in_step(model)
    sync_catalog_to_cpp(model)
    assert _model_in_step(model)
    cat = catalog_of(model)
    assert set(cat["concepts"]) == {"Person", "Pair", "Thing", "SubThing"}
    assert relationships(cat)[("SubThing", "score")][0] == "Person"
    assert Catalog(model).get_constraints() == {"no_old": "SELECT * FROM thing WHERE age > 200"}
    # the foreign-key store survives the clear
    assert fks(cat)[("thing", "owner_id")] == ("person", "code")


def test_refused_fk_is_retried_once_parent_rows_exist(model):
    model.con.execute("CREATE TABLE visits (person_id VARCHAR, place_id VARCHAR)")
    model.con.execute("INSERT INTO visits VALUES ('p1', 'x1')")
    person = model.Concept("Person", identify_by={"code": String})
    place = model.Concept("Place", identify_by={"pid": String})
    model.Property(f"{person} visited {place:visited}", mapped_to=JoinTable("visits", "person_id", "place_id", False, False))
    model.con.execute("SELECT 1").fetchall()
    refused = {e["params"]: e["error"] for e in model._fk_registration_failures}
    assert "does not reference" in refused[("visits", "person_id", "person", "code")]
    assert ("visits", "person_id") not in fks(catalog_of(model))

    model.con.execute("INSERT INTO person VALUES ('p1')")
    model.con.execute("INSERT INTO place VALUES ('x1')")
    sync_catalog_to_cpp(model, force=True)
    assert "_fk_registration_failures" not in vars(model)
    assert fks(catalog_of(model))[("visits", "person_id")] == ("person", "code")
    assert model._schema_dirty is False


def test_cte_concept_is_registered_as_synthetic(model):
    from kelvo_duckdb.concept import Concept

    model.con.execute("SELECT 1").fetchall()
    dirty = model._schema_dirty
    q = Concept(model, "Q_1", table_name="q_1", sync=False)
    col = type("Col", (), {"column_name": "col_0"})()
    register_cte_concept(model, q, {"col_0": col})
    cat = catalog_of(model)
    assert cat["concepts"]["Q_1"]["synthetic"] is True
    assert properties(cat)[("Q_1", "col_0")] == "col_0"
    assert model._schema_dirty == dirty


# --- a model on a database of its own: its first query sends nothing its declarations already sent ----------


@pytest.fixture
def private(sovra_extension_path, monkeypatch):
    from kelvo_duckdb.model import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = Model()
    yield m
    m.close()


def clears_logged(model):
    # The pattern is built in SQL: a statement naming the clear function is taken for a registration.
    return model.con.execute_catalog_neutral(
        "SELECT count(*) FROM duckdb_logs WHERE message ILIKE '%sovra_' || 'clear_catalog()%'").fetchall()[0][0]


def held_catalog(model):
    """The extension's catalog, without its change counter."""
    held = catalog_of(model)
    held.pop("version")
    return held


def full_resync_catalog(model):
    """The catalog a clear and a registration of the whole model leave."""
    vars(model).pop("_catalog_mirror", None)
    vars(model).pop("_catalog_registered", None)
    sync_catalog_to_cpp(model, force=True)
    return held_catalog(model)


# What runs between the declarations (their registrations sent by the load) and the first query; whether the
# first query then clears and registers the catalog again.
BETWEEN = [
    ("nothing", None, False),
    ("a clear through the connection", "SELECT sovra_clear_catalog()", True),
    ("a registration through the connection", "SELECT sovra_register_concept('P', 'elsewhere', 'id', '')", True),
    ("a registration through a cursor", "cursor:SELECT sovra_register_property('P', 'x', 'y')", True),
]


@pytest.mark.parametrize("what, statement, resyncs", BETWEEN, ids=[case[0] for case in BETWEEN])
def test_first_query_of_a_private_model_resyncs_only_when_someone_else_registered(private, what, statement,
                                                                                  resyncs):
    m = private
    P = m.Concept("P", identify_by={"id": Integer})
    m.Property(f"{P} has {Integer:x}")
    m.Property(f"{P} has {Integer:y}")
    m.define(P.new(id=1, x=2, y=7), P.new(id=2, x=-1, y=8))
    m.con.execute("CALL enable_logging('QueryLog')")
    if statement is not None and statement.startswith("cursor:"):
        cursor = m.con.cursor()
        cursor.execute(statement[len("cursor:"):]).fetchall()
        cursor.close()
    elif statement is not None:
        m.con.execute(statement).fetchall()
    before = clears_logged(m)
    p = P.ref()
    got = m.where(p.x > 0).select(p.id, p.x, p.y).to_df()
    assert (clears_logged(m) > before) is resyncs
    expected = m.con.execute("SELECT id, x, y FROM p WHERE x > 0 ORDER BY id").fetchall()
    assert [tuple(r) for r in got.sort_values("id").itertuples(index=False)] == expected == [(1, 2, 7)]
    held = held_catalog(m)
    assert held == full_resync_catalog(m)


def _plain_members(m, P, Q):
    m.Property(f"{P} has {Integer:z}")
    m.define(Q.new(code="a", w=1.5), P.new(id=3, x=4, z=5))
    p, q = P.ref(), Q.ref()
    return [(m.where(p.z > 0).select(p.id, p.x, p.z), "SELECT id, x, z FROM p WHERE z > 0"),
            (m.where(q.w > 1).select(q.code, q.w), "SELECT code, w FROM q WHERE w > 1")]


def _relationship_with_a_key(m, P, Q):
    m.Property(f"{P} has {Q:owner}")
    m.define(Q.new(code="a", w=1.5), P.new(id=3, x=4, owner=Q.new(code="a")))
    p, q = P.ref(), Q.ref()
    return [(m.where(p.owner(q)).select(p.id, q.code, q.w),
             "SELECT p.id, q.code, q.w FROM p JOIN q ON p.owner_id = q.code")]


LATER = [("plain members", _plain_members), ("a relationship with a key", _relationship_with_a_key)]


@pytest.mark.parametrize("what, declare", LATER, ids=[case[0] for case in LATER])
def test_declarations_after_the_first_query_answer_from_the_catalog_a_resync_would_send(private, what, declare):
    m = private
    P = m.Concept("P", identify_by={"id": Integer})
    m.Property(f"{P} has {Integer:x}")
    m.define(P.new(id=1, x=2))
    p = P.ref()
    assert m.where(p.x > 0).select(p.id).to_df()["id"].tolist() == [1]
    Q = m.Concept("Q", identify_by={"code": String})
    m.Property(f"{Q} has {Float:w}")
    queries = declare(m, P, Q)
    got = [query.to_df() for query, _ in queries]
    for frame, (_, oracle) in zip(got, queries):
        expected = m.con.execute(oracle).fetchall()
        assert [tuple(r) for r in frame.itertuples(index=False)] == expected and len(expected) == 1
    held = held_catalog(m)
    assert held == full_resync_catalog(m)


# --- a write between two queries: the compiled text and the catalog's registrations are kept unless a table changed


def logged(model, function):
    """How many statements naming ``function`` the query log holds (the pattern built in SQL, so this
    statement is not among them)."""
    return model.con.execute_catalog_neutral(
        "SELECT count(*) FROM duckdb_logs WHERE message ILIKE '%' || ? || '(%'", [function]).fetchall()[0][0]


def _raw_cursor_adds_a_column(m, P):
    cursor = m.con.raw_connection.cursor()
    cursor.execute("ALTER TABLE p ADD COLUMN w BIGINT")
    cursor.close()
    m.define(P.new(id=3, x=5))


def _caller_s_transaction(m, P):
    m.con.begin()
    m.define(P.new(id=3, x=5))
    m.con.commit()


# What runs between the first query and an equal one built anew; whether that one compiles again. The
# rules' evaluation never clears the catalog for it: the catalog holds the model's last registrations, and
# only what moved since is registered on top.
WRITES = [
    ("a define of one more row", lambda m, P: m.define(P.new(id=3, x=5)), False),
    ("two defines", lambda m, P: (m.define(P.new(id=3, x=5)), m.define(P.new(id=4, x=-2))), False),
    ("a column added through the connection, then a define",
     lambda m, P: (m.con.execute("ALTER TABLE p ADD COLUMN w BIGINT"), m.define(P.new(id=3, x=5))), True),
    ("a column added through a raw cursor, then a define", _raw_cursor_adds_a_column, True),
    ("a define inside the caller's transaction", _caller_s_transaction, True),
]


@pytest.mark.parametrize("what, write, again", WRITES, ids=[case[0] for case in WRITES])
def test_a_write_keeps_the_compiled_text_only_while_no_table_changed_and_the_catalog_always(private, what, write,
                                                                                            again):
    m = private
    m.con.execute("CALL enable_logging('QueryLog')")
    P = m.Concept("P", identify_by={"id": Integer})
    m.Property(f"{P} has {Integer:x}")
    m.Property(f"{P} has {Integer:y}")
    m.define(P.new(id=1, x=2), P.new(id=2, x=-1))
    p = P.ref()
    m.where(p.x > 0).define(p.y(p.x + 1))
    m.where(p.x > 0).select(p.id, p.x, p.y).to_df()
    compiles, clears = logged(m, "sovra_compile_ast_noted"), logged(m, "sovra_clear_catalog")
    write(m, P)
    got = m.where(p.x > 0).select(p.id, p.x, p.y).to_df()
    assert (logged(m, "sovra_compile_ast_noted") > compiles) is again
    assert logged(m, "sovra_clear_catalog") == clears
    expected = m.con.execute("SELECT id, x, x + 1 FROM p WHERE x > 0 ORDER BY id").fetchall()
    assert [tuple(r) for r in got.sort_values("id").itertuples(index=False)] == expected
    assert expected == [(1, 2, 3), (3, 5, 6)]
    assert held_catalog(m) == full_resync_catalog(m)
