"""Per-connection column cache against a real DuckDB connection."""

import gc
import weakref

import duckdb
import pytest

from kelvo_duckdb import column_cache as cc


class Proxy:
    """Owner shape of the connection proxy: the raw connection as ``raw_connection``."""

    def __init__(self, con):
        self._con = con
        self.catalog_reads = 0
        self.table_columns_cache = None

    @property
    def raw_connection(self):
        return self._con

    def execute_catalog_neutral(self, sql, *args):
        self.catalog_reads += 1
        return self._con.execute(sql, *args)


class ModelLike:
    def __init__(self, con):
        self.con = con


class SlotConnection:
    """A connection type that cannot be weakly referenced."""

    __slots__ = ("_raw",)

    def __init__(self, raw):
        self._raw = raw

    def execute(self, *args):
        return self._raw.execute(*args)


@pytest.fixture
def raw():
    con = duckdb.connect()
    yield con
    con.close()


@pytest.fixture
def model(raw):
    return ModelLike(Proxy(raw))


def test_columns_in_declared_order_and_served_from_memory(raw, model):
    raw.execute("CREATE TABLE person (id INTEGER, Name VARCHAR, age INTEGER)")
    assert cc.get_columns(model, "PERSON") == ["id", "Name", "age"]
    reads = model.con.catalog_reads
    assert cc.column_exists(model, "person", "name") is True
    assert cc.column_exists(model, "person", "missing") is False
    assert cc.get_columns(model, "person") is cc.get_columns(model, "Person")
    assert model.con.catalog_reads == reads


def test_missing_table_is_not_remembered(raw, model):
    assert cc.get_columns(model, "later") is None
    assert cc.column_exists(model, "later", "x") is False
    raw.execute("CREATE TABLE later (x INTEGER)")
    assert cc.get_columns(model, "later") == ["x"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda m: cc.get_columns(m, ""), None),
        (lambda m: cc.column_exists(m, "", "x"), False),
        (lambda m: cc.column_exists(m, "t", ""), False),
        (lambda m: cc.note_column_added(m, "", "x"), None),
        (lambda m: cc.invalidate(m, ""), None),
    ],
)
def test_empty_names(model, call, expected):
    assert call(model) is expected


def test_note_column_added_extends_the_shared_list(raw, model):
    cc.note_column_added(model.con, "t", "a")  # not cached: no entry made up
    raw.execute("CREATE TABLE t (a INTEGER)")
    cols = cc.get_columns(model, "t")
    assert cols == ["a"]
    raw.execute("ALTER TABLE t ADD COLUMN Bb INTEGER")
    cc.note_column_added(model.con, "T", "Bb")
    cc.note_column_added(model.con, "t", "BB")  # same name, other case
    cc.note_column_added(model.con, "t", "A")
    assert cols == ["a", "Bb"]
    assert cc.get_columns(model, "t") is cols


def test_invalidate_and_invalidate_all(raw, model):
    raw.execute("CREATE TABLE a (x INTEGER)")
    raw.execute("CREATE TABLE b (y INTEGER)")
    cc.get_columns(model, "a"), cc.get_columns(model, "b")
    raw.execute("ALTER TABLE a ADD COLUMN z INTEGER")
    cc.invalidate(model.con, "A")
    assert cc.get_columns(model, "a") == ["x", "z"]
    raw.execute("ALTER TABLE b ADD COLUMN w INTEGER")
    cc.invalidate_all(model.con)
    assert cc.get_columns(model, "b") == ["y", "w"]


def test_model_and_proxy_share_one_table_cache(raw, model):
    raw.execute("CREATE TABLE t (a INTEGER)")
    cc.get_columns(model, "t")
    cc.invalidate(model.con, "nothing")
    assert model._table_columns_cache is model.con.table_columns_cache
    assert cc._CACHES[raw] is model._table_columns_cache
    cc.invalidate_all(model.con)
    assert model._table_columns_cache == {}
    other = ModelLike(Proxy(raw))
    assert cc.get_columns(other, "t") == ["a"]
    assert cc.get_columns(model, "t") is cc.get_columns(other, "t")


def test_same_name_in_two_schemas_gives_one_whole_table(raw, model):
    raw.execute("CREATE SCHEMA s2")
    raw.execute("CREATE TABLE s2.t (zzz INTEGER)")
    raw.execute("CREATE TABLE main.t (a INTEGER, b INTEGER)")
    assert cc.get_columns(model, "t") == ["a", "b"]


