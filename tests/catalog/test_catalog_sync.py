import threading

import duckdb
import pytest

from kelvo_duckdb.catalog import Catalog
from kelvo_duckdb.compiler import catalog_sync as cs
from kelvo_duckdb.generations import GENERATIONS
from kelvo_duckdb.compiler.catalog_sync import (
    _bump_sync_epoch,
    _catalog_lock,
    _connection_lock,
    _database_key,
    _model_in_step,
    _retry_recorded_fk_failures,
    invalidate_sync_epoch,
    register_cte_concept,
    sync_catalog_to_cpp,
)
from kelvo_duckdb.proxy import ConnectionProxy
from kelvo_duckdb.relationship import ForeignKey
from kelvo_duckdb.types import Float, String
from test_catalog_standin import FlushingConnection, Holder, RecordingConnection, StandInCatalog, model_holder


class PlanCache:
    def __init__(self):
        self.cleared = 0

    def clear(self):
        self.cleared += 1


def member(column, c2c=False, exists=True, **kw):
    return Holder(
        is_concept_to_concept=c2c,
        column_name=column,
        _column_exists=lambda table, col: exists,
        **kw,
    )


def concept(name, keys=(), properties=None, extends=(), **kw):
    scheme = {k: None for k in keys}
    return Holder(
        _concept_name=name,
        table_name=name.lower(),
        extends=list(extends),
        properties=dict(properties or {}),
        get_identity_scheme=lambda: dict(scheme),
        **kw,
    )


@pytest.fixture
def cat():
    # Its functions call back into it: the connection is closed here, as nothing else would free its database.
    cat = StandInCatalog()
    yield cat
    cat.con.close()


@pytest.fixture
def model(cat):
    return model_holder(
        con=RecordingConnection(cat.con),
        concepts=[],
        views={},
        constraints={},
        _plan_cache=PlanCache(),
        schema_dirty=True,
    )


# --- sync epoch ---------------------------------------------------------------