def test_same_name_only_outside_current_schema_picks_first_sorted(raw, model):
    raw.execute("CREATE SCHEMA b_schema")
    raw.execute("CREATE SCHEMA a_schema")
    raw.execute("CREATE TABLE b_schema.t (b1 INTEGER)")
    raw.execute("CREATE TABLE a_schema.t (a1 INTEGER, a2 INTEGER)")
    assert cc.get_columns(model, "t") == ["a1", "a2"]


def test_attached_databases(raw, model):
    raw.execute("ATTACH ':memory:' AS zdb")
    raw.execute("ATTACH ':memory:' AS adb")
    raw.execute("CREATE TABLE zdb.main.t (z INTEGER)")
    raw.execute("CREATE TABLE main.t (m INTEGER)")
    assert cc.get_columns(model, "t") == ["m"]
    raw.execute("CREATE TABLE zdb.main.u (z INTEGER)")
    raw.execute("CREATE TABLE adb.main.u (a INTEGER)")
    assert cc.get_columns(model, "u") == ["a"]
    raw.execute("ATTACH ':memory:' AS aaa")
    raw.execute("CREATE SCHEMA aaa.other")
    raw.execute("CREATE TABLE aaa.other.v (first_sorted INTEGER)")
    raw.execute("CREATE TABLE zdb.main.v (z INTEGER)")
    raw.execute("CREATE TABLE adb.main.v (a INTEGER)")
    # Two groups in the current schema name, none in the current pair: the
    # pair that sorts first over all groups wins, whatever its schema.
    assert cc.get_columns(model, "v") == ["first_sorted"]


@pytest.mark.parametrize("name", ['we"ird', "dotted.name"])
def test_names_are_looked_up_literally(raw, model, name):
    quoted = '"' + name.replace('"', '""') + '"'
    raw.execute(f"CREATE TABLE {quoted} (c INTEGER)")
    assert cc.get_columns(model, name) == ["c"]
    assert cc.get_columns(model, "name") is None


def test_model_without_connection_answers_none_and_stores_nothing():
    model = ModelLike(None)
    assert cc.get_columns(model, "t") is None
    assert cc.column_exists(model, "t", "c") is False
    assert "_table_columns_cache" not in vars(model)


def test_failed_catalog_read_returns_none(raw, model):
    raw.execute("CREATE TABLE t (a INTEGER)")
    raw.close()
    assert cc.get_columns(model, "t") is None


def test_raw_connection_as_runner(raw):
    raw.execute("CREATE TABLE t (a INTEGER)")
    assert cc.get_columns(ModelLike(raw), "t") == ["a"]


def test_cache_entry_goes_with_its_connection():
    con = duckdb.connect()
    con.execute("CREATE TABLE t (a INTEGER)")
    cc.get_columns(ModelLike(Proxy(con)), "t")
    assert con in cc._CACHES
    ref = weakref.ref(con)
    con.close()
    del con
    gc.collect()
    assert ref() is None


def test_connection_without_weak_references_keeps_cache_on_proxy(raw):
    slot_con = SlotConnection(raw)
    with pytest.raises(TypeError):
        cc._CACHES[slot_con] = {}
    proxy = Proxy(slot_con)
    model = ModelLike(proxy)
    raw.execute("CREATE TABLE t (a INTEGER)")
    assert cc.get_columns(model, "t") == ["a"]
    reads = proxy.catalog_reads
    assert cc.column_exists(model, "t", "A") is True
    assert cc.column_exists(model, "t", "b") is False
    assert proxy.catalog_reads == reads
    assert proxy.table_columns_cache is model._table_columns_cache
    raw.execute("ALTER TABLE t ADD COLUMN b INTEGER")
    cc.note_column_added(proxy, "t", "b")
    assert cc.column_exists(model, "t", "b") is True
    cc.invalidate_all(proxy)
    assert proxy.table_columns_cache == {}


def test_real_model_and_proxy_share_and_maintain_the_cache(sovra_extension_path):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Integer

    model = Model()
    try:
        person = model.Concept("Person", identify_by={"id": Integer})
        model.Property(f"{person} has {Integer:age}")
        cache = model._table_columns_cache
        assert cache is model.con.table_columns_cache is cc._CACHES[model.con.raw_connection]
        cols = cc.get_columns(model, "person")
        assert cols == ["id", "age"]
        model.con.execute("ALTER TABLE person ADD COLUMN extra INTEGER")
        assert cols == ["id", "age", "extra"]
        with pytest.raises(duckdb.Error):
            model.con.execute("SELECT * FROM no_such_table")
        assert cache == {}
    finally:
        model.con.close()