def test_bump_returns_its_own_value_under_contention():
    results = []
    threads = [threading.Thread(target=lambda: results.append(_bump_sync_epoch())) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 16 and max(results) <= GENERATIONS.sync_epoch


@pytest.mark.parametrize(
    "attrs, in_step",
    [
        ({}, False),
        ({"schema_dirty": False}, False),
        ({"schema_dirty": True, "synced_epoch": "now"}, False),
        ({"schema_dirty": False, "synced_epoch": "now"}, True),
    ],
)
def test_in_step_rule(attrs, in_step):
    attrs = {k: (GENERATIONS.sync_epoch if v == "now" else v) for k, v in attrs.items()}
    assert _model_in_step(model_holder(**attrs)) is in_step


def test_invalidate_puts_every_model_out_of_step():
    m = model_holder(schema_dirty=False, synced_epoch=GENERATIONS.sync_epoch)
    assert _model_in_step(m)
    invalidate_sync_epoch()
    assert not _model_in_step(m)


# --- full resync ------------------------------------------------------------------


def test_resync_registers_everything_in_order(cat, model):
    a = concept("A", keys=("code",), properties={"code": member("code_col"), "age": member("age")})
    b = concept("B", extends=[a], properties={"owner": member("owner_id", c2c=True, target_concept_name="A", mapped_to=ForeignKey("owner_id"))})
    cte = concept("Q", _is_cte_backed=True)
    model.concepts = [a, b, cte]
    model.views = {"V": "SELECT 1"}
    model.constraints = {"k": "SELECT 2"}
    extra = []
    model._extra_catalog_syncs = [lambda: extra.append(1)]
    sync_catalog_to_cpp(model)
    texts = [t for t in model.con.sql_texts() if t != "PRAGMA database_list"]
    assert texts[0] == "SELECT sovra_clear_catalog();"
    assert texts[1] == "SELECT sovra_register_view(?, ?)"
    assert texts[-1] == "SELECT sovra_register_constraint(?, ?)"
    assert cat.of("sovra_register_concept") == [
        ("A", "a", "code_col", ""),
        ("B", "b", "id", "A"),
        ("Q", "q", "id", ""),
    ]
    assert cat.of("sovra_mark_concept_synthetic") == [("Q",)]
    assert ("B", "owner", "A", "FK:owner_id") in cat.of("sovra_register_relationship")
    assert ("A", "age", "age") in cat.of("sovra_register_property")
    assert cat.of("sovra_register_fk") == []
    assert extra == [1] and model._plan_cache.cleared == 1
    assert model.state.schema_dirty is False and model.state.synced_epoch == GENERATIONS.sync_epoch
    # in step now: a second call sends nothing at all; a forced one clears and registers it all again
    n = len(model.con.statements)
    registered, clears = list(cat.calls), cat.clears
    sync_catalog_to_cpp(model)
    assert model.con.statements[n:] == []
    sync_catalog_to_cpp(model, force=True)
    assert cat.clears == clears + 1 and cat.calls[len(registered):] == registered


def test_inherited_member_without_column_is_skipped_for_the_subtype(cat, model):
    parent = concept("P", properties={"x": member("x")})
    child = concept("Ch", extends=[parent], properties={"x": member("x", exists=False), "y": member("y", exists=False)})
    model.concepts = [parent, child]
    sync_catalog_to_cpp(model, force=True)
    props = cat.of("sovra_register_property")
    assert ("P", "x", "x") in props and ("Ch", "x", "x") not in props
    assert ("Ch", "y", "y") in props  # an own member is registered even without its column


def test_other_models_clear_makes_the_next_sync_restore_the_catalog(cat, model):
    model.concepts = [concept("A")]
    model.views = {"V": "SELECT 1"}
    sync_catalog_to_cpp(model)
    before = len(cat.of("sovra_register_view"))
    Catalog(Holder(con=cat.con)).clear()  # another model on the same database
    sync_catalog_to_cpp(model)
    assert len(cat.of("sovra_register_view")) == before + 1
    assert cat.clears == 3


def test_failures_print_warnings_and_keep_the_model_out_of_step(cat, model, logged):
    cat.refuse[("sovra_register_view", "V")] = "view refused"
    cat.refuse[("sovra_register_constraint", "k")] = "constraint refused"
    cat.refuse[("sovra_register_concept", "A")] = "concept refused"

    def bad_extra():
        raise RuntimeError("extra broke")

    broken = concept("Broken")
    broken.get_identity_scheme = lambda: 1 / 0
    bad_member = member("z")
    del bad_member._column_exists
    model.concepts = [concept("A"), broken, concept("C", extends=[concept("P")], properties={"z": bad_member})]
    model.concepts[2].extends[0].properties = {"z": bad_member}
    model.views = {"V": "SELECT 1"}
    model.constraints = {"k": "SELECT 2"}
    model._extra_catalog_syncs = [bad_extra]
    sync_catalog_to_cpp(model)
    out = [line for line in logged().splitlines() if line.startswith("WARNING")]
    assert len(out) == 6
    assert "WARNING: failed to register view V: " in out[0] and "view refused" in out[0]
    assert out[1].startswith("WARNING: failed to register concept Broken: ")
    assert out[2].startswith("WARNING: failed to register property z on C: ")
    assert out[3].startswith("WARNING: failed to register sovra_register_concept('A', 'a', 'id', ''): ")
    assert out[4] == "WARNING: failed to re-run extra catalog sync: extra broke"
    assert out[5].startswith("WARNING: failed to re-register constraint k: ")
    assert model.state.schema_dirty is True and model.state.synced_epoch is None


def test_failing_clear_propagates_and_changes_nothing(cat, model):
    cat.fail_clear = True
    model.concepts = [concept("A")]
    epoch = GENERATIONS.sync_epoch
    with pytest.raises(Exception, match="clear refused"):
        sync_catalog_to_cpp(model)
    assert cat.calls == [] and GENERATIONS.sync_epoch == epoch and model.state.schema_dirty is True


def test_internal_clear_flag_is_set_only_around_the_clear(cat):
    seen = []

    class Con(FlushingConnection):
        # The connection proxy's own scope for a resync's clear.
        internal_catalog_clear = ConnectionProxy.internal_catalog_clear

        def execute(self, sql, params=None):
            seen.append((sql, vars(self).get("_sovra_internal_catalog_clear")))
            return FlushingConnection.execute(self, sql, params)

    m = model_holder(con=Con(cat.con), concepts=[concept("A")])
    sync_catalog_to_cpp(m)
    assert seen[0] == ("SELECT sovra_clear_catalog();", True)
    assert all(flag is None for _, flag in seen[1:])
    assert "_sovra_internal_catalog_clear" not in vars(m.con)


def test_resync_on_a_raw_duckdb_connection(cat):
    m = model_holder(con=cat.con, concepts=[concept("A")])
    sync_catalog_to_cpp(m)
    assert cat.of("sovra_register_concept") == [("A", "a", "id", "")]


# --- refused foreign keys ----------------------------------------------------------


def fk_entry(table, error):
    return {"params": (table, "c", "p", "id"), "error": error}


def test_fk_retry_registers_keys_whose_parents_arrived(cat, model):
    model._fk_registration_failures = [fk_entry("t1", "x does not reference y")]
    _retry_recorded_fk_failures(model)
    assert model.con.calls_of("sovra_register_fk") == [["t1", "c", "p", "id"]]
    assert cat.of("sovra_register_fk") == [("t1", "c", "p", "id")]
    assert "_fk_registration_failures" not in vars(model)


def test_fk_retry_keeps_structural_and_still_refused_keys(cat, model):
    cat.refuse[("sovra_register_fk", "t2")] = "parent column has no PRIMARY KEY"
    model._fk_registration_failures = [
        fk_entry("t1", "no PRIMARY KEY or UNIQUE constraint"),
        fk_entry("t2", "still does not reference"),
        {"params": ("t3", "c", "p", "id")},
    ]
    # Only the key refused for its rows is asked again; a structural refusal, or one with no error
    # recorded, is not.
    _retry_recorded_fk_failures(model)
    assert model.con.calls_of("sovra_register_fk") == [["t2", "c", "p", "id"]]
    record = model._fk_registration_failures
    assert [e["params"][0] for e in record] == ["t1", "t2", "t3"]
    assert "PRIMARY KEY" in record[1]["error"] and "does not reference" not in record[1]["error"]
    _retry_recorded_fk_failures(model)  # structural now: not asked again
    assert model.con.calls_of("sovra_register_fk") == [["t2", "c", "p", "id"]]


def test_fk_retry_uses_the_catalog_neutral_execute(cat):
    neutral = []

    class Con(FlushingConnection):
        def execute(self, sql, params=None):
            raise AssertionError("plain execute used")

        def execute_catalog_neutral(self, sql, params=None):
            neutral.append(sql)
            return cat.con.execute(sql, params)

    m = model_holder(con=Con(cat.con), _fk_registration_failures=[fk_entry("t", "does not reference")])
    _retry_recorded_fk_failures(m)
    assert neutral == ["SELECT sovra_register_fk(?, ?, ?, ?);"]


@pytest.mark.parametrize("record", [None, []])
def test_fk_retry_with_nothing_recorded_issues_nothing(model, record):
    if record is not None:
        model._fk_registration_failures = record
    _retry_recorded_fk_failures(model)
    assert model.con.statements == []


def test_refused_fk_recorded_at_flush_is_registered_by_the_next_resync(cat, model):
    from kelvo_duckdb.catalog_batch import drain, queue

    cat.refuse[("sovra_register_fk", "orders")] = '"orders"."c" does not reference "p"."id"'
    model.con = FlushingConnection(cat.con)
    model.concepts = [concept("A")]
    queue(model, "sovra_register_fk", ("orders", "c", "p", "id"))
    drain(model, model.con)
    assert model._fk_registration_failures[0]["params"] == ("orders", "c", "p", "id")
    del cat.refuse[("sovra_register_fk", "orders")]  # the parent rows were loaded
    sync_catalog_to_cpp(model, force=True)
    assert cat.of("sovra_register_fk") == [("orders", "c", "p", "id")]
    assert "_fk_registration_failures" not in vars(model)
    assert model.state.schema_dirty is False


def test_keys_that_stay_refused_do_not_keep_the_model_dirty(cat, model):
    cat.refuse[("sovra_register_fk", "orders")] = "still does not reference"
    model._fk_registration_failures = [fk_entry("orders", "does not reference")]
    sync_catalog_to_cpp(model)
    assert model.state.schema_dirty is False and model._fk_registration_failures


# --- compiler-internal concepts -----------------------------------------------------


def test_cte_concept_registers_directly_without_dirtying(cat, model):
    model.state.schema_dirty = False
    c = concept("Q1", keys=("a", "b"), extends=[concept("P")])
    props = {"col_0": Holder(column_name="col_0"), "x": Holder(column_name="x"), "y": Holder(column_name="y")}
    register_cte_concept(model, c, props)
    # What the catalog received, in order: the concept before its mark and its properties.
    assert cat.calls == [
        ("sovra_register_concept", "Q1", "q1", "id", ""),
        ("sovra_mark_concept_synthetic", "Q1"),
        ("sovra_register_property", "Q1", "col_0", "col_0"),
        ("sovra_register_property", "Q1", "x", "x"),
        ("sovra_register_property", "Q1", "y", "y"),
    ]
    assert model.state.schema_dirty is False and "_pending_catalog_batch" not in vars(model)


# The registrations sent, the refused one last: nothing after it.
@pytest.mark.parametrize("refused, sent", [
    (("sovra_register_concept", "Q1"), ["sovra_register_concept"]),
    (("sovra_register_property", "Q1"), ["sovra_register_concept", "sovra_mark_concept_synthetic",
                                         "sovra_register_property"])])
def test_cte_concept_stops_silently_at_first_failure(cat, model, refused, sent, capsys, logged):
    cat.refuse[refused] = "no"
    register_cte_concept(model, concept("Q1"), {"a": Holder(column_name="a"), "b": Holder(column_name="b")})
    assert [called for called, _ in model.con.catalog_calls()] == sent
    assert model.con.statements[len(sent):] == []  # nothing after the refused one
    assert capsys.readouterr().out == "" and logged() == ""


# --- locks ---------------------------------------------------------------------------


def test_database_key_is_shared_by_equal_database_lists(tmp_path):
    path = str(tmp_path / "x.db")
    a = Holder(con=duckdb.connect(path))
    b = Holder(con=a.con.cursor())
    c = Holder(con=duckdb.connect())
    assert _database_key(a) == _database_key(b) != _database_key(c)
    assert _catalog_lock(a) is _catalog_lock(b) is not _catalog_lock(c)


def test_failed_key_lookup_keeps_the_fallback_lock():
    class Broken:
        def execute(self, *a):
            raise RuntimeError("down")

    m = Holder(con=Broken())
    assert _catalog_lock(m) is cs._CATALOG_RESYNC_LOCK
    m.con = duckdb.connect()
    assert _database_key(m) == "" and _catalog_lock(m) is cs._CATALOG_RESYNC_LOCK


def test_connection_lock_uses_statement_lock_or_nothing(cat):
    import threading as th

    lock = th.RLock()
    proxied = Holder(con=Holder(statement_lock=lambda: lock))
    assert _connection_lock(proxied) is lock
    with _connection_lock(Holder(con=cat.con)):
        pass


def test_reentrant_sync_while_holding_both_locks(cat, model):
    model.concepts = [concept("A")]
    with _connection_lock(model), _catalog_lock(model):
        sync_catalog_to_cpp(model)
    assert cat.of("sovra_register_concept") == [("A", "a", "id", "")]


# --- catalog facade ----------------------------------------------------------------------


def test_catalog_clear_and_constraints(cat, model):
    model.constraints = {"k": "SELECT 1"}
    model.concepts = []
    sync_catalog_to_cpp(model)
    facade = Catalog(model)
    assert facade.get_constraints() == {"k": "SELECT 1"}
    epoch = GENERATIONS.sync_epoch
    assert facade.clear() is None
    assert facade.get_constraints() == {} and GENERATIONS.sync_epoch == epoch + 1
    assert not _model_in_step(model)


def test_catalog_uses_the_current_connection(cat):
    m = Holder(con=None)
    facade = Catalog(m)
    m.con = cat.con
    cat.constraints["k"] = "x"
    assert facade.get_constraints() == {"k": "x"}


def test_catalog_failures_warn_instead_of_passing_silently():
    m = Holder(con=duckdb.connect())  # no extension functions
    epoch = GENERATIONS.sync_epoch
    with pytest.warns(UserWarning, match=r"Catalog.clear\(\) could not clear"):
        assert Catalog(m).clear() is None
    assert GENERATIONS.sync_epoch == epoch + 1
    with pytest.warns(UserWarning, match=r"Catalog.get_constraints\(\) could not read"):
        assert Catalog(m).get_constraints() == {}


def test_resync_mapping_texts_of_declared_relationships(cat):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.relationship import JoinTable, Relationship

    m = Model(connection=cat.con, require_extension=False)
    a = m.Concept("A", identify_by={"code": String})
    b = m.Concept("B")
    Relationship(m, f"{a} knows {b:knows}", mapped_to=ForeignKey("b_ref"), fk_on_source=True)
    Relationship(m, f"{a} owns {b:owns}", mapped_to=ForeignKey("a_ref"))
    Relationship(m, f"{a} parent {a:parent}", mapped_to=ForeignKey("p_ref"))
    Relationship(m, f"{a} rates {b:rates} with {Float:w}", mapped_to=JoinTable("rt", "s", "t", False, False))
    m.con.execute("SELECT 1").fetchall()
    cat.calls.clear()
    sync_catalog_to_cpp(m, force=True)
    rels = {(r[0], r[1]): r[3] for r in cat.of("sovra_register_relationship")}
    assert rels[("A", "knows")] == "FK:b_ref"
    assert rels[("A", "owns")] == "FKT:a_ref"
    assert rels[("A", "parent")] == "FK:p_ref"
    # The model made "rt" itself, with its key over the ends: the text says so ("k").
    assert rels[("A", "rates")] == "JT:rt:s:t#w@--k"
    assert cat.of("sovra_register_fk") == []


@pytest.mark.parametrize("stored", ["person", "Person", "PERSON"])
def test_table_probe_ignores_case_and_works_on_a_raw_connection(stored):
    from kelvo_duckdb.concept_schema import _table_exists

    con = duckdb.connect()
    con.execute('CREATE TABLE "' + stored + '" (x INTEGER)')
    con.execute("CREATE SCHEMA other")
    con.execute("CREATE TABLE other.place (x INTEGER)")
    assert _table_exists(con, "person") and _table_exists(con, "PERSON")
    assert not _table_exists(con, "place")


def test_value_bridges_and_relationship_properties(cat, model):
    tags = member("tags", is_primitive_valued=True, primitive_bridge_mapping=lambda name: "JV:rel_" + name.lower() + "_tags:id:tags")
    friends = member(
        "friends_id", c2c=True, target_concept_name="A", mapped_to=None,
        properties={"symmetric": True}, _algebraic_properties={"transitive"},
    )
    a = concept("A", properties={"tags": tags, "friends": friends})
    b = concept("B", extends=[a], properties={"tags": tags, "friends": friends})
    model.concepts = [a, b]
    sync_catalog_to_cpp(model)
    rels = cat.of("sovra_register_relationship")
    assert ("A", "tags", "", "JV:rel_a_tags:id:tags") in rels and ("B", "tags", "", "JV:rel_b_tags:id:tags") in rels
    assert ("A", "friends", "A", "FK:friends_id") in rels and ("B", "friends", "A", "FK:friends_id") in rels
    assert cat.of("sovra_register_relationship_property") == [("friends", "symmetric"), ("friends", "transitive")]
